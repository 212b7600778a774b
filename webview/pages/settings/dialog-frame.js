// Settings page: the connector dialog's frame, shared by every form in it and by the add-server form: showing and
// closing it, its tabs, its message box and its footer's buttons.

import {humanizeConnectorError} from './connector-status.js';
import {byId, el, setHidden} from './dom.js';
import {connectionAttempt, dialogClosed, forgetConnectionError, rememberConnectionError, state} from './state.js';

export function modalIsOpen() {
  return !byId('connector-modal').classList.contains('hidden');
}

export function switchModalTab(tab) {
  for (const button of document.querySelectorAll('.modal-tab')) {
    button.classList.toggle('active', button.dataset.modalTab === tab);
  }
  for (const panel of document.querySelectorAll('.modal-panel')) {
    panel.classList.toggle('active', panel.dataset.modalPanel === tab);
  }
}

export function closeModal() {
  setHidden(byId('connector-modal'), true);
  dialogClosed();
}

// Shows a message in the open dialog. An error is humanised (title, body, and the raw text under "Technical
// details" when the body differs) and remembered for the connector; any other message forgets the remembered one.
export function setModalMsg(text, type = '') {
  const box = byId('modal-msg');
  box.textContent = '';
  box.className = 'modal-msg' + (type ? ' ' + type : '');
  const connectorId = state.activeConnectorId;
  if (type === 'error') {
    if (connectorId !== null) {
      rememberConnectionError(connectorId, String(text));
    }
    const human = humanizeConnectorError(connectorId, text);
    box.appendChild(el('div', 'msg-title', human.title));
    box.appendChild(el('div', 'msg-body', human.body));
    if (human.body !== String(text)) {
      const details = el('details', 'msg-details');
      details.appendChild(el('summary', '', 'Technical details'));
      details.appendChild(el('pre', '', String(text)));
      box.appendChild(details);
    }
  } else {
    if (connectorId !== null) {
      forgetConnectionError(connectorId);
    }
    box.textContent = text || '';
  }
  setHidden(box, !text);
}

export function clearModalMsg() {
  const box = byId('modal-msg');
  box.textContent = '';
  box.className = 'modal-msg hidden';
}

export function updateModalActions(connectorId, manifest, connected) {
  const primary = byId('modal-primary');
  const disconnect = byId('modal-disconnect');
  const remove = byId('modal-remove');
  const refresh = byId('refresh-tools');
  const attempt = connectionAttempt(connectorId);
  if (attempt) {
    primary.disabled = true;
    remove.disabled = true;
    refresh.disabled = true;
    setHidden(disconnect, false);
    disconnect.textContent = attempt.cancelled ? 'Cancelling…' : 'Cancel connection';
    disconnect.disabled = attempt.cancelled;
    return;
  }
  const form = state.activeForm || {};
  primary.textContent = form.primaryLabel || 'Connect';
  primary.disabled = !!form.primaryDisabled;
  refresh.disabled = false;
  remove.disabled = false;
  disconnect.disabled = false;
  disconnect.textContent = 'Disconnect';
  const canForget = !!(manifest && manifest.capabilities && manifest.capabilities.credentials && manifest.readiness &&
    manifest.readiness.state === 'ready');
  // A tool server with a preset is reset rather than disconnected.
  setHidden(disconnect, !canForget || !!form.hideDisconnect);
  remove.textContent = form.removeLabel || 'Remove';
  setHidden(remove, typeof form.onRemove !== 'function');
}
