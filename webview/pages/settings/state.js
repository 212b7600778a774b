// Settings page: the page's state, in one object that this module alone changes, through the named updates below.
// The other modules read it through `state` and change it only by calling an update, so that each change has a
// name and one place. All page code runs on the page's single script thread.

// The open dialog's connector id while it shows the "Add MCP server" form.
export const ADD_MCP_MARKER = '__add_mcp__';

const pageState = {
  // The last AppSettings object read or saved, and the copies the connector forms change.
  appSettings: {},
  filesystemRoots: [],
  filesystemWriteEnabled: false,
  bashEnabled: false,

  // What the Connectors tab shows, as last loaded by refreshData.
  manifests: [],
  desktopFeatureFlags: { experimentalConnectors: false },
  mcpServers: [],
  loadError: null,
  secureStorageAvailable: true,

  // The account, and the General tab's reset and shortcut recorder; the box's content when recording began is
  // restored by Escape or by disabling the shortcut.
  signedIn: true,
  resetAllowed: false,
  resetInProgress: false,
  recordingShortcut: false,
  shortcutBeforeRecording: '',

  // The Connectors tab's category filter and search.
  connectorCategoryFilter: 'all',
  connectorSearchQuery: '',

  // The connector dialog: the connector it shows (ADD_MCP_MARKER for the add-server form, null while closed), what
  // its set-up form makes the footer do ({ primaryLabel, primaryDisabled, onPrimary, onDisconnect, removeLabel,
  // onRemove, hideDisconnect }, forms.js), and the add-server form's controls by name.
  activeConnectorId: null,
  activeForm: null,
  addServerFields: null,

  // Connector id → the last error text shown in its dialog (kept across openings until a non-error message is
  // shown or the connector is connected).
  connectionErrors: new Map(),
  // Connector id → the running connection attempt { id, cancelled, connecting, connected }; at most one per id.
  pendingConnections: new Map(),
};

// The page state as the other modules read it: one getter per field and no setter, so that an assignment outside
// this module throws instead of changing the state unseen. The two maps are read through connectionError and
// connectionAttempt instead.
export const state = Object.freeze(Object.defineProperties({},
  Object.fromEntries(Object.keys(pageState)
                       .filter((key) => !(pageState[key] instanceof Map))
                       .map((key) => [key, {enumerable: true, get: () => pageState[key]}]))));

// ---- the device settings

// The settings as read from the desktop side (an empty object when the read failed): kept, with the copies the
// connector forms change.
export function settingsLoaded(settings) {
  pageState.appSettings = settings;
  pageState.filesystemRoots =
    Array.isArray(settings.filesystem_allowed_roots) ? settings.filesystem_allowed_roots.slice() : [];
  pageState.filesystemWriteEnabled = settings.filesystem_write_enabled === true;
  pageState.bashEnabled = settings.bash_enabled === true;
}

export function settingsSaved(settings) {
  pageState.appSettings = settings;
}

export function addFilesystemRoot(path) {
  pageState.filesystemRoots = pageState.filesystemRoots.concat([path]);
}

export function removeFilesystemRoot(root) {
  pageState.filesystemRoots = pageState.filesystemRoots.filter((entry) => entry !== root);
}

export function setFilesystemWriteEnabled(enabled) {
  pageState.filesystemWriteEnabled = enabled;
}

export function setBashEnabled(enabled) {
  pageState.bashEnabled = enabled;
}

// ---- the account and the General tab

export function setAccountState(signedIn, resetAllowed) {
  pageState.signedIn = signedIn;
  pageState.resetAllowed = resetAllowed;
}

export function setResetInProgress(inProgress) {
  pageState.resetInProgress = inProgress;
}

// `before` is the shortcut box's content, which stopping with a restore puts back.
export function shortcutRecordingStarted(before) {
  pageState.shortcutBeforeRecording = before;
  pageState.recordingShortcut = true;
}

export function shortcutRecordingStopped() {
  pageState.recordingShortcut = false;
}

// ---- the Connectors tab

export function setLoadError(text) {
  pageState.loadError = text;
}

export function setDesktopFeatureFlags(flags) {
  pageState.desktopFeatureFlags = flags;
}

export function setManifests(list) {
  pageState.manifests = list;
}

export function setMcpServers(list) {
  pageState.mcpServers = list;
}

export function setSecureStorageAvailable(available) {
  pageState.secureStorageAvailable = available;
}

export function setCategoryFilter(categoryId) {
  pageState.connectorCategoryFilter = categoryId;
}

export function setSearchQuery(query) {
  pageState.connectorSearchQuery = query;
}

// The policy the desktop side accepted for `tool` of `manifest` (the objects the dialog was drawn from, one of the
// manifests loaded): "always" puts the tool on the manifest's always-allowed list with the policy "auto_approve";
// any other policy is the tool's own, off that list.
export function toolPolicyChanged(manifest, tool, policy) {
  const allowed = Array.isArray(manifest.always_allowed) ? manifest.always_allowed : [];
  if (policy === 'always') {
    tool.policy = 'auto_approve';
    if (!allowed.includes(tool.name)) {
      allowed.push(tool.name);
    }
  } else {
    tool.policy = policy;
    const at = allowed.indexOf(tool.name);
    if (at >= 0) {
      allowed.splice(at, 1);
    }
  }
  manifest.always_allowed = allowed;
}

// ---- the connector dialog

export function setActiveConnector(connectorId) {
  pageState.activeConnectorId = connectorId;
}

export function setActiveForm(form) {
  pageState.activeForm = form;
}

export function dialogClosed() {
  pageState.activeConnectorId = null;
  pageState.activeForm = null;
}

export function setAddServerFields(fields) {
  pageState.addServerFields = fields;
}

// The error text last shown in the dialog of `connectorId`, or undefined.
export function connectionError(connectorId) {
  return pageState.connectionErrors.get(connectorId);
}

export function rememberConnectionError(connectorId, text) {
  pageState.connectionErrors.set(connectorId, text);
}

export function forgetConnectionError(connectorId) {
  pageState.connectionErrors.delete(connectorId);
}

// ---- connection attempts

function randomAttemptId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') {
    return window.crypto.randomUUID();
  }
  const bytes = new Uint8Array(16);
  window.crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The running connection attempt of `connectorId`, or undefined. Its fields change through the updates below.
export function connectionAttempt(connectorId) {
  return pageState.pendingConnections.get(connectorId);
}

// A new attempt for `connectorId` with a fresh id; null while one runs for it.
export function beginConnectionAttempt(connectorId) {
  if (pageState.pendingConnections.has(connectorId)) {
    return null;
  }
  const attempt = { id: randomAttemptId(), cancelled: false, connecting: false, connected: false };
  pageState.pendingConnections.set(connectorId, attempt);
  return attempt;
}

export function endConnectionAttempt(connectorId) {
  pageState.pendingConnections.delete(connectorId);
}

export function setAttemptCancelled(attempt, cancelled) {
  attempt.cancelled = cancelled;
}

// Its "connect_connector" went out (a cancel must now reach the desktop side).
export function attemptSent(attempt) {
  attempt.connecting = true;
}

export function attemptConnected(attempt) {
  attempt.connected = true;
}
