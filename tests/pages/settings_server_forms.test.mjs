// Settings page, tool-server forms: what each kind of featured server saves and sends to connect (secrets only in
// the second, the message shown while connecting), the address and subdomain rules with their refusals, the views
// once connected, Reset and Remove, and the experimental filter.

import assert from 'node:assert/strict';
import {table, test} from './harness.mjs';
import {callsOf, dialogState, fillForm, manifest, openConnectorDialog, settled, until} from './settings_fixture.mjs';

const ZENDESK_ARGS = ['-y', '@fruggr/zendesk-mcp-server@3.3.0'];
const DOCKER_GRAFANA =
  ['run', '--rm', '-i', '-e', 'GRAFANA_URL', '-e', 'GRAFANA_SERVICE_ACCOUNT_TOKEN', 'grafana/mcp-grafana'];
const NOTES_SERVER = {
  id: 'notes',
  display_name: 'Notes',
  transport: 'stdio',
  command: 'node',
  args: ['notes.js'],
  env: {},
  secret_env: ['NOTES_TOKEN', 'NOTES_KEY'],
};

function http(id, name, url, auth, extra = {}) {
  return Object.assign({ id, display_name: name, transport: 'http', url, auth }, extra);
}

// Each row: the dialog, what is typed or checked, what is saved (null: nothing), the credentials sent and the
// message shown while the connect command runs.
table(
  'tool-server forms, connect',
  [
    {
      name: 'Zendesk: the typed address reduced to its subdomain',
      id: 'mcp-zendesk',
      fields: { Subdomain: ' HTTPS://Acme-Support.zendesk.placeholder.invalid/agent/tickets ' },
      server: {
        id: 'zendesk',
        display_name: 'Zendesk',
        transport: 'stdio',
        command: 'npx',
        args: ZENDESK_ARGS,
        env: { ZENDESK_SUBDOMAIN: 'acme-support' },
      },
      credentials: { headers: {} },
      progress: 'Starting the local Zendesk MCP server… Sign in in your browser the first time you use a Zendesk tool.',
    },
    {
      name: 'a local preset without settings',
      id: 'mcp-chrome-devtools',
      server: {
        id: 'chrome-devtools',
        display_name: 'Chrome DevTools',
        transport: 'stdio',
        command: 'npx',
        args: ['-y', 'chrome-devtools-mcp@1.9.0', '--no-usage-statistics'],
        env: {},
      },
      credentials: { headers: {} },
      progress: 'Connecting…',
    },
    {
      name: 'a public server without a known endpoint: saved with the typed address only',
      id: 'mcp-pubmed',
      fields: { 'Server address': ' https://pubmed-mcp.example.test/mcp ' },
      server: http('pubmed', 'PubMed', 'https://pubmed-mcp.example.test/mcp', { type: 'none' }),
      credentials: { headers: {} },
      progress: 'Connecting…',
    },
    {
      name: 'Figma desktop, with its hint',
      id: 'mcp-figma',
      server: http('figma', 'Figma', 'http://127.0.0.1:3845/mcp', { type: 'none' }),
      credentials: { headers: {} },
      progress: 'Connecting to the Figma desktop app… If Connect fails, press Cmd+K (Ctrl+K on Windows) in a Figma ' +
        'Design file and run “Enable desktop MCP server”.',
    },
    {
      name: 'headers: the value trimmed, the prefix saved, no secret in the configuration',
      id: 'mcp-github',
      fields: { 'Personal access token': ' ghp_secret ' },
      server: http('github', 'GitHub', 'https://api.githubcopilot.com/mcp/',
        { type: 'headers', headers: [{ name: 'Authorization', prefix: 'Bearer ' }] }),
      credentials: { headers: { Authorization: 'ghp_secret' } },
      progress: 'Connecting…',
    },
    {
      name: 'Snowflake: upper-case path and trailing slash accepted, saved without the slash',
      id: 'mcp-snowflake',
      fields: {
        'MCP server URL': 'https://ACME.snowflake.placeholder.invalid/API/V2/DATABASES/Db/SCHEMAS/s/MCP-SERVERS/n/',
        'Programmatic access token': 'pat',
      },
      server: http('snowflake', 'Snowflake',
        'https://acme.snowflake.placeholder.invalid/API/V2/DATABASES/Db/SCHEMAS/s/MCP-SERVERS/n',
        { type: 'headers', headers: [{ name: 'Authorization', prefix: 'Bearer ' }] },
        { request_headers: { 'X-Snowflake-Authorization-Token-Type': 'PROGRAMMATIC_ACCESS_TOKEN' } }),
      credentials: { headers: { Authorization: 'pat' } },
      progress: 'Connecting…',
    },
    {
      name: 'Databricks: a bare workspace host gets the SQL server path',
      id: 'mcp-databricks',
      fields:
        { 'Workspace URL': 'adb-12.3.azure.databricks.placeholder.invalid/browse?o=1', 'Personal access token': 'd' },
      server: http('databricks', 'Databricks',
        'https://adb-12.3.azure.databricks.placeholder.invalid/ai-gateway/mcp-services/system.ai.dbsql',
        { type: 'headers', headers: [{ name: 'Authorization', prefix: 'Bearer ' }] }),
      credentials: { headers: { Authorization: 'd' } },
      progress: 'Connecting…',
    },
    {
      name: 'own app: the typed client id in the configuration, the secret only sent',
      id: 'mcp-asana',
      fields: { 'Client ID': ' app-1 ', 'Client Secret': ' s3 ' },
      server: http('asana', 'Asana', 'https://mcp.asana.com/v2/mcp', {
        type: 'oauth',
        scopes: [],
        resource: 'https://asana-resource.placeholder.invalid',
        client_id: 'app-1',
      }),
      credentials: { headers: {}, client_secret: 's3' },
      progress: 'Opening browser to authorize…',
    },
    {
      name: 'dynamic registration with the preset scopes',
      id: 'mcp-stripe',
      server: http('stripe', 'Stripe', 'https://mcp.stripe.com', { type: 'oauth', scopes: ['mcp'] }),
      credentials: { headers: {} },
      progress: 'Opening browser to authorize…',
    },
    {
      name: 'a built-in client: its id saved, its secret sent',
      id: 'mcp-google-drive',
      experimental: true,
      fields: { 'Server address': 'https://drive-mcp.example.test/mcp' },
      server: http('google-drive', 'Google Drive', 'https://drive-mcp.example.test/mcp', {
        type: 'oauth',
        scopes: ['https://www.googleapis.com/auth/drive'],
        authorize_params: { access_type: 'offline', prompt: 'consent' },
        client_id: 'placeholder-google-desktop-client-id',
      }),
      credentials: { headers: {}, client_secret: 'placeholder-google-desktop-client-secret' },
      progress: 'Opening browser to authorize…',
    },
    {
      name: 'Grafana instance in Docker: a bare host made a root URL, TLS skip after the image',
      id: 'mcp-grafana',
      fields: { 'Grafana URL': ' grafana.example.test/ops ', 'Service account token': ' glsa_1 ' },
      check: 'Skip TLS certificate verification',
      server: {
        id: 'grafana',
        display_name: 'Grafana',
        transport: 'stdio',
        command: 'docker',
        args: DOCKER_GRAFANA.concat(['--tls-skip-verify', '-t', 'stdio']),
        env: { GRAFANA_URL: 'https://grafana.example.test/ops/' },
        secret_env: ['GRAFANA_SERVICE_ACCOUNT_TOKEN'],
      },
      credentials: { headers: {}, env: { GRAFANA_SERVICE_ACCOUNT_TOKEN: 'glsa_1' } },
      progress: 'Connecting…',
    },
    {
      name: 'Grafana instance through uvx, TLS skip appended',
      id: 'mcp-grafana',
      fields: { Launcher: 'uvx', 'Grafana URL': 'http://10.0.0.5:3000', 'Service account token': 'glsa_2' },
      check: 'Skip TLS certificate verification',
      server: {
        id: 'grafana',
        display_name: 'Grafana',
        transport: 'stdio',
        command: 'uvx',
        args: ['mcp-grafana', '--tls-skip-verify'],
        env: { GRAFANA_URL: 'http://10.0.0.5:3000/' },
        secret_env: ['GRAFANA_SERVICE_ACCOUNT_TOKEN'],
      },
      credentials: { headers: {}, env: { GRAFANA_SERVICE_ACCOUNT_TOKEN: 'glsa_2' } },
      progress: 'Connecting…',
    },
    {
      name: 'Grafana Cloud with a stack name',
      id: 'mcp-grafana',
      fields: {
        'Connection type': 'cloud',
        'Stack name (optional)': ' acme ',
        'Server address': 'https://grafana-mcp.example.test/mcp',
      },
      server: http('grafana', 'Grafana', 'https://grafana-mcp.example.test/mcp', { type: 'oauth', scopes: [] },
        { request_headers: { 'X-Grafana-URL': 'https://acme.grafana-cloud.placeholder.invalid' } }),
      credentials: { headers: {} },
      progress: 'Opening browser to authorize…',
    },
    {
      name: 'a user\'s server: typed secrets sent, nothing saved',
      id: 'mcp-notes',
      servers: [NOTES_SERVER],
      fields: { NOTES_TOKEN: ' t1 ', NOTES_KEY: 'k1' },
      server: null,
      credentials: { headers: {}, env: { NOTES_TOKEN: 't1', NOTES_KEY: 'k1' } },
      progress: 'Connecting…',
    },
  ],
  async (row, env) => {
    const { page } = await openConnectorDialog(env, row.id, {
      get_desktop_feature_flags: { resolve: { experimentalConnectors: !!row.experimental } },
      list_mcp_servers: { resolve: row.servers || [] },
      get_tool_registry: { resolve: [manifest(row.id)] },
      connect_connector: 'hold',
    });
    await fillForm(page, row.fields || {});
    if (row.check) {
      await page.check(`#modal-form label.check:has-text("${row.check}") input`);
    }
    await page.click('#modal-primary');
    await until(page, async () => (await callsOf(page, 'connect_connector')).length === 1);
    const state = await dialogState(page);
    assert.deepEqual(
      [state.msgBody, state.disconnect, state.primaryDisabled], [row.progress, 'Cancel connection', true]);
    assert.deepEqual(
      await callsOf(page, 'save_mcp_server'), row.server ? [{ server: row.server, featured: true }] : []);
    const [connect] = await callsOf(page, 'connect_connector');
    assert.deepEqual([connect.connectorId, connect.credentials], [row.id, row.credentials]);
    assert.match(connect.attemptId, /^[0-9a-f-]{36}$/);
    await page.evaluate(() => window.__stub.settle(0, true, null));
    await until(page, async () => (await dialogState(page)).msgBody === 'Connected.');
  },
);

// Refused before anything is saved or sent: each row types into one dialog and expects its message.
table(
  'tool-server forms, refused',
  [
    {
      name: 'Zendesk subdomains',
      id: 'mcp-zendesk',
      typed: [
        { Subdomain: '' }, { Subdomain: '-acme' }, { Subdomain: 'acme-' }, { Subdomain: 'acme.other.test' },
        { Subdomain: 'a_b' }, { Subdomain: 'x'.repeat(64) }
      ],
      message: 'Enter your Zendesk subdomain, for example “acme” for acme.zendesk.placeholder.invalid.',
    },
    {
      name: 'Snowflake addresses',
      id: 'mcp-snowflake',
      typed: [
        'https://acme.snowflake.example.test/api/v2/databases/d/schemas/s/mcp-servers/n',
        'http://acme.snowflake.placeholder.invalid/api/v2/databases/d/schemas/s/mcp-servers/n',
        'https://snowflake.placeholder.invalid/api/v2/databases/d/schemas/s/mcp-servers/n',
        'https://acme.snowflake.placeholder.invalid/api/v2/databases/d/schemas/s',
        'https://acme.snowflake.placeholder.invalid/api/v2/databases/d/schemas/s/mcp-servers/n/tools',
        'not a url',
      ].map((url) => ({ 'MCP server URL': url, 'Programmatic access token': 'pat' })),
      message: 'Enter a valid mcp server url, like https://<account>.snowflake.placeholder.invalid/api/v2/databases/' +
        '<db>/schemas/<schema>/mcp-servers/<name>.',
    },
    {
      name: 'Databricks addresses',
      id: 'mcp-databricks',
      typed: [
        'http://adb-1.aws.databricks.placeholder.invalid', 'https://adb-1.databricks.example.test',
        'aws.databricks.placeholder.invalid.example.test'
      ].map((url) => ({ 'Workspace URL': url, 'Personal access token': 'd' })),
      message: 'Enter a valid workspace url, like https://adb-1234567890123456.7.azure.databricks.placeholder.invalid.',
    },
    {
      name: 'an address typed for a server without a known endpoint',
      id: 'mcp-pagerduty',
      typed: [
        { 'API token': 'tok', 'Server address': '' },
        { 'API token': 'tok', 'Server address': 'http://pagerduty-mcp.example.test/mcp' },
        { 'API token': 'tok', 'Server address': 'pagerduty-mcp.example.test/mcp' },
      ],
      message: 'Enter a valid server address, like https://mcp.example.com/mcp.',
    },
    {
      name: 'headers of a server not saved yet',
      id: 'mcp-github',
      typed: [{ 'Personal access token': '   ' }],
      message: 'All credentials are required.',
    },
    {
      name: 'own app without a client id',
      id: 'mcp-asana',
      typed: [{ 'Client ID': ' ', 'Client Secret': 'only-a-secret' }],
      message: 'Client ID is required.',
    },
    {
      name: 'Grafana without a URL',
      id: 'mcp-grafana',
      typed: [{ 'Grafana URL': '  ', 'Service account token': 'glsa' }],
      message: 'Grafana URL is required.',
    },
    {
      name: 'Grafana, new, without a token',
      id: 'mcp-grafana',
      typed: [{ 'Grafana URL': 'grafana.example.test', 'Service account token': ' ' }],
      message: 'Service account token is required.',
    },
    {
      name: 'a user\'s server with a secret left blank',
      id: 'mcp-notes',
      servers: [NOTES_SERVER],
      typed: [{ NOTES_TOKEN: 't', NOTES_KEY: ' ' }],
      message: 'Every secret environment variable needs a value.',
    },
  ],
  async (row, env) => {
    const { page } = await openConnectorDialog(env, row.id, { list_mcp_servers: { resolve: row.servers || [] } });
    for (const fields of row.typed) {
      await fillForm(page, fields);
      await page.click('#modal-primary');
      await settled(page);
      assert.equal((await dialogState(page)).msgBody, row.message, JSON.stringify(fields));
    }
    assert.deepEqual(await callsOf(page, 'save_mcp_server'), []);
    assert.deepEqual(await callsOf(page, 'connect_connector'), []);
  },
);

// What the form area shows: its notes, rows (label and value) and the visible fields (label, value, placeholder).
function formView(page) {
  return page.evaluate(() => {
    const area = document.getElementById('modal-form');
    const visible = (node) => node.offsetParent !== null;
    return {
      notes: [...area.querySelectorAll('.form-note')].filter(visible).map((node) => node.textContent),
      rows: [...area.querySelectorAll('.info-row')].map(
        (row) => [row.querySelector('.info-label').textContent, row.querySelector('.info-value').textContent]),
      fields: [...area.querySelectorAll('.form-field')].filter(visible).map((field) => {
        const control = field.querySelector('input, select');
        return [field.querySelector('.form-label').textContent, control.value, control.placeholder || ''];
      }),
      checked: [...area.querySelectorAll('label.check input')].filter(visible).map((box) => box.checked),
    };
  });
}

function footer(page) {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    const text = (id) => shown(id) ? document.getElementById(id).textContent : null;
    const primary = document.getElementById('modal-primary');
    return {
      primary: [primary.textContent, primary.disabled],
      remove: text('modal-remove'),
      disconnect: text('modal-disconnect')
    };
  });
}

const READY = {
  status: { state: 'ready' },
  capabilities: { credentials: true },
  readiness: { state: 'ready' }
};
const STORED = 'Stored — leave blank to keep';
const ZENDESK_SAVED = {
  id: 'zendesk',
  display_name: 'Zendesk',
  transport: 'stdio',
  command: 'npx',
  args: ZENDESK_ARGS
};
const GRAFANA_LOCAL = {
  id: 'grafana',
  display_name: 'Grafana',
  transport: 'stdio',
  command: 'uvx',
  args: ['mcp-grafana', '--tls-skip-verify'],
  env: { GRAFANA_URL: 'https://grafana.example.test/ops/' },
  secret_env: ['GRAFANA_SERVICE_ACCOUNT_TOKEN'],
};
const GRAFANA_CLOUD = http('grafana', 'Grafana', 'https://grafana-mcp.example.test/mcp', { type: 'oauth', scopes: [] },
  { request_headers: { 'X-Grafana-URL': 'https://acme.grafana-cloud.placeholder.invalid' } });

// A saved or connected server: the view, and the footer (a preset's server is reset, never disconnected beside it;
// a user's server is removed).
table(
  'tool-server forms, saved',
  [
    {
      name: 'Zendesk connected with a plain subdomain',
      id: 'mcp-zendesk',
      servers: [Object.assign({ env: { ZENDESK_SUBDOMAIN: 'acme' } }, ZENDESK_SAVED)],
      fields: READY,
      view: {
        notes: ['Server is running. OAuth runs on the first Zendesk tool use.'],
        rows: [['Subdomain', 'acme.zendesk.placeholder.invalid']],
        fields: [],
        checked: [],
      },
      footer: { primary: ['Connected', true], remove: 'Reset', disconnect: null },
    },
    {
      name: 'Zendesk connected with a subdomain that is no plain name',
      id: 'mcp-zendesk',
      servers: [Object.assign({ env: { ZENDESK_SUBDOMAIN: 'Acme.Support' } }, ZENDESK_SAVED)],
      fields: READY,
      view: {
        notes: ['This subdomain isn’t a plain name like “acme”, so Zelvo asks before every Zendesk call. Remove ' +
          'Zendesk and connect it again with just the subdomain.'],
        rows: [['Subdomain', 'Acme.Support.zendesk.placeholder.invalid']],
        fields: [],
        checked: [],
      },
      footer: { primary: ['Connected', true], remove: 'Reset', disconnect: null },
    },
    {
      name: 'Zendesk saved from an address, not connected',
      id: 'mcp-zendesk',
      servers: [Object.assign({}, ZENDESK_SAVED, { url: 'https://globex.zendesk.placeholder.invalid/mcp' })],
      view: {
        notes: [],
        rows: [['Command', 'npx'], ['Args', '-y @fruggr/zendesk-mcp-server@3.3.0']],
        fields: [['Subdomain', 'globex', 'your-company']],
        checked: [],
      },
      footer: { primary: ['Connect', false], remove: 'Reset', disconnect: null },
    },
    {
      name: 'Grafana saved locally: instance type, its launcher, URL and TLS switch',
      id: 'mcp-grafana',
      servers: [GRAFANA_LOCAL],
      fields: { capabilities: { credentials: true }, readiness: { state: 'ready' } },
      view: {
        notes: ['Runs the open source Grafana MCP server on this device. Use your Grafana root URL, including any ' +
          'subpath (e.g. https://example.com/grafana/).'],
        rows: [],
        fields: [
          ['Connection type', 'instance', ''], ['Launcher', 'uvx', ''],
          ['Grafana URL', 'https://grafana.example.test/ops/', 'https://host/grafana/'],
          ['Service account token', '', STORED]
        ],
        checked: [true],
      },
      footer: { primary: ['Connect', false], remove: 'Reset', disconnect: null },
    },
    {
      name: 'Grafana saved for the Cloud: its stack name shown back',
      id: 'mcp-grafana',
      servers: [GRAFANA_CLOUD],
      view: {
        notes: [
          'Sign in via OAuth in your browser. Optionally enter your stack name to skip the URL step during ' +
            'authorization.',
          'The https address of this service’s MCP server.'
        ],
        rows: [],
        fields: [
          ['Connection type', 'cloud', ''], ['Stack name (optional)', 'acme', 'your-stack'],
          ['Server address', 'https://grafana-mcp.example.test/mcp', 'https://mcp.example.com/mcp']
        ],
        checked: [],
      },
      footer: { primary: ['Connect', false], remove: 'Reset', disconnect: null },
    },
    {
      name: 'Grafana connected locally',
      id: 'mcp-grafana',
      servers: [GRAFANA_LOCAL],
      fields: READY,
      view: {
        notes:
          ['Connected with a service account token.', 'TLS certificate verification is disabled for this connection.'],
        rows: [['URL', 'https://grafana.example.test/ops/']],
        fields: [],
        checked: [],
      },
      footer: { primary: ['Connected', true], remove: 'Reset', disconnect: null },
    },
    {
      name: 'Grafana connected to the Cloud',
      id: 'mcp-grafana',
      servers: [GRAFANA_CLOUD],
      fields: READY,
      view: { notes: ['Connected to Grafana Cloud via OAuth.'], rows: [], fields: [], checked: [] },
      footer: { primary: ['Connected', true], remove: 'Reset', disconnect: null },
    },
    {
      name: 'Databricks saved: the workspace shown as its origin, stored placeholder',
      id: 'mcp-databricks',
      servers: [http('databricks', 'Databricks',
        'https://adb-1.aws.databricks.placeholder.invalid/ai-gateway/mcp-services/system.ai.dbsql',
        { type: 'headers', headers: [{ name: 'Authorization', prefix: 'Bearer ' }] })],
      view: {
        notes: [
          'Enter your credentials. Values are stored in your OS keychain.',
          'Uses the Databricks SQL MCP server of your workspace.'
        ],
        rows: [],
        fields: [
          [
            'Workspace URL', 'https://adb-1.aws.databricks.placeholder.invalid',
            'https://adb-1234567890123456.7.azure.databricks.placeholder.invalid'
          ],
          ['Personal access token', '', STORED]
        ],
        checked: [],
      },
      footer: { primary: ['Connect', false], remove: 'Reset', disconnect: null },
    },
    {
      name: 'an OAuth preset connected',
      id: 'mcp-linear',
      servers: [http('linear', 'Linear', 'https://mcp.linear.app/mcp', { type: 'oauth', scopes: [] })],
      fields: READY,
      view: { notes: ['Connected.'], rows: [], fields: [], checked: [] },
      footer: { primary: ['Connected', true], remove: 'Reset', disconnect: null },
    },
    {
      name: 'a public preset not saved: no Reset',
      id: 'mcp-figma',
      view: {
        notes: [],
        rows: [['Server URL', 'http://127.0.0.1:3845/mcp']],
        fields: [],
        checked: [],
      },
      footer: { primary: ['Connect', false], remove: null, disconnect: null },
    },
    {
      name: 'a user\'s server connected: secrets hidden, Remove and Disconnect',
      id: 'mcp-notes',
      servers: [NOTES_SERVER],
      fields: READY,
      view: { notes: [], rows: [['Command', 'node'], ['Args', 'notes.js']], fields: [], checked: [] },
      footer: { primary: ['Connected', true], remove: 'Remove', disconnect: 'Disconnect' },
    },
    {
      name: 'a user\'s server stored but not connected: stored placeholders',
      id: 'mcp-notes',
      servers: [NOTES_SERVER],
      fields: { capabilities: { credentials: true }, readiness: { state: 'ready' } },
      view: {
        notes: ['This server reads its secrets from its environment. Values are stored in your OS keychain.'],
        rows: [['Command', 'node'], ['Args', 'notes.js']],
        fields: [['NOTES_TOKEN', '', STORED], ['NOTES_KEY', '', STORED]],
        checked: [],
      },
      footer: { primary: ['Connect', false], remove: 'Remove', disconnect: 'Disconnect' },
    },
  ],
  async (row, env) => {
    const { page } = await openConnectorDialog(env, row.id, {
      list_mcp_servers: { resolve: row.servers || [] },
      get_tool_registry: { resolve: [manifest(row.id, row.fields || {})] },
    });
    assert.deepEqual(await formView(page), row.view);
    assert.deepEqual(await footer(page), row.footer);
  },
);

test(
  'tool-server forms: a headers preset connected again with empty fields saves again, sends no header', async (env) => {
    const saved = http('github', 'GitHub', 'https://api.githubcopilot.com/mcp/',
      { type: 'headers', headers: [{ name: 'Authorization', prefix: 'Bearer ' }] });
    const { page } = await openConnectorDialog(env, 'mcp-github', {
      list_mcp_servers: { resolve: [saved] },
      get_tool_registry: { resolve: [manifest('mcp-github')] },
    });
    await page.click('#modal-primary');
    await until(page, async () => (await dialogState(page)).msgBody === 'Connected.');
    assert.deepEqual(await callsOf(page, 'save_mcp_server'), [{ server: saved, featured: true }]);
    assert.deepEqual((await callsOf(page, 'connect_connector')).map((call) => call.credentials), [{ headers: {} }]);
  });

// Reset, Remove and Disconnect: the question, the command when accepted, nothing when declined, a failure shown.
table(
  'tool-server forms, leaving',
  [
    {
      name: 'Reset a preset',
      id: 'mcp-zendesk',
      servers: [ZENDESK_SAVED],
      button: '#modal-remove',
      question: 'Reset Zendesk? This removes the saved server configuration and any stored OAuth tokens so you can ' +
        'connect again from scratch.',
      command: 'remove_mcp_server',
      args: { serverId: 'zendesk', featured: true },
      closes: true,
    },
    {
      name: 'Remove a user\'s server',
      id: 'mcp-notes',
      servers: [NOTES_SERVER],
      button: '#modal-remove',
      question: 'Remove Notes? This disconnects it and deletes stored credentials.',
      command: 'remove_mcp_server',
      args: { serverId: 'notes', featured: false },
      closes: true,
    },
    {
      name: 'Disconnect a user\'s server',
      id: 'mcp-notes',
      servers: [NOTES_SERVER],
      button: '#modal-disconnect',
      question: 'Disconnect Notes and delete its stored credentials?',
      command: 'disconnect_connector',
      args: { connectorId: 'mcp-notes' },
      closes: false,
    },
  ],
  async (row, env) => {
    const replies = {
      list_mcp_servers: { resolve: row.servers },
      get_tool_registry: { resolve: [manifest(row.id, READY)] },
    };
    const declined = await openConnectorDialog(env, row.id, replies, { confirmAnswers: [false] });
    await declined.page.click(row.button);
    await settled(declined.page);
    assert.deepEqual(declined.dialogs, [{ type: 'confirm', message: row.question }]);
    assert.deepEqual(await callsOf(declined.page, row.command), []);

    const { page } = await openConnectorDialog(env, row.id, replies);
    const loads = (await callsOf(page, 'list_mcp_servers')).length;
    await page.click(row.button);
    await until(page, async () => (await callsOf(page, 'list_mcp_servers')).length === loads + 1);
    await settled(page);
    assert.deepEqual(await callsOf(page, row.command), [row.args]);
    assert.equal((await dialogState(page)).open, !row.closes);

    const failing = await openConnectorDialog(env, row.id, Object.assign({}, replies, {
      [row.command]: { reject: 'the keyring is locked' },
    }));
    await failing.page.click(row.button);
    await until(failing.page, async () => (await dialogState(failing.page)).msgType === 'error');
    assert.deepEqual([(await dialogState(failing.page)).open, (await dialogState(failing.page)).msgBody],
      [true, 'the keyring is locked']);
  },
);

// The experimental servers: listed only with the flag, a saved one never as a user's server; with the flag in
// catalogue order within their sections.
table(
  'tool-server forms, experimental filter',
  [
    { name: 'off', flag: false, servers: [], sections: { 'Files & storage': ['mcp-dropbox'] }, absent: true },
    {
      name: 'off, one of them saved',
      flag: false,
      servers: [http('slack', 'Slack', 'https://mcp.slack.com/mcp', { type: 'oauth', scopes: [] })],
      sections: { 'Files & storage': ['mcp-dropbox'], Custom: undefined },
      absent: true,
    },
    {
      name: 'on',
      flag: true,
      servers: [],
      sections: {
        'Files & storage': ['mcp-dropbox', 'mcp-google-drive'],
        'Data & analytics': ['mcp-snowflake', 'mcp-databricks', 'mcp-bigquery'],
        Compliance: ['mcp-polixis'],
        Communication: ['korvan_mail', 'mcp-slack'],
      },
      absent: false,
    },
  ],
  async (row, env) => {
    const { page } = await openConnectorDialog(env, 'filesystem', {
      get_desktop_feature_flags: { resolve: { experimentalConnectors: row.flag } },
      list_mcp_servers: { resolve: row.servers },
    });
    const sections = await page.evaluate(
      () => Object.fromEntries([...document.querySelectorAll('.list-section')].map(
        (section) => [section.querySelector('.section-title').firstChild.textContent,
          [...section.querySelectorAll('.connector-card')].map((card) => card.dataset.connectorId)])));
    for (const [title, ids] of Object.entries(row.sections)) {
      assert.deepEqual(sections[title], ids, title);
    }
    const listed = Object.values(sections).flat();
    const experimental = ['mcp-slack', 'mcp-google-drive', 'mcp-bigquery', 'mcp-polixis'];
    assert.deepEqual(experimental.filter((id) => listed.includes(id)).length, row.absent ? 0 : 4);
  },
);

// A failed save sends no connect; a failed connect keeps the saved server and shows the error, humanised.
table(
  'tool-server forms, failures',
  [
    {
      name: 'save refused',
      replies: { save_mcp_server: { reject: 'invalid server id' } },
      connects: 0,
      shown: ['Connection failed', 'invalid server id'],
    },
    {
      name: 'Figma not running',
      replies: { connect_connector: { reject: 'error sending request for url (http://127.0.0.1:3845/mcp)' } },
      connects: 1,
      shown: [
        'Figma desktop MCP is not running',
        'In the Figma desktop app, open a Design file, press Cmd+K (Ctrl+K on Windows), search for “MCP” and choose ' +
          '“Enable desktop MCP server”. Leave Figma open and try Connect again.'
      ],
    },
  ],
  async (row, env) => {
    const { page } = await openConnectorDialog(
      env, 'mcp-figma', Object.assign({ get_tool_registry: { resolve: [manifest('mcp-figma')] } }, row.replies));
    await page.click('#modal-primary');
    await until(page, async () => (await dialogState(page)).msgType === 'error');
    await settled(page);
    const state = await dialogState(page);
    assert.deepEqual(
      [state.msgTitle, state.msgBody, state.open, state.primaryDisabled], row.shown.concat([true, false]));
    assert.equal((await callsOf(page, 'save_mcp_server')).length, 1);
    assert.equal((await callsOf(page, 'connect_connector')).length, row.connects);
  },
);
