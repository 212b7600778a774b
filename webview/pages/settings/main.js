// Settings page start-up: hands the lower modules what they call above them (the dialog its set-up forms, the data
// loading the connector list), wires the controls, reads the signed-in state and the settings, loads the
// connectors, takes a pending settings target and subscribes to the desktop side's events. Runs when the bundle
// runs, at the end of the document (the page script is the body's last element). The page's entry module: the
// bundle holds the modules it imports, each run before the modules that import it.

import {bridgeListen} from '../../shared/listen.js';
import {logError} from '../../shared/log.js';
import {invoke} from './commands.js';
import {refreshActiveModal, useSetupForms, wireConnectorDialog} from './connector-dialog.js';
import {renderConnectorList, wireConnectorsTab} from './connector-list.js';
import {loadAppSettings, refreshData, showConnectorsWith} from './data.js';
import {SETUP_FORMS} from './forms.js';
import {applySignedInState, fillGeneralTab, showSettingsTarget, wireGeneralTab, wireShortcutAndLeaving} from './general.js';
import {selectTab} from './tabs.js';

function listenOrLog(event, handler) {
  bridgeListen(event, handler).catch((error) => logError(`listening for ${event} failed`, error));
}

function startSettingsPage() {
  useSetupForms(SETUP_FORMS);
  showConnectorsWith(renderConnectorList);
  wireGeneralTab();
  applySignedInState()
    .then((isSignedIn) => loadAppSettings().then(() => isSignedIn))
    .then((isSignedIn) => {
      fillGeneralTab();
      return isSignedIn ? refreshData() : null;
    })
    .then(() => {
      for (const button of document.querySelectorAll('.nav-item')) {
        button.addEventListener('click', () => selectTab(button.dataset.tab));
      }
      return invoke('take_pending_settings_tab')
        .then(
          (target) => {
            if (typeof target === 'string' && target !== '') {
              showSettingsTarget(target);
            }
          },
          (error) => logError('take_pending_settings_tab failed', error),
        );
    })
    .then(() => {
      listenOrLog('settings:show-tab', (event) => showSettingsTarget(event.payload));
      listenOrLog('connectors:changed', () => {
        applySignedInState().then((isSignedIn) => isSignedIn ? refreshData() : null);
      });
      listenOrLog('connector:changed', () => {
        refreshData().then(refreshActiveModal);
      });
    })
    .catch((error) => logError('settings page start-up failed', error));
  wireConnectorsTab();
  wireConnectorDialog();
  wireShortcutAndLeaving();
}

startSettingsPage();
