// Settings page: the signed-in state, the General tab (device settings, the shortcut recorder, reset), saving,
// settings targets, the page's keys and leaving the page.

import {SETTINGS_CONNECTOR_TAB_PREFIX} from '../../shared/connector-catalog.js';
import {logError} from '../../shared/log.js';
import {errorText, invoke} from './commands.js';
import {openConnectorModal} from './connector-dialog.js';
import {listConnectorIds} from './connector-entries.js';
import {handleConnectorKeys} from './connector-list.js';
import {persistAppSettings} from './data.js';
import {closeModal} from './dialog-frame.js';
import {byId, setHidden} from './dom.js';
import {setAccountState, setResetInProgress, shortcutRecordingStarted, shortcutRecordingStopped, state} from './state.js';
import {activeTab, navButton, selectTab} from './tabs.js';

const CONNECTORS_TAB_TOOLTIP = 'Sign in to configure connectors';
const RESET_TOOLTIP = 'Sign in to reset account configuration';
const RECORDING_TEXT = 'Press keys…';
const MODIFIER_CODES =
  new Set(['ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight']);

export function showSettingsTarget(target) {
  if (typeof target !== 'string') {
    return;
  }
  if (!target.startsWith(SETTINGS_CONNECTOR_TAB_PREFIX)) {
    selectTab(target);
    return;
  }
  selectTab('connectors');
  if (activeTab() !== 'connectors') {
    return;
  }
  const connectorId = target.slice(SETTINGS_CONNECTOR_TAB_PREFIX.length);
  if (listConnectorIds().includes(connectorId)) {
    openConnectorModal(connectorId);
  }
}

function updateResetButton() {
  const button = byId('reset-button');
  button.disabled = state.resetInProgress || !state.resetAllowed;
  if (state.resetAllowed) {
    button.removeAttribute('title');
  } else {
    button.title = RESET_TOOLTIP;
  }
}

// Asks whether an account is signed in and shows the page accordingly. A failed question leaves "signed in"
// assumed but the reset not allowed. Resolves with whether signed in.
export function applySignedInState() {
  return invoke('is_account_signed_in')
    .then(
      (answer) => setAccountState(answer === true, answer === true),
      (error) => {
        logError('is_account_signed_in failed', error);
        setAccountState(true, false);
      },
      )
    .then(() => {
      const signedIn = state.signedIn;
      const connectorsButton = navButton('connectors');
      connectorsButton.disabled = !signedIn;
      if (signedIn) {
        connectorsButton.removeAttribute('title');
      } else {
        connectorsButton.title = CONNECTORS_TAB_TOOLTIP;
      }
      setHidden(byId('signed-out-note'), signedIn);
      setHidden(byId('custom-server-card'), !signedIn);
      setHidden(byId('connector-list'), !signedIn);
      setHidden(byId('connector-search-bar'), !signedIn);
      byId('add-mcp-button').disabled = !signedIn;
      updateResetButton();
      if (!signedIn && activeTab() === 'connectors') {
        selectTab('general');
      }
      return signedIn;
    });
}

export function fillGeneralTab() {
  const appSettings = state.appSettings;
  byId('shortcut-current').textContent =
    typeof appSettings.search_shortcut === 'string' ? appSettings.search_shortcut : '';
  byId('launch-at-startup').checked = appSettings.launch_at_startup === true;
  byId('settings-hotkey-enabled').checked = appSettings.settings_hotkey_enabled !== false;
  byId('search-shortcut-enabled').checked = appSettings.search_shortcut_enabled !== false;
  applyShortcutEnabled();
}

// ---- the shortcut recorder

function isMacPlatform() {
  return /Mac/i.test(navigator.platform || '');
}

function heldModifiers(event) {
  const held = [];
  if (event.ctrlKey) {
    held.push('Ctrl');
  }
  if (event.altKey) {
    held.push('Alt');
  }
  if (event.shiftKey) {
    held.push('Shift');
  }
  if (event.metaKey) {
    held.push(isMacPlatform() ? 'Cmd' : 'Super');
  }
  return held;
}

// "KeyL" → "L", "Digit1" → "1"; other codes ("F5", "Space", "ArrowUp") as they are.
function shortcutKeyName(code) {
  const match = /^(?:Key|Digit)(.)$/.exec(code);
  return match ? match[1] : code;
}

function pendingShortcutText(event) {
  const held = heldModifiers(event);
  return held.length === 0 ? RECORDING_TEXT : held.join('+') + '+…';
}

function startRecording() {
  const input = byId('shortcut-input');
  if (state.recordingShortcut || input.disabled) {
    return;
  }
  const before = input.value;
  input.value = RECORDING_TEXT;
  shortcutRecordingStarted(before);
}

function stopRecording(restore) {
  if (!state.recordingShortcut) {
    return;
  }
  shortcutRecordingStopped();
  if (restore) {
    byId('shortcut-input').value = state.shortcutBeforeRecording;
  }
}

function recordKeyDown(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
  const input = byId('shortcut-input');
  if (event.code === 'Escape' || event.key === 'Escape') {
    stopRecording(true);
    return;
  }
  if (MODIFIER_CODES.has(event.code)) {
    input.value = pendingShortcutText(event);
    return;
  }
  input.value = heldModifiers(event).concat([shortcutKeyName(event.code)]).join('+');
  shortcutRecordingStopped();
}

function recordKeyUp(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
  if (MODIFIER_CODES.has(event.code)) {
    byId('shortcut-input').value = pendingShortcutText(event);
  }
}

function applyShortcutEnabled() {
  const enabled = byId('search-shortcut-enabled').checked;
  if (!enabled) {
    stopRecording(true);
  }
  byId('shortcut-input').disabled = !enabled;
  byId('shortcut-reset').disabled = !enabled;
}

// ---- leaving, saving, resetting

function closeSettingsWindow() {
  return invoke('close_settings_window');
}

function goBack() {
  byId('shortcut-input').value = '';
  stopRecording(false);
  closeSettingsWindow().catch((error) => logError('close_settings_window failed', error));
}

function save() {
  persistAppSettings().then(closeSettingsWindow).catch((error) => window.alert('Failed to save: ' + errorText(error)));
}

function resetLocalConfiguration() {
  const button = byId('reset-button');
  if (button.disabled || state.resetInProgress) {
    return;
  }
  setResetInProgress(true);
  updateResetButton();
  invoke('reset_local_configuration')
    .catch((error) => window.alert('Failed to reset local configuration: ' + errorText(error)))
    .then(() => {
      setResetInProgress(false);
      return applySignedInState();
    });
}

// Keys of the whole page, seen first (capture): the recorder consumes every key while recording; then the
// Connectors tab's search keys; then Escape closes the dialog, or leaves the page when none is open.
function onDocumentKeyDown(event) {
  if (state.recordingShortcut) {
    recordKeyDown(event);
    return;
  }
  if (handleConnectorKeys(event)) {
    return;
  }
  if (event.key === 'Escape' && !event.defaultPrevented) {
    event.preventDefault();
    if (state.activeConnectorId !== null) {
      closeModal();
    } else {
      goBack();
    }
  }
}

function onDocumentKeyUp(event) {
  if (state.recordingShortcut) {
    recordKeyUp(event);
  }
}

export function wireGeneralTab() {
  byId('reset-button').addEventListener('click', resetLocalConfiguration);
}

export function wireShortcutAndLeaving() {
  const input = byId('shortcut-input');
  input.addEventListener('click', startRecording);
  byId('shortcut-reset').addEventListener('click', () => {
    stopRecording(false);
    input.value = '';
  });
  byId('search-shortcut-enabled').addEventListener('change', applyShortcutEnabled);
  byId('save-button').addEventListener('click', save);
  byId('back-button').addEventListener('click', goBack);
  document.addEventListener('keydown', onDocumentKeyDown, true);
  document.addEventListener('keyup', onDocumentKeyUp, true);
}
