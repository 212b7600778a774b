// Theme of the local pages (sign-in, settings, quick ask), loaded first in their head so the root element
// carries data-theme="light" or "dark" before the body is drawn; the style sheets pick their tokens from it.
//
// The hosted web application's theme wins once it is known (asked with "get_web_theme" at load, then followed
// through the "web-theme:changed" event); until then the system's colour-scheme preference is followed live.
// Failures, including a missing page interface, leave the page on the system preference.

import {bridgeListen} from '../shared/listen.js';
import {bridgeInvoke} from '../shared/page-interface.js';

const DARK_SCHEME_QUERY = '(prefers-color-scheme: dark)';

// "light", "dark", or null while the web application has reported none.
let webTheme = null;
const systemScheme = window.matchMedia(DARK_SCHEME_QUERY);

function applyTheme() {
  const theme = webTheme !== null ? webTheme : systemScheme.matches ? 'dark' : 'light';
  document.documentElement.setAttribute('data-theme', theme);
}

function acceptWebTheme(value) {
  if (value === 'light' || value === 'dark') {
    webTheme = value;
    applyTheme();
  }
}

applyTheme();
systemScheme.addEventListener('change', applyTheme);
bridgeInvoke('get_web_theme').then(acceptWebTheme, () => {});
bridgeListen('web-theme:changed', (event) => acceptWebTheme(event && event.payload)).catch(() => {});
