// Settings page: the connector dialog of one connector (its frame, shared with the add-server form, is
// dialog-frame.js): its status, its set-up form, the tools list with the policy control, connection attempts with
// their cancel, and refreshing tools.

import {CATALOG_BY_ID} from '../../shared/connector-catalog.js';
import {logError, logWarn} from '../../shared/log.js';
import {errorText, invoke} from './commands.js';
import {getCatalogEntry, listConnectorIds, userServerById} from './connector-entries.js';
import {connectorIcon} from './connector-icons.js';
import {connectorStatus, isConnected, manifestFailureDetail, manifestOf} from './connector-status.js';
import {refreshData} from './data.js';
import {clearModalMsg, closeModal, modalIsOpen, setModalMsg, switchModalTab, updateModalActions} from './dialog-frame.js';
import {byId, el, setHidden} from './dom.js';
import {featuredNeedsSignIn} from './mcp-setup.js';
import {ADD_MCP_MARKER, beginConnectionAttempt, connectionAttempt, connectionError, endConnectionAttempt, forgetConnectionError, setActiveConnector, setActiveForm, setAttemptCancelled, state, toolPolicyChanged} from './state.js';

const KEYCHAIN_FREE_IDS = ['filesystem', 'browser', 'bash'];
const ALWAYS_ALLOW_QUESTION = 'Always allow this tool?\n\nEmails, web pages and other outside content can contain ' +
  'hidden instructions. With this on, Zelvo will use this tool without asking even after reading such content, ' +
  'including in scheduled tasks, so those instructions could make it send your data elsewhere or change your files.';

const POLICY_BUTTONS = [
  {
    value: 'auto_approve',
    label: '✓',
    tooltip: 'Auto-approve, but ask after reading emails, web pages or other untrusted content',
  },
  { value: 'always', label: '!', tooltip: 'Always allow, even after reading untrusted content and in scheduled tasks' },
  { value: 'ask', label: '?', tooltip: 'Ask before each run' },
  { value: 'disable', label: '✗', tooltip: 'Disabled' },
];

function syncModalStatus(connectorId) {
  const manifest = manifestOf(connectorId);
  const status = connectorStatus(manifest);
  byId('modal-status-dot').className = 'status-dot' + (status.dot ? ' ' + status.dot : '');
  byId('modal-status-text').textContent = status.label;
  if (connectionAttempt(connectorId)) {
    setModalMsg('Connecting…');
    return;
  }
  if (isConnected(manifest)) {
    forgetConnectionError(connectorId);
  }
  const failure = connectionError(connectorId) || manifestFailureDetail(manifest);
  if (failure) {
    setModalMsg(failure, 'error');
  } else if (!isPlainMessageKept()) {
    clearModalMsg();
  }
}

// A success or plain message (other than "Connecting…") outlives a re-sync of the same dialog, so that the outcome
// of an action stays readable after the dialog is refreshed; a fresh opening clears it.
function isPlainMessageKept() {
  const box = byId('modal-msg');
  return !box.classList.contains('hidden') && !box.classList.contains('error') && box.textContent !== 'Connecting…';
}

function keychainNoteShown(connectorId) {
  if (KEYCHAIN_FREE_IDS.includes(connectorId)) {
    return false;
  }
  if (CATALOG_BY_ID.has(connectorId) && connectorId.startsWith('mcp-')) {
    return featuredNeedsSignIn(connectorId);
  }
  const server = connectorId.startsWith('mcp-') ? userServerById(connectorId.slice(4)) : null;
  if (server && server.transport === 'http') {
    return !(server.auth && server.auth.type === 'none');
  }
  return true;
}

// "Load_open_issues" style tool names made readable: the part after the last "__", words split at "_".
function readableToolName(name) {
  const last = String(name).split('__').pop();
  return last.split('_')
    .filter((part) => part !== '')
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ');
}

function currentPolicy(manifest, tool) {
  if (Array.isArray(manifest.always_allowed) && manifest.always_allowed.includes(tool.name)) {
    return 'always';
  }
  return tool.policy || 'auto_approve';
}

function buildPolicyControl(connectorId, manifest, tool) {
  const control = el('div', 'policy-control');
  control.setAttribute('role', 'group');
  const markActive = (value) => {
    for (const button of control.children) {
      button.classList.toggle('active', button.dataset.policy === value);
      button.setAttribute('aria-pressed', button.dataset.policy === value ? 'true' : 'false');
    }
  };
  for (const option of POLICY_BUTTONS) {
    const button = el('button', 'policy-button', option.label);
    button.type = 'button';
    button.title = option.tooltip;
    button.setAttribute('aria-label', option.tooltip);
    button.dataset.policy = option.value;
    button.addEventListener('click', () => {
      const active = currentPolicy(manifest, tool);
      if (option.value === active) {
        return;
      }
      if (option.value === 'always' && !window.confirm(ALWAYS_ALLOW_QUESTION)) {
        return;
      }
      const call = option.value === 'always'
        ? invoke('always_allow_tool', { connectorId, toolName: tool.name })
        : invoke('set_tool_policy', { connectorId, toolName: tool.name, policy: option.value });
      call.then(
        () => {
          toolPolicyChanged(manifest, tool, option.value);
          markActive(currentPolicy(manifest, tool));
        },
        (error) => setModalMsg('Failed to update policy: ' + errorText(error), 'error'),
      );
    });
    control.appendChild(button);
  }
  markActive(currentPolicy(manifest, tool));
  return control;
}

function renderToolsList(connectorId, manifest) {
  const list = byId('tools-list');
  list.textContent = '';
  const tools = manifest && Array.isArray(manifest.tools) ? manifest.tools : [];
  byId('tools-heading').textContent = tools.length > 0 ? `Tools (${tools.length})` : 'No tools available';
  if (tools.length === 0) {
    list.appendChild(el('p', 'tools-note', 'Connect this integration to discover available tools.'));
    return;
  }
  if (!isConnected(manifest)) {
    list.appendChild(el('p', 'tools-note',
      'Finish setup above — these tools are only offered to the model once this connector is connected.'));
  }
  for (const tool of tools) {
    const row = el('div', 'tool-row');
    const text = el('div', 'tool-text');
    text.appendChild(el('div', 'tool-name', tool.title || readableToolName(tool.name)));
    if (tool.description) {
      const description = el('div', 'tool-description clamped', tool.description);
      description.addEventListener('click', () => description.classList.toggle('clamped'));
      text.appendChild(description);
    }
    row.appendChild(text);
    row.appendChild(buildPolicyControl(connectorId, manifest, tool));
    list.appendChild(row);
  }
}

// A connector's set-up form by its kind: (area, connectorId, manifest, connected) → what the form makes the
// footer do (state.activeForm). The forms sit above this module, since they act through the dialog; main.js hands
// them over at start-up (SETUP_FORMS of forms.js).
const SETUP_FORM_BY_KIND = new Map();

export function useSetupForms(forms) {
  for (const [kind, render] of Object.entries(forms)) {
    SETUP_FORM_BY_KIND.set(kind, render);
  }
}

// The kind of a connector's set-up form: a built-in connector's id, or "mcp" for every tool server ("mcp-…").
function formKind(connectorId) {
  return connectorId.startsWith('mcp-') ? 'mcp' : connectorId;
}

// Renders the set-up form of `connectorId` into the dialog and returns what it makes the footer do. A connector of
// a kind without a form (one of the desktop side that this page has no form for) has nothing to set up here.
export function renderSetupForm(connectorId, manifest, connected) {
  const area = byId('modal-form');
  area.textContent = '';
  const render = SETUP_FORM_BY_KIND.get(formKind(connectorId));
  return render ? render(area, connectorId, manifest, connected) : { primaryLabel: 'Connect', primaryDisabled: true };
}

function renderModalContents(connectorId) {
  const manifest = manifestOf(connectorId);
  const connected = isConnected(manifest);
  syncModalStatus(connectorId);
  setActiveForm(renderSetupForm(connectorId, manifest, connected));
  renderToolsList(connectorId, manifest);
  updateModalActions(connectorId, manifest, connected);
}

export function openConnectorModal(connectorId) {
  if (!listConnectorIds().includes(connectorId)) {
    return;
  }
  const entry = getCatalogEntry(connectorId);
  if (state.activeConnectorId !== connectorId || !modalIsOpen()) {
    clearModalMsg();
  }
  setActiveConnector(connectorId);
  const icon = byId('modal-icon-emoji');
  icon.textContent = '';
  icon.appendChild(connectorIcon(entry, 'modal-icon-inner'));
  byId('modal-title').textContent = entry.name;
  byId('modal-reference').textContent = connectorId;
  setHidden(byId('modal-reference-row'), false);
  byId('modal-description').textContent = entry.description;
  setHidden(byId('keychain-note'), !keychainNoteShown(connectorId));
  try {
    renderModalContents(connectorId);
  } catch (error) {
    logError('rendering the connector dialog failed', error);
    setModalMsg('Failed to render this connector: ' + errorText(error), 'error');
  }
  setHidden(byId('refresh-tools'), !connectorId.startsWith('mcp-'));
  setHidden(byId('modal-tabs'), false);
  switchModalTab('overview');
  setHidden(byId('connector-modal'), false);
}

export function refreshActiveModal() {
  const connectorId = state.activeConnectorId;
  if (connectorId === null || connectorId === ADD_MCP_MARKER || !modalIsOpen() || !manifestOf(connectorId)) {
    return;
  }
  const manifest = manifestOf(connectorId);
  syncModalStatus(connectorId);
  renderToolsList(connectorId, manifest);
  updateModalActions(connectorId, manifest, isConnected(manifest));
}

// Reopens the dialog of `connectorId` when it is still the open one.
function reopenIfOpen(connectorId) {
  if (state.activeConnectorId === connectorId && modalIsOpen()) {
    openConnectorModal(connectorId);
  }
}

// Runs `operation` (a function returning a promise) as the connection attempt of `connectorId`; does nothing while
// one runs for that id. Resolves when the attempt has ended.
export function withConnectionAttempt(connectorId, operation) {
  const attempt = beginConnectionAttempt(connectorId);
  if (attempt === null) {
    return Promise.resolve();
  }
  const dialog = state.activeConnectorId === ADD_MCP_MARKER ? ADD_MCP_MARKER : connectorId;
  const stillOpen = () => modalIsOpen() && state.activeConnectorId === dialog;
  const buttons = ['modal-primary', 'modal-disconnect', 'modal-remove', 'refresh-tools'].map(byId);
  if (stillOpen()) {
    for (const button of buttons) {
      button.disabled = true;
    }
    setModalMsg('Connecting…');
    showCancelButton(connectorId);
  }
  return Promise.resolve().then(operation).catch((error) => logError('connection attempt failed', error)).then(() => {
    endConnectionAttempt(connectorId);
    if (!stillOpen()) {
      return;
    }
    for (const button of buttons) {
      button.disabled = false;
    }
    if (dialog === ADD_MCP_MARKER) {
      setHidden(byId('modal-disconnect'), true);
    } else {
      refreshActiveModal();
    }
    if (attempt.cancelled && !attempt.connected) {
      setModalMsg('Connection cancelled. You can try again.');
    }
  });
}

// The dialog's "Disconnect" button serves as the attempt's cancel button while the attempt runs.
function showCancelButton(connectorId) {
  const button = byId('modal-disconnect');
  setHidden(button, false);
  button.disabled = false;
  button.textContent = 'Cancel connection';
  button.dataset.cancelFor = connectorId;
}

function cancelConnection(connectorId) {
  const attempt = connectionAttempt(connectorId);
  const button = byId('modal-disconnect');
  if (!attempt || attempt.cancelled) {
    return;
  }
  setAttemptCancelled(attempt, true);
  button.textContent = 'Cancelling…';
  button.disabled = true;
  if (!attempt.connecting) {
    return;
  }
  invoke('cancel_connector_connection', { connectorId, attemptId: attempt.id }).catch((error) => {
    setAttemptCancelled(attempt, false);
    if (connectionAttempt(connectorId) === attempt) {
      button.textContent = 'Cancel connection';
      button.disabled = false;
    }
    setModalMsg(errorText(error), 'error');
  });
}

function onDisconnectClick() {
  const connectorId = state.activeConnectorId;
  if (connectorId === null) {
    return;
  }
  const attemptOwner = connectorId === ADD_MCP_MARKER ? byId('modal-disconnect').dataset.cancelFor : connectorId;
  if (attemptOwner && connectionAttempt(attemptOwner)) {
    cancelConnection(attemptOwner);
    return;
  }
  const form = state.activeForm;
  if (form && typeof form.onDisconnect === 'function') {
    form.onDisconnect();
    return;
  }
  disconnectConnector(connectorId, null);
}

// Forgets the connector's credentials after the confirmation `question` (none: no question), then reloads.
export function disconnectConnector(connectorId, question) {
  if (question && !window.confirm(question)) {
    return;
  }
  invoke('disconnect_connector', { connectorId })
    .then(() => refreshData())
    .then(() => reopenIfOpen(connectorId), (error) => setModalMsg(errorText(error), 'error'));
}

// Waits for `connected` (the promise of a connect), reloads, and shows `success` in the reopened dialog of
// `connectorId`, or the failure in it while it is still the open one.
export function afterConnect(connectorId, connected, success) {
  return connected.then(() => refreshData())
    .then(
      () => {
        reopenIfOpen(connectorId);
        if (state.activeConnectorId === connectorId) {
          setModalMsg(success, 'success');
        }
      },
      (error) => {
        if (state.activeConnectorId === connectorId) {
          setModalMsg(errorText(error), 'error');
        }
      },
    );
}

function refreshTools() {
  const connectorId = state.activeConnectorId;
  if (connectorId === null || !connectorId.startsWith('mcp-')) {
    return;
  }
  withConnectionAttempt(connectorId, () => {
    setModalMsg('Refreshing tools…');
    return afterConnect(
      connectorId, invoke('connect_connector', { connectorId, credentials: null }), 'Tools refreshed.');
  });
}

function onPrimaryClick() {
  const form = state.activeForm;
  if (form && typeof form.onPrimary === 'function' && !byId('modal-primary').disabled) {
    form.onPrimary();
  }
}

function onRemoveClick() {
  const form = state.activeForm;
  if (form && typeof form.onRemove === 'function' && !byId('modal-remove').disabled) {
    form.onRemove();
  }
}

export function wireConnectorDialog() {
  for (const button of document.querySelectorAll('.modal-tab')) {
    button.addEventListener('click', () => switchModalTab(button.dataset.modalTab));
  }
  byId('modal-close-x').addEventListener('click', closeModal);
  byId('modal-close').addEventListener('click', closeModal);
  byId('modal-primary').addEventListener('click', onPrimaryClick);
  byId('modal-disconnect').addEventListener('click', onDisconnectClick);
  byId('modal-remove').addEventListener('click', onRemoveClick);
  byId('refresh-tools').addEventListener('click', refreshTools);
  byId('modal-copy').addEventListener('click', () => {
    const text = byId('modal-reference').textContent;
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(text).catch((error) => logWarn('copying the reference failed', error));
    }
  });
}
