// Theme reporter: tells the program which theme the hosted web application shows, so that the local pages
// can follow it. The web application marks its theme with an element whose id is "zelvo-dark-theme" or
// "zelvo-light-theme"; this script watches the document for such elements and reports each change once
// through "report_web_theme".
//
// Checks are batched per animation frame: any number of document changes before a frame give one check, so
// a theme switch that rebuilds much of the page costs one look-up and at most one report.

import {logError} from '../shared/log.js';
import {bridgeInvoke} from '../shared/page-interface.js';

const DARK_MARKER_ID = 'zelvo-dark-theme';
const LIGHT_MARKER_ID = 'zelvo-light-theme';

// The theme this page reported last; null until the first report.
let lastReportedTheme = null;
let checkScheduled = false;

function shownTheme() {
  if (document.getElementById(DARK_MARKER_ID)) {
    return 'dark';
  }
  if (document.getElementById(LIGHT_MARKER_ID)) {
    return 'light';
  }
  return null;
}

function checkTheme() {
  checkScheduled = false;
  const theme = shownTheme();
  if (theme === null || theme === lastReportedTheme) {
    return;
  }
  lastReportedTheme = theme;
  bridgeInvoke('report_web_theme', { theme }).catch((error) => {
    logError('report_web_theme failed', error);
  });
}

function scheduleCheck() {
  if (checkScheduled) {
    return;
  }
  checkScheduled = true;
  requestAnimationFrame(checkTheme);
}

// The script starts at document creation, before the root element exists: the document itself is observed.
new MutationObserver(scheduleCheck).observe(document, {
  childList: true,
  subtree: true,
  attributes: true,
  attributeFilter: ['id'],
});
scheduleCheck();
