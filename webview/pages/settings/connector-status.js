// Settings page: what a connector's manifest says about its connection (status label, dot, failure detail), and
// error texts turned into a title and a body for the connector dialog.

import {state} from './state.js';

const SECURE_STORAGE_REASON = 'Secure storage is unavailable';
const NOT_CONNECTED_REASONS = ['', 'Not connected', 'Not connected yet'];

export function manifestOf(connectorId) {
  return state.manifests.find((manifest) => manifest && manifest.id === connectorId) || null;
}

// A connector with nothing to connect (no credentials and no session, for which the registry sends a null
// activity) gives a set-up step of its own as its "not_ready" reason ("Add a folder to grant access", "Enable shell
// access"): it is not connected yet, and no connection of it has failed.
function awaitsSetUpStep(manifest) {
  return manifest.activity === null;
}

export function isConnected(manifest) {
  return !!(manifest && manifest.status && manifest.status.state === 'ready');
}

// { label, dot } of a manifest: dot is "connected", "warning" or "" (grey).
export function connectorStatus(manifest) {
  const status = manifest && manifest.status;
  if (!status) {
    return { label: 'Not connected', dot: '' };
  }
  if (status.state === 'ready') {
    return { label: 'Connected', dot: 'connected' };
  }
  if (status.state === 'warning') {
    return { label: 'Connected with issues', dot: 'warning' };
  }
  const reason = typeof status.reason === 'string' ? status.reason : '';
  if (reason === SECURE_STORAGE_REASON) {
    return { label: 'Needs attention', dot: '' };
  }
  if (manifest.activity && manifest.activity.state === 'failed') {
    return { label: 'Connection failed', dot: '' };
  }
  if (NOT_CONNECTED_REASONS.includes(reason) || awaitsSetUpStep(manifest)) {
    return { label: 'Not connected', dot: '' };
  }
  return { label: 'Connection failed', dot: '' };
}

// The failure a dialog shows for a manifest, or null.
export function manifestFailureDetail(manifest) {
  if (!manifest) {
    return null;
  }
  const activity = manifest.activity;
  if (activity && activity.state === 'failed' && activity.error) {
    return String(activity.error);
  }
  const status = manifest.status;
  if (status && status.state === 'not_ready' && typeof status.reason === 'string' &&
    !NOT_CONNECTED_REASONS.includes(status.reason) && !awaitsSetUpStep(manifest)) {
    return status.reason;
  }
  if (status && status.state === 'warning' && status.error) {
    return String(status.error);
  }
  return null;
}

const FIGMA_UNREACHABLE = ['3845', '127.0.0.1', 'connection refused', 'error sending request', 'could not reach'];
const SERVER_UNREACHABLE = ['could not reach', 'initialize failed', 'connection refused', 'error sending request'];

// { title, body } for the raw error text of a connector's dialog; the rows are tried in order.
export function humanizeConnectorError(connectorId, raw) {
  const text = String(raw);
  const lower = text.toLowerCase();
  const contains = (needles) => needles.some((needle) => lower.includes(needle));
  if (lower.includes('secure storage is unavailable')) {
    return {
      title: 'Cannot access saved credentials',
      body: 'Allow Zelvo to access your OS keychain, then try again.',
    };
  }
  if (connectorId === 'mcp-figma' && contains(FIGMA_UNREACHABLE)) {
    return {
      title: 'Figma desktop MCP is not running',
      body: 'In the Figma desktop app, open a Design file, press Cmd+K (Ctrl+K on Windows), search for “MCP” and ' +
        'choose “Enable desktop MCP server”. Leave Figma open and try Connect again.',
    };
  }
  const registration = lower.indexOf('client registration failed');
  if ((registration >= 0 && lower.indexOf('403', registration) >= 0) ||
    lower.includes('registration failed: http 403')) {
    return {
      title: 'This MCP server does not accept Zelvo yet',
      body: 'The provider rejected OAuth client registration. Use a local/desktop MCP option when available, or ask ' +
        'the provider to allow this client.',
    };
  }
  if (contains(SERVER_UNREACHABLE)) {
    return {
      title: 'Could not reach the MCP server',
      body: 'Check that the server is running and the URL is correct, then try Connect again.',
    };
  }
  return { title: 'Connection failed', body: text };
}
