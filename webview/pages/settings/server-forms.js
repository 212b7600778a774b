// Settings page: the set-up forms of tool servers (connector ids "mcp-…"): the featured servers' forms chosen by
// their preset, and the view of a user's own server. Connecting saves the server's configuration first
// ("save_mcp_server", never with a secret in it) and then sends the secrets typed only as the `credentials` of
// "connect_connector", inside the connector's connection attempt.

import {errorText, invoke} from './commands.js';
import {afterConnect, disconnectConnector, withConnectionAttempt} from './connector-dialog.js';
import {getCatalogEntry, userServerById} from './connector-entries.js';
import {refreshData} from './data.js';
import {closeModal, setModalMsg} from './dialog-frame.js';
import {el, setHidden} from './dom.js';
import {checkbox, formField, selectInput, STORED_SECRET_PLACEHOLDER, textInput} from './form-controls.js';
import {FIGMA_DESKTOP_SERVER_PAGE, GRAFANA_CLOUD_DOMAIN, GRAFANA_SERVER_PAGE, hostUnder, parseUrl, presetOf, ZENDESK_DOMAIN, ZENDESK_SERVER_PAGE, zendeskSubdomain} from './mcp-setup.js';

const BROWSER_SIGN_IN_MESSAGE = 'Opening browser to authorize…';
const GRAFANA_LAUNCHERS = {
  docker: {
    command: 'docker',
    args: [
      'run', '--rm', '-i', '-e', 'GRAFANA_URL', '-e', 'GRAFANA_SERVICE_ACCOUNT_TOKEN', 'grafana/mcp-grafana', '-t',
      'stdio'
    ],
    skipAfter: 'grafana/mcp-grafana',
  },
  uvx: { command: 'uvx', args: ['mcp-grafana'], skipAfter: null },
};
const TLS_SKIP_ARG = '--tls-skip-verify';

// A row of the label and a read-only value.
function infoRow(label, value) {
  const row = el('div', 'info-row');
  row.appendChild(el('span', 'info-label', label));
  row.appendChild(el('code', 'info-value', value === undefined || value === null || value === '' ? '—' : value));
  return row;
}

function externalLink(text, href) {
  const link = el('a', '', text);
  link.href = href;
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  return link;
}

// A set-up card: a lead paragraph (texts and links), a heading and numbered steps.
function setupCard(leadParts, heading, steps) {
  const card = el('div', 'setup-card');
  const lead = el('p', 'setup-lead');
  for (const part of leadParts) {
    lead.appendChild(typeof part === 'string' ? document.createTextNode(part) : part);
  }
  card.appendChild(lead);
  card.appendChild(el('div', 'setup-heading', heading));
  const list = el('ol', 'setup-steps');
  for (const step of steps) {
    list.appendChild(el('li', '', step));
  }
  card.appendChild(list);
  return card;
}

// A text box followed by a fixed domain suffix.
function suffixField(label, input, suffix) {
  const line = el('div', 'suffix-line');
  line.appendChild(input);
  line.appendChild(el('span', 'input-suffix', '.' + suffix));
  return formField(label, line);
}

function commandRows(area, command, args) {
  area.appendChild(infoRow('Command', command));
  area.appendChild(infoRow('Args', (Array.isArray(args) ? args : []).join(' ')));
}

function secretInput(stored) {
  return textInput('password', '', stored ? STORED_SECRET_PLACEHOLDER : undefined);
}

function savedEnv(server, name) {
  return server && server.env && typeof server.env[name] === 'string' ? server.env[name] : '';
}

// The subdomain a saved Zendesk server was set up with: its ZENDESK_SUBDOMAIN, else the first label of a saved
// https URL on Zendesk's domain.
function savedZendeskSubdomain(server) {
  const fromEnv = savedEnv(server, 'ZENDESK_SUBDOMAIN');
  if (fromEnv !== '') {
    return fromEnv;
  }
  const url = server && typeof server.url === 'string' ? parseUrl(server.url) : null;
  return url && url.protocol === 'https:' && hostUnder(url.hostname, ZENDESK_DOMAIN) ? url.hostname.split('.')[0] : '';
}

// The URL field of a preset (none when the preset has a fixed URL): a text box showing the saved URL mapped back,
// and the preset's hint. Returns the box, or null.
function appendPresetUrlField(area, preset, server) {
  if (!preset.urlInput) {
    return null;
  }
  const input = preset.urlInput;
  const saved = server && typeof server.url === 'string' ? input.shown(server.url) : '';
  const box = textInput('text', saved, input.placeholder);
  area.appendChild(formField(input.label, box));
  if (input.hint) {
    area.appendChild(el('p', 'form-note', input.hint));
  }
  return box;
}

// The URL a preset connects to, or { error } with the text to show.
function readPresetUrl(preset, box) {
  if (!preset.urlInput) {
    return { url: preset.url };
  }
  const url = preset.urlInput.rule(box.value);
  if (url) {
    return { url };
  }
  const input = preset.urlInput;
  return {
    error:
      'Enter a valid ' + input.label.toLowerCase() + (input.placeholder ? ', like ' + input.placeholder : '') + '.',
  };
}

function normalizeGrafanaUrl(text) {
  let url = String(text).trim();
  if (url === '') {
    return '';
  }
  if (!/^https?:\/\//i.test(url)) {
    url = 'https://' + url;
  }
  return url.endsWith('/') ? url : url + '/';
}

function grafanaInstanceServerConfig(preset, url, launcher, skipTls) {
  const chosen = GRAFANA_LAUNCHERS[launcher] || GRAFANA_LAUNCHERS.docker;
  const args = chosen.args.slice();
  if (skipTls) {
    const after = chosen.skipAfter === null ? -1 : args.indexOf(chosen.skipAfter);
    args.splice(after < 0 ? args.length : after + 1, 0, TLS_SKIP_ARG);
  }
  return {
    id: 'grafana',
    display_name: 'Grafana',
    transport: 'stdio',
    command: chosen.command,
    args,
    env: { GRAFANA_URL: url },
    secret_env: ['GRAFANA_SERVICE_ACCOUNT_TOKEN'],
  };
}

// The request headers of a Grafana Cloud connection with the stack name typed (none when blank).
function mcpGrafanaRequestHeaders(stack) {
  const name = String(stack).trim();
  return name === '' ? null : { 'X-Grafana-URL': 'https://' + name + '.' + GRAFANA_CLOUD_DOMAIN };
}

// The `auth` of an OAuth preset, with the client id given (the preset's own when absent).
function presetOAuth(preset, clientId) {
  const auth = { type: 'oauth', scopes: preset.scopes.slice() };
  if (preset.resource) {
    auth.resource = preset.resource;
  }
  if (preset.authorize_params) {
    auth.authorize_params = Object.assign({}, preset.authorize_params);
  }
  const id = clientId !== undefined ? clientId : preset.client_id;
  if (id) {
    auth.client_id = id;
  }
  return auth;
}

function httpServer(preset, url, auth) {
  return { id: preset.server_id, display_name: preset.name, transport: 'http', url, auth };
}

// Connects the tool server `connectorId` inside its connection attempt. `plan` is what the form read:
// { server (saved first, when given), featured, credentials, browser (a browser sign-in follows), hint }.
function connectToolServer(connectorId, plan) {
  return withConnectionAttempt(connectorId, () => {
    const saved =
      plan.server ? invoke('save_mcp_server', { server: plan.server, featured: plan.featured }) : Promise.resolve();
    const connected = saved.then(() => {
      setModalMsg(plan.hint || (plan.browser ? BROWSER_SIGN_IN_MESSAGE : 'Connecting…'));
      return invoke('connect_connector', { connectorId, credentials: plan.credentials });
    });
    return afterConnect(connectorId, connected, 'Connected.');
  });
}

// Runs the form's reading of its fields, then connects; a reading that gives { error } stops before anything is
// saved or sent.
function connectFromForm(connectorId, read) {
  const plan = read();
  if (plan.error) {
    setModalMsg(plan.error, 'error');
    return;
  }
  connectToolServer(connectorId, Object.assign({ credentials: { headers: {} } }, plan));
}

// Removes the saved server after the confirmation, closes the dialog and reloads.
function removeToolServer(serverId, featured, question) {
  if (!window.confirm(question)) {
    return;
  }
  invoke('remove_mcp_server', { serverId, featured }).then(() => {
    closeModal();
    return refreshData();
  }, (error) => setModalMsg(errorText(error), 'error'));
}

function renderZendeskForm(area, preset, server) {
  area.appendChild(setupCard(
    [
      'Local ', externalLink('Zendesk MCP', ZENDESK_SERVER_PAGE),
      ' on this device (Node.js 22+). Connect saves your subdomain; OAuth runs when you first use a Zendesk tool.'
    ],
    'Before first tool use', [
      'Create a public OAuth client in Zendesk Admin → APIs → OAuth clients.',
      'Identifier: {subdomain}_zendesk (example: acme_zendesk).',
      'Redirect URL: http://localhost:27439/callback (use localhost, not 127.0.0.1).',
      'Scopes: read and write.',
    ]));
  const subdomain = textInput('text', savedZendeskSubdomain(server), 'your-company');
  area.appendChild(suffixField('Subdomain', subdomain, ZENDESK_DOMAIN));
  commandRows(area, preset.command, preset.args);
  return () => {
    const name = zendeskSubdomain(subdomain.value);
    if (name === null) {
      return {
        error: 'Enter your Zendesk subdomain, for example “acme” for acme.' + ZENDESK_DOMAIN + '.',
      };
    }
    return localPresetPlan(preset, { ZENDESK_SUBDOMAIN: name });
  };
}

function renderZendeskSummary(area, server) {
  const subdomain = savedZendeskSubdomain(server);
  const row = infoRow('Subdomain', (subdomain || '—') + '.' + ZENDESK_DOMAIN);
  area.appendChild(row);
  const plain = subdomain === '' || zendeskSubdomain(subdomain) === subdomain;
  area.appendChild(el('p', 'form-note',
    plain
      ? 'Server is running. OAuth runs on the first Zendesk tool use.'
      : 'This subdomain isn’t a plain name like “acme”, so Zelvo asks before every Zendesk call. Remove Zendesk and ' +
        'connect it again with just the subdomain.'));
}

function localPresetPlan(preset, env) {
  return {
    server: {
      id: preset.server_id,
      display_name: preset.name,
      transport: 'stdio',
      command: preset.command,
      args: preset.args.slice(),
      env,
    },
    featured: true,
    hint: preset.connectHint,
  };
}

function renderFigma(area, preset, connected) {
  if (!connected) {
    area.appendChild(setupCard(
      [
        'Connects to the ', externalLink('Figma desktop MCP server', FIGMA_DESKTOP_SERVER_PAGE),
        ' on this computer (not Figma’s cloud OAuth server).'
      ],
      'Before you connect', [
        'Open a Design file in the Figma desktop app.',
        'Press Cmd+K (Ctrl+K on Windows) to open Quick actions.',
        'Search for “MCP” and choose “Enable desktop MCP server”.',
        'Leave Figma open, then click Connect.',
      ]));
  }
  area.appendChild(infoRow('Server URL', preset.url));
  if (connected) {
    area.appendChild(el('p', 'form-note',
      'Connected to Figma desktop. Keep Figma open with the desktop MCP server enabled while you use Figma tools.'));
  }
  return () => publicPresetPlan(preset, { url: preset.url });
}

function publicPresetPlan(preset, read) {
  if (read.error) {
    return read;
  }
  return { server: httpServer(preset, read.url, { type: 'none' }), featured: true, hint: preset.connectHint };
}

// A public server. One whose endpoint this program does not know shows its address box until connected.
function renderPublicView(area, preset, server, connected) {
  area.appendChild(el('p', 'form-note',
    connected ? 'Connected. This is a public server, so there is no account to sign in to.'
              : 'Public server — no sign-in needed. Your requests are sent to the server below.'));
  let box = null;
  if (preset.url) {
    area.appendChild(infoRow('Server URL', preset.url));
  } else if (connected) {
    area.appendChild(infoRow('Server URL', server && server.url));
  } else {
    box = appendPresetUrlField(area, preset, server);
  }
  return () => publicPresetPlan(preset, readPresetUrl(preset, box));
}

function renderOwnAppForm(area, preset, server) {
  area.appendChild(
    el('p', 'form-note', preset.hint || 'Connect your own workspace using your app\'s OAuth credentials.'));
  const box = appendPresetUrlField(area, preset, server);
  const clientId = textInput('text', server && server.auth && server.auth.client_id);
  const secret = secretInput(!!server);
  area.appendChild(formField('Client ID', clientId));
  area.appendChild(formField('Client Secret', secret));
  return () => {
    const typedId = clientId.value.trim();
    if (typedId === '') {
      return { error: 'Client ID is required.' };
    }
    const read = readPresetUrl(preset, box);
    if (read.error) {
      return read;
    }
    const credentials = { headers: {} };
    if (secret.value.trim() !== '') {
      credentials.client_secret = secret.value.trim();
    }
    return {
      server: httpServer(preset, read.url, presetOAuth(preset, typedId)),
      featured: true,
      credentials,
      browser: true,
      hint: preset.connectHint,
    };
  };
}

function renderHeadersForm(area, preset, server) {
  area.appendChild(el('p', 'form-note', 'Enter your credentials. Values are stored in your OS keychain.'));
  const box = appendPresetUrlField(area, preset, server);
  const inputs = preset.headers.map((header) => {
    const input = secretInput(!!server);
    area.appendChild(formField(header.label || header.name, input));
    return input;
  });
  return () => {
    const values = inputs.map((input) => input.value.trim());
    if (!server && values.some((value) => value === '')) {
      return { error: 'All credentials are required.' };
    }
    const read = readPresetUrl(preset, box);
    if (read.error) {
      return read;
    }
    const saved = httpServer(preset, read.url, {
      type: 'headers',
      headers: preset.headers.map((header) => ({ name: header.name, prefix: header.prefix || '' })),
    });
    if (preset.request_headers) {
      saved.request_headers = Object.assign({}, preset.request_headers);
    }
    const credentials = { headers: {} };
    preset.headers.forEach((header, index) => {
      if (values[index] !== '') {
        credentials.headers[header.name] = values[index];
      }
    });
    return { server: saved, featured: true, credentials, hint: preset.connectHint };
  };
}

function renderGrafanaForm(area, preset, server, manifest) {
  const savedLocal = !!server && server.transport === 'stdio';
  const type =
    selectInput([['instance', 'Grafana instance (URL + service account)'], ['cloud', 'Grafana Cloud (OAuth)']],
      server && server.transport === 'http' ? 'cloud' : 'instance');
  area.appendChild(formField('Connection type', type));

  const instance = el('div', 'form-group');
  const lead = el('p', 'form-note');
  lead.appendChild(document.createTextNode('Runs the '));
  lead.appendChild(externalLink('open source Grafana MCP server', GRAFANA_SERVER_PAGE));
  lead.appendChild(document.createTextNode(
    ' on this device. Use your Grafana root URL, including any subpath (e.g. https://example.com/grafana/).'));
  instance.appendChild(lead);
  const launcher = selectInput([['docker', 'Docker (grafana/mcp-grafana)'], ['uvx', 'uvx (requires uv)']],
    savedLocal && server.command === 'uvx' ? 'uvx' : 'docker');
  const url = textInput('text', savedLocal ? savedEnv(server, 'GRAFANA_URL') : '', 'https://host/grafana/');
  const ready = !!(manifest && manifest.readiness && manifest.readiness.state === 'ready');
  const token = textInput('password', '', ready ? STORED_SECRET_PLACEHOLDER : 'glsa_…');
  const skip = checkbox('Skip TLS certificate verification (insecure — use only for self-signed or private CAs)',
    savedLocal && Array.isArray(server.args) && server.args.includes(TLS_SKIP_ARG), false);
  instance.appendChild(formField('Launcher', launcher));
  instance.appendChild(formField('Grafana URL', url));
  instance.appendChild(formField('Service account token', token));
  instance.appendChild(skip.wrapper);
  area.appendChild(instance);

  const cloud = el('div', 'form-group');
  cloud.appendChild(el('p', 'form-note',
    'Sign in via OAuth in your browser. Optionally enter your stack name to skip the URL step during authorization.'));
  const savedHeader = server && server.request_headers && server.request_headers['X-Grafana-URL'];
  const stackUrl = typeof savedHeader === 'string' ? parseUrl(savedHeader) : null;
  const savedStack = stackUrl && stackUrl.protocol === 'https:' && hostUnder(stackUrl.hostname, GRAFANA_CLOUD_DOMAIN)
    ? stackUrl.hostname.slice(0, -(GRAFANA_CLOUD_DOMAIN.length + 1))
    : '';
  const stack = textInput('text', savedStack, 'your-stack');
  cloud.appendChild(suffixField('Stack name (optional)', stack, GRAFANA_CLOUD_DOMAIN));
  const cloudUrl = appendPresetUrlField(cloud, preset, server && server.transport === 'http' ? server : null);
  area.appendChild(cloud);

  const showGroup = () => {
    setHidden(instance, type.value !== 'instance');
    setHidden(cloud, type.value !== 'cloud');
  };
  type.addEventListener('change', showGroup);
  showGroup();

  return () => {
    if (type.value === 'cloud') {
      const read = readPresetUrl(preset, cloudUrl);
      if (read.error) {
        return read;
      }
      const saved = httpServer(preset, read.url, presetOAuth(preset));
      const headers = mcpGrafanaRequestHeaders(stack.value);
      if (headers) {
        saved.request_headers = headers;
      }
      return { server: saved, featured: true, browser: true, hint: preset.connectHint };
    }
    const grafanaUrl = normalizeGrafanaUrl(url.value);
    if (grafanaUrl === '') {
      return { error: 'Grafana URL is required.' };
    }
    const typedToken = token.value.trim();
    if (!server && typedToken === '') {
      return { error: 'Service account token is required.' };
    }
    const credentials = { headers: {} };
    if (typedToken !== '') {
      credentials.env = { GRAFANA_SERVICE_ACCOUNT_TOKEN: typedToken };
    }
    return {
      server: grafanaInstanceServerConfig(preset, grafanaUrl, launcher.value, skip.box.checked),
      featured: true,
      credentials,
      hint: preset.connectHint,
    };
  };
}

function renderGrafanaSummary(area, server) {
  if (server && server.transport === 'stdio') {
    area.appendChild(infoRow('URL', savedEnv(server, 'GRAFANA_URL')));
    area.appendChild(el('p', 'form-note', 'Connected with a service account token.'));
    if (Array.isArray(server.args) && server.args.includes(TLS_SKIP_ARG)) {
      area.appendChild(el('p', 'form-note', 'TLS certificate verification is disabled for this connection.'));
    }
  } else {
    area.appendChild(el('p', 'form-note', 'Connected to Grafana Cloud via OAuth.'));
  }
}

// Every other OAuth preset: the browser does the sign-in.
function renderOAuthView(area, preset, server) {
  area.appendChild(el('p', 'form-note', 'Sign in via OAuth in your browser — no credentials to enter.'));
  const box = appendPresetUrlField(area, preset, server);
  return () => {
    const read = readPresetUrl(preset, box);
    if (read.error) {
      return read;
    }
    const credentials = { headers: {} };
    if (preset.auth === 'confidential' && preset.client_secret) {
      credentials.client_secret = preset.client_secret;
    }
    return {
      server: httpServer(preset, read.url, presetOAuth(preset)),
      featured: true,
      credentials,
      browser: true,
      hint: preset.connectHint,
    };
  };
}

// A user's own server: what it runs or where it is, and its secret variables while not connected. Nothing is saved
// on connect: the configuration is the one the user registered.
function renderCustomServerView(area, server, manifest, connected) {
  if (!server) {
    return () => ({ credentials: { headers: {} } });
  }
  if (server.transport === 'http') {
    area.appendChild(infoRow('URL', server.url));
  } else {
    commandRows(area, server.command, server.args);
  }
  const names = Array.isArray(server.secret_env) && !connected ? server.secret_env : [];
  const ready = !!(manifest && manifest.readiness && manifest.readiness.state === 'ready');
  if (names.length > 0) {
    area.appendChild(el(
      'p', 'form-note', 'This server reads its secrets from its environment. Values are stored in your OS keychain.'));
  }
  const inputs = names.map((name) => {
    const input = secretInput(ready);
    area.appendChild(formField(name, input));
    return input;
  });
  return () => {
    const credentials = { headers: {} };
    if (names.length > 0) {
      const values = inputs.map((input) => input.value.trim());
      if (!ready && values.some((value) => value === '')) {
        return { error: 'Every secret environment variable needs a value.' };
      }
      credentials.env = {};
      names.forEach((name, index) => {
        if (values[index] !== '') {
          credentials.env[name] = values[index];
        }
      });
    }
    const browser = server.transport === 'http' && !!server.auth && server.auth.type === 'oauth';
    return { credentials, browser };
  };
}

// The form of the tool server `connectorId` and the dialog's actions for it.
export function renderToolServerForm(area, connectorId, manifest, connected) {
  const preset = presetOf(connectorId);
  const serverId = preset ? preset.server_id : connectorId.slice('mcp-'.length);
  const server = userServerById(serverId);
  let read = null;
  if (preset && preset.transport === 'stdio' && preset.subdomain) {
    if (connected) {
      renderZendeskSummary(area, server);
    } else {
      read = renderZendeskForm(area, preset, server);
    }
  } else if (preset && preset.transport === 'stdio') {
    area.appendChild(el('p', 'form-note', 'Runs locally on this device — no credentials to enter.'));
    commandRows(area, preset.command, preset.args);
    read = () => localPresetPlan(preset, {});
  } else if (connectorId === 'mcp-figma') {
    read = renderFigma(area, preset, connected);
  } else if (preset && preset.auth === 'none') {
    read = renderPublicView(area, preset, server, connected);
  } else if (preset && preset.auth === 'byo' && !connected) {
    read = renderOwnAppForm(area, preset, server);
  } else if (preset && preset.auth === 'headers' && !connected) {
    read = renderHeadersForm(area, preset, server);
  } else if (preset && preset.grafana) {
    if (connected) {
      renderGrafanaSummary(area, server);
    } else {
      read = renderGrafanaForm(area, preset, server, manifest);
    }
  } else if (preset && !connected) {
    read = renderOAuthView(area, preset, server);
  } else if (preset) {
    area.appendChild(el('p', 'form-note', 'Connected.'));
  } else {
    read = renderCustomServerView(area, server, manifest, connected);
  }

  const name = preset ? preset.name : getCatalogEntry(connectorId).name;
  const form = {
    primaryLabel: connected ? 'Connected' : 'Connect',
    primaryDisabled: connected,
    onPrimary: () => {
      if (read) {
        connectFromForm(connectorId, read);
      }
    },
    onDisconnect: () => disconnectConnector(connectorId, `Disconnect ${name} and delete its stored credentials?`),
  };
  if (server) {
    form.removeLabel = preset ? 'Reset' : 'Remove';
    form.hideDisconnect = !!preset;
    form.onRemove = () => removeToolServer(serverId, !!preset,
      preset
        ? `Reset ${name}? This removes the saved server configuration and any stored OAuth tokens so you can connect ` +
          'again from scratch.'
        : `Remove ${name}? This disconnects it and deletes stored credentials.`);
  }
  return form;
}
