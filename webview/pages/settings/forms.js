// Settings page: the set-up forms inside the connector dialog, by kind, and those of the filesystem and shell
// connectors. Each form is rebuilt whenever the dialog is opened or refreshed, and returns what the dialog's footer
// does: { primaryLabel, primaryDisabled, onPrimary, onDisconnect, removeLabel, onRemove, hideDisconnect }.

import {renderLuminanceForm, renderMailForm} from './builtin-forms.js';
import {errorText, invoke} from './commands.js';
import {refreshActiveModal, renderSetupForm} from './connector-dialog.js';
import {renderConnectorList} from './connector-list.js';
import {isConnected, manifestOf} from './connector-status.js';
import {persistAppSettings} from './data.js';
import {closeModal, setModalMsg, updateModalActions} from './dialog-frame.js';
import {el} from './dom.js';
import {checkbox} from './form-controls.js';
import {renderToolServerForm} from './server-forms.js';
import {ADD_MCP_MARKER, addFilesystemRoot, removeFilesystemRoot, setActiveForm, setBashEnabled, setFilesystemWriteEnabled, state} from './state.js';

// Saves the settings and, once the page has reloaded, refreshes the open dialog; rejects with the save's error.
function saveAndRefresh() {
  return persistAppSettings().then(() => refreshActiveModal());
}

// Saves the settings after a change made in a form; shows `success` (when given) or the failure in the dialog.
function saveFromForm(success) {
  return saveAndRefresh().then(
    () => {
      if (success) {
        setModalMsg(success, 'success');
      }
    },
    (error) => setModalMsg(errorText(error), 'error'),
  );
}

// Rebuilds the open dialog's form and the connector list after a change of page state.
function rebuildFormAndList() {
  const connectorId = state.activeConnectorId;
  if (connectorId !== null && connectorId !== ADD_MCP_MARKER) {
    const manifest = manifestOf(connectorId);
    setActiveForm(renderSetupForm(connectorId, manifest, isConnected(manifest)));
    updateModalActions(connectorId, manifest, isConnected(manifest));
  }
  renderConnectorList();
}

function renderFilesystemForm(area) {
  const folders = el('div', 'form-field');
  folders.appendChild(el('span', 'form-label', 'Allowed folders'));
  if (state.filesystemRoots.length === 0) {
    folders.appendChild(el('p', 'form-note', 'No folders added yet.'));
  }
  for (const root of state.filesystemRoots) {
    const row = el('div', 'folder-row');
    row.appendChild(el('span', 'folder-path', root));
    const remove = el('button', 'small-button', 'Remove');
    remove.type = 'button';
    remove.addEventListener('click', () => {
      removeFilesystemRoot(root);
      rebuildFormAndList();
      saveFromForm(null);
    });
    row.appendChild(remove);
    folders.appendChild(row);
  }
  const add = el('button', 'small-button', '+ Add folder');
  add.type = 'button';
  add.addEventListener('click', () => {
    invoke('pick_directory')
      .then(
        (path) => {
          if (typeof path !== 'string' || path === '' || state.filesystemRoots.includes(path)) {
            return;
          }
          addFilesystemRoot(path);
          rebuildFormAndList();
          saveFromForm(null);
        },
        (error) => setModalMsg(errorText(error), 'error'),
      );
  });
  folders.appendChild(add);
  area.appendChild(folders);
  const write =
    checkbox('Allow the model to create and edit files in allowed folders', state.filesystemWriteEnabled, false);
  write.box.addEventListener('change', () => {
    setFilesystemWriteEnabled(write.box.checked);
    renderConnectorList();
    saveFromForm(state.filesystemWriteEnabled ? 'File editing enabled — fs_write and fs_edit are now available.'
                                              : 'File editing disabled.');
  });
  area.appendChild(write.wrapper);
  return { primaryLabel: 'Done', onPrimary: closeModal };
}

function renderShellForm(area) {
  const noFolder = state.filesystemRoots.length === 0;
  area.appendChild(el('p', 'form-note',
    'Shell commands start in a folder configured under Filesystem. They are not sandboxed and can access files ' +
      'outside those folders with Zelvo’s permissions.'));
  const shell = checkbox('Allow the model to run shell commands', state.bashEnabled, noFolder);
  shell.box.addEventListener('change', () => {
    setBashEnabled(shell.box.checked);
    renderConnectorList();
    saveFromForm(
      state.bashEnabled ? 'Shell access enabled — bash__run is now available to the model.' : 'Shell access disabled.');
  });
  area.appendChild(shell.wrapper);
  if (noFolder) {
    area.appendChild(el('p', 'form-note', 'Add at least one allowed folder under Filesystem first.'));
  }
  return {
    primaryLabel: state.bashEnabled ? 'Enabled' : 'Enable shell access',
    primaryDisabled: noFolder,
    onPrimary: () => {
      if (state.filesystemRoots.length === 0) {
        return;
      }
      setBashEnabled(true);
      shell.box.checked = true;
      renderConnectorList();
      saveAndRefresh().then(closeModal, (error) => setModalMsg(errorText(error), 'error'));
    },
  };
}

// The set-up form of each kind (see renderSetupForm in connector-dialog.js), which main.js hands to the dialog.
export const SETUP_FORMS = {
  filesystem: renderFilesystemForm,
  bash: renderShellForm,
  korvan_mail: (area, connectorId, manifest, connected) => renderMailForm(area, manifest, connected),
  luminance: (area, connectorId, manifest, connected) => renderLuminanceForm(area, manifest, connected),
  mcp: renderToolServerForm,
};
