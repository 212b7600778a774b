// Settings page: the "Add MCP server" dialog. The server's configuration is saved first ("save_mcp_server", never
// with a secret in it); the secrets typed (secret environment values, a token, a client secret) travel only as the
// `credentials` of the "connect_connector" that follows, inside a connection attempt.

import {errorText, invoke} from './commands.js';
import {withConnectionAttempt} from './connector-dialog.js';
import {connectorIcon, CUSTOM_SERVER_ICON} from './connector-icons.js';
import {refreshData} from './data.js';
import {clearModalMsg, closeModal, setModalMsg, switchModalTab} from './dialog-frame.js';
import {byId, el, setHidden} from './dom.js';
import {formField, selectInput, textInput} from './form-controls.js';
import {ADD_MCP_MARKER, setActiveConnector, setActiveForm, setAddServerFields, state} from './state.js';

// "KEY=VALUE" lines as an object; blank lines skipped, a repeated name keeps its last value. Null when a line has
// no "=" or no name before it.
function parseEnvLines(text) {
  const result = {};
  for (const raw of String(text).split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '') {
      continue;
    }
    const at = line.indexOf('=');
    const name = at < 0 ? '' : line.slice(0, at).trim();
    if (name === '') {
      return null;
    }
    result[name] = line.slice(at + 1).trim();
  }
  return result;
}

function textArea(placeholder) {
  const area = el('textarea', 'textarea-input');
  area.rows = 2;
  area.placeholder = placeholder;
  return area;
}

function mountAddMcpAuthFields(area) {
  const fields = {
    id: textInput('text', '', 'notion'),
    name: textInput('text', '', 'Notion'),
    description: textArea('Search and read notes in your workspace.'),
    transport: selectInput([['stdio', 'Local (command)'], ['http', 'Remote (HTTP)']], 'stdio'),
    command: textInput('text', '', 'npx'),
    auth:
      selectInput([['oauth', 'OAuth'], ['token', 'Token (static header)'], ['none', 'None (public server)']], 'oauth'),
    args: textArea('-y\n@notionhq/notion-mcp-server'),
    env: textArea('NOTION_HOST=https://api.notion.com'),
    secretEnv: textArea('NOTION_TOKEN=secret_…'),
    url: textInput('text', '', 'https://mcp.example.com/mcp'),
    scopes: textInput('text', '', 'comma-separated'),
    clientId: textInput('text', '', 'leave blank to auto-register'),
    clientSecret: textInput('password', ''),
    scheme: selectInput([['Bearer', 'Bearer'], ['Basic', 'Basic']], 'Bearer'),
    token: textInput('password', ''),
  };
  area.appendChild(formField('ID', fields.id));
  area.appendChild(formField('Display name', fields.name));
  area.appendChild(formField('Description (optional)', fields.description));
  area.appendChild(el('p', 'form-note',
    'Shared with Zelvo so it can suggest this server before you connect. Don\'t include credentials.'));
  area.appendChild(formField('Transport', fields.transport));
  const commandField = formField('Command', fields.command);
  const authField = formField('Auth', fields.auth);
  area.appendChild(commandField);
  area.appendChild(authField);

  const local = el('div', 'form-group');
  local.appendChild(formField('Args (one per line)', fields.args));
  local.appendChild(formField('Environment', fields.env));
  local.appendChild(formField('Secret environment', fields.secretEnv));
  local.appendChild(el('p', 'form-note',
    'One KEY=VALUE per line. Environment is saved in plain text; secret values go to your OS keychain.'));
  area.appendChild(local);

  const remote = el('div', 'form-group');
  remote.appendChild(formField('URL', fields.url));
  const advanced = el('details', 'form-group');
  advanced.appendChild(el('summary', '', 'Advanced OAuth settings'));
  advanced.appendChild(formField('Scopes', fields.scopes));
  advanced.appendChild(formField('Client ID', fields.clientId));
  advanced.appendChild(formField('Client secret', fields.clientSecret));
  remote.appendChild(advanced);
  const tokenGroup = el('div', 'form-group');
  tokenGroup.appendChild(formField('Scheme', fields.scheme));
  tokenGroup.appendChild(formField('Token', fields.token));
  tokenGroup.appendChild(
    el('p', 'form-note', 'Sent as Authorization: <scheme> <token>. For Basic, enter base64(user:token).'));
  remote.appendChild(tokenGroup);
  area.appendChild(remote);

  const showGroups = () => {
    const isLocal = fields.transport.value === 'stdio';
    setHidden(commandField, !isLocal);
    setHidden(local, !isLocal);
    setHidden(authField, isLocal);
    setHidden(remote, isLocal);
    setHidden(advanced, isLocal || fields.auth.value !== 'oauth');
    setHidden(tokenGroup, isLocal || fields.auth.value !== 'token');
    setHidden(byId('keychain-note'), !isLocal && fields.auth.value === 'none');
  };
  fields.transport.addEventListener('change', showGroups);
  fields.auth.addEventListener('change', showGroups);
  showGroups();
  setAddServerFields(fields);
}

// The configuration and credentials of the form, or { error } with the text to show.
function readAddServerForm(fields) {
  const id = fields.id.value.trim();
  const name = fields.name.value.trim();
  if (id === '' || name === '') {
    return { error: 'ID and name are required.' };
  }
  const server = { id, display_name: name };
  const description = fields.description.value.trim();
  if (description !== '') {
    server.description = description;
  }
  const credentials = { headers: {} };
  if (fields.transport.value === 'stdio') {
    const command = fields.command.value.trim();
    if (command === '') {
      return { error: 'Command is required.' };
    }
    const env = parseEnvLines(fields.env.value);
    const secrets = parseEnvLines(fields.secretEnv.value);
    if (env === null || secrets === null) {
      return { error: 'Environment lines must be in KEY=VALUE form.' };
    }
    const secretNames = Object.keys(secrets);
    if (secretNames.some((secretName) => secrets[secretName] === '')) {
      return { error: 'Every secret environment variable needs a value.' };
    }
    for (const secretName of secretNames) {
      delete env[secretName];
    }
    Object.assign(server, {
      transport: 'stdio',
      command,
      args: fields.args.value.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== ''),
      env,
      secret_env: secretNames,
    });
    credentials.env = secrets;
    return { server, credentials };
  }
  const url = fields.url.value.trim();
  if (url === '') {
    return { error: 'URL is required.' };
  }
  Object.assign(server, { transport: 'http', url });
  if (fields.auth.value === 'token') {
    const token = fields.token.value.trim();
    if (token === '') {
      return { error: 'Token is required.' };
    }
    server.auth = { type: 'token', scheme: fields.scheme.value };
    credentials.token = token;
  } else if (fields.auth.value === 'none') {
    server.auth = { type: 'none' };
  } else {
    const scopes = fields.scopes.value.split(',').map((scope) => scope.trim()).filter((scope) => scope !== '');
    server.auth = { type: 'oauth', scopes };
    const clientId = fields.clientId.value.trim();
    if (clientId !== '') {
      server.auth.client_id = clientId;
      if (fields.clientSecret.value !== '') {
        credentials.client_secret = fields.clientSecret.value;
      }
    }
  }
  return { server, credentials };
}

function addServer() {
  const read = readAddServerForm(state.addServerFields);
  if (read.error) {
    setModalMsg(read.error, 'error');
    return;
  }
  const connectorId = 'mcp-' + read.server.id;
  withConnectionAttempt(connectorId,
    () => invoke('save_mcp_server', { server: read.server })
            .then(() => {
              setModalMsg('Connecting…');
              return invoke('connect_connector', { connectorId, credentials: read.credentials });
            })
            .then(
              () => {
                closeModal();
                return refreshData();
              },
              (error) => {
                if (state.activeConnectorId === ADD_MCP_MARKER) {
                  setModalMsg(errorText(error), 'error');
                }
                return refreshData();
              },
              ));
}

export function openAddMcpModal() {
  if (byId('add-mcp-button').disabled) {
    return;
  }
  clearModalMsg();
  setActiveConnector(ADD_MCP_MARKER);
  const icon = byId('modal-icon-emoji');
  icon.textContent = '';
  icon.appendChild(connectorIcon({ icon: '🔗', iconSrc: CUSTOM_SERVER_ICON }, 'modal-icon-inner'));
  byId('modal-title').textContent = 'Add MCP server';
  setHidden(byId('modal-reference-row'), true);
  byId('modal-description').textContent =
    'Register a Model Context Protocol server. Tools are discovered when you connect.';
  byId('modal-status-dot').className = 'status-dot';
  byId('modal-status-text').textContent = 'Not configured';
  setHidden(byId('keychain-note'), false);
  byId('tools-list').textContent = '';
  byId('tools-heading').textContent = '';
  setHidden(byId('refresh-tools'), true);
  setHidden(byId('modal-disconnect'), true);
  setHidden(byId('modal-remove'), true);
  setHidden(byId('modal-tabs'), true);
  const area = byId('modal-form');
  area.textContent = '';
  mountAddMcpAuthFields(area);
  setActiveForm({ primaryLabel: 'Add server', onPrimary: addServer });
  const primary = byId('modal-primary');
  primary.textContent = 'Add server';
  primary.disabled = false;
  switchModalTab('overview');
  setHidden(byId('connector-modal'), false);
}
