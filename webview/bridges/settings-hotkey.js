// Settings hot key: Ctrl+, (Cmd+, where the user agent says "mac") in the main web view opens the settings
// overlay through "open_settings_window" with the source "hotkey". The listener runs in the capture phase on the
// window, so it sees the key before any element of the page does. Alt or Shift held: not ours.

import {logError} from '../shared/log.js';
import {bridgeInvoke} from '../shared/page-interface.js';

const IS_MAC = String(navigator.userAgent).toLowerCase().includes('mac');

function isSettingsKey(event) {
  if (event.key !== ',' || event.altKey || event.shiftKey) {
    return false;
  }
  return IS_MAC ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

window.addEventListener('keydown', (event) => {
  if (!isSettingsKey(event)) {
    return;
  }
  event.preventDefault();
  bridgeInvoke('open_settings_window', { source: 'hotkey' }).catch((error) => {
    logError('open_settings_window failed', error);
  });
}, true);
