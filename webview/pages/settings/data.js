// Settings page: loading what the page shows from the desktop side (the device settings, the Connectors tab's
// data) and saving the settings.

import {logError} from '../../shared/log.js';
import {errorText, invoke} from './commands.js';
import {byId} from './dom.js';
import {setDesktopFeatureFlags, setLoadError, setManifests, setMcpServers, setSecureStorageAvailable, settingsLoaded, settingsSaved, state} from './state.js';

// What shows the connectors after each load: the Connectors tab's list (connector-list.js), which sits above this
// module, since its cards open the dialogs whose actions reload. main.js names it at start-up, before any load.
const view = {
  showConnectors: null
};

export function showConnectorsWith(render) {
  view.showConnectors = render;
}

// Loads the settings, then the Connectors tab's data, and shows the connectors. Resolves when shown; a failed
// read is logged and shown as the tab's load error where the user needs to know.
export function refreshData() {
  setLoadError(null);
  let registryError = null;
  let serversError = null;
  return loadAppSettings()
    .then(() => invoke('get_desktop_feature_flags')
                  .then(
                    (flags) => {
                      setDesktopFeatureFlags(
                        { experimentalConnectors: !!(flags && flags.experimentalConnectors === true) });
                    },
                    (error) => {
                      logError('get_desktop_feature_flags failed', error);
                      setDesktopFeatureFlags({ experimentalConnectors: false });
                    },
                    ))
    .then(() => invoke('get_tool_registry')
                  .then(
                    (list) => {
                      setManifests(Array.isArray(list) ? list : []);
                    },
                    (error) => {
                      logError('get_tool_registry failed', error);
                      setManifests([]);
                      registryError = 'Failed to load connectors: ' + errorText(error);
                    },
                    ))
    .then(() => invoke('list_mcp_servers')
                  .then(
                    (list) => {
                      setMcpServers(Array.isArray(list) ? list : []);
                    },
                    (error) => {
                      logError('list_mcp_servers failed', error);
                      setMcpServers([]);
                      serversError =
                        'Failed to load MCP servers (a saved server config may be invalid): ' + errorText(error);
                    },
                    ))
    .then(() => invoke('is_secure_storage_available')
                  .then(
                    (available) => {
                      setSecureStorageAvailable(available !== false);
                    },
                    (error) => {
                      logError('is_secure_storage_available failed', error);
                      setSecureStorageAvailable(true);
                    },
                    ))
    .then(() => {
      setLoadError(serversError || registryError);
      view.showConnectors();
    });
}

export function loadAppSettings() {
  return invoke('get_app_settings')
    .then(
      (settings) => settings && typeof settings === 'object' ? settings : {},
      (error) => {
        logError('get_app_settings failed', error);
        return {};
      },
      )
    .then((settings) => {
      settingsLoaded(settings);
      return settings;
    });
}

function buildSettingsPayload() {
  const recorded = byId('shortcut-input').value;
  return {
    search_shortcut: recorded !== '' ? recorded : state.appSettings.search_shortcut,
    search_shortcut_enabled: byId('search-shortcut-enabled').checked,
    launch_at_startup: byId('launch-at-startup').checked,
    filesystem_allowed_roots: state.filesystemRoots.slice(),
    filesystem_write_enabled: state.filesystemWriteEnabled,
    bash_enabled: state.bashEnabled,
    settings_hotkey_enabled: byId('settings-hotkey-enabled').checked,
  };
}

// Saves the settings; resolves once saved and the page reloaded, rejects with the save's error.
export function persistAppSettings() {
  const settings = buildSettingsPayload();
  return invoke('save_app_settings', { settings }).then(() => {
    settingsSaved(settings);
    byId('shortcut-current').textContent = typeof settings.search_shortcut === 'string' ? settings.search_shortcut : '';
    byId('shortcut-input').value = '';
    return refreshData();
  });
}
