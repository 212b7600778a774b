// Settings page start-up: wires the controls, reads the signed-in state and the settings, loads the connectors,
// takes a pending settings target and subscribes to the desktop side's events. Runs when the bundle runs, at the
// end of the document (the page script is the body's last element).

function listenOrLog(event, handler) {
  bridgeListen(event, handler).catch((error) => logError(`listening for ${event} failed`, error));
}

function startSettingsPage() {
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
      return bridgeInvoke('take_pending_settings_tab')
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
