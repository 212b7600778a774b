// Settings page: the page state shared by its scripts, the command call wrapper and small DOM helpers.
//
// Every script of this page is bundled into one function scope (webview/build.mjs), after the page interface,
// listen, log and the connector catalogue; this file comes first among the page's own. All page code runs on the
// page's single script thread.

const ADD_MCP_MARKER = '__add_mcp__';

// The last AppSettings object read or saved, and the copies the connector forms change.
let appSettings = {};
let filesystemRoots = [];
let filesystemWriteEnabled = false;
let bashEnabled = false;

// What the Connectors tab shows, as last loaded by refreshData.
let manifests = [];
let desktopFeatureFlags = { experimentalConnectors: false };
let mcpServers = [];
let loadError = null;
let secureStorageAvailable = true;

let signedIn = true;
let resetAllowed = false;
let activeConnectorId = null;
let connectorCategoryFilter = 'all';
let connectorSearchQuery = '';
let recordingShortcut = false;
let resetInProgress = false;

// Connector id → the last error text shown in its dialog (kept across openings until a non-error message is shown
// or the connector is connected).
const connectionErrors = new Map();
// Connector id → the running connection attempt { id, cancelled, connecting, connected }; at most one per id.
const pendingConnections = new Map();

function byId(id) {
  return document.getElementById(id);
}

// A new element with a class and a text; outside text only ever goes in through textContent.
function el(tag, className, text) {
  const element = document.createElement(tag);
  if (className) {
    element.className = className;
  }
  if (text !== undefined && text !== null) {
    element.textContent = String(text);
  }
  return element;
}

function setHidden(element, hidden) {
  element.classList.toggle('hidden', hidden);
}

function errorText(error) {
  if (typeof error === 'string') {
    return error;
  }
  if (error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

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

// The page's command call. "connect_connector" belongs to the connector's running attempt, when there is one: a
// cancelled attempt fails at once without reaching the desktop side; otherwise the call is marked sent and carries
// the attempt's id, and success marks the attempt connected.
function invoke(cmd, args) {
  if (cmd !== 'connect_connector') {
    return bridgeInvoke(cmd, args);
  }
  const attempt = pendingConnections.get(args.connectorId);
  if (attempt && attempt.cancelled) {
    return Promise.reject('authentication cancelled');
  }
  const sent = Object.assign({}, args);
  if (attempt) {
    attempt.connecting = true;
    sent.attemptId = attempt.id;
  }
  return bridgeInvoke(cmd, sent).then((result) => {
    if (attempt) {
      attempt.connected = true;
    }
    return result;
  });
}
