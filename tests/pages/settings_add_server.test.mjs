// Settings page, "Add MCP server": what is saved and what is sent to connect (secrets only in the second), the
// form's validation (environment lines among it), and a failed connect leaving the saved server listed.

import assert from 'node:assert/strict';
import {table, test} from './harness.mjs';
import {callsOf, dialogState, fillForm as fill, openSettings, until} from './settings_fixture.mjs';

async function openAddServer(env, replies = {}) {
  const opened = await openSettings(env, replies);
  await opened.page.click('.nav-item[data-tab="connectors"]');
  await opened.page.click('#add-mcp-button');
  return opened;
}

table(
  'add server, payloads',
  [
    {
      name: 'local server: secrets only as credentials, a name in both boxes dropped from env',
      fields: {
        ID: ' notes ',
        'Display name': 'Notes',
        Command: ' npx ',
        'Args (one per line)': '-y\n\n  @acme/notes-mcp  \n',
        Environment: 'HOST = https://notes.test\nTOKEN=plain\nHOST=https://second.test',
        'Secret environment': 'TOKEN=s3cret\nAPI_KEY = k=v',
      },
      server: {
        id: 'notes',
        display_name: 'Notes',
        transport: 'stdio',
        command: 'npx',
        args: ['-y', '@acme/notes-mcp'],
        env: { HOST: 'https://second.test' },
        secret_env: ['TOKEN', 'API_KEY'],
      },
      credentials: { headers: {}, env: { TOKEN: 's3cret', API_KEY: 'k=v' } },
    },
    {
      name: 'remote with a token',
      fields: {
        ID: 'remote',
        'Display name': 'Remote',
        'Description (optional)': '  Reads tickets.  ',
        Transport: 'http',
        URL: 'https://mcp.example.test/mcp',
        Auth: 'token',
        Scheme: 'Basic',
        Token: ' dG9rZW4= ',
      },
      server: {
        id: 'remote',
        display_name: 'Remote',
        description: 'Reads tickets.',
        transport: 'http',
        url: 'https://mcp.example.test/mcp',
        auth: { type: 'token', scheme: 'Basic' },
      },
      credentials: { headers: {}, token: 'dG9rZW4=' },
    },
    {
      name: 'remote with OAuth, a client id and secret',
      fields: {
        ID: 'oauth',
        'Display name': 'OAuth',
        Transport: 'http',
        URL: 'https://mcp.example.test/mcp',
        Scopes: ' read, ,write ',
        'Client ID': 'client-1',
        'Client secret': 'shh',
      },
      server: {
        id: 'oauth',
        display_name: 'OAuth',
        transport: 'http',
        url: 'https://mcp.example.test/mcp',
        auth: { type: 'oauth', scopes: ['read', 'write'], client_id: 'client-1' },
      },
      credentials: { headers: {}, client_secret: 'shh' },
    },
    {
      name: 'a public server, the keychain note hidden',
      fields: { ID: 'open', 'Display name': 'Open', Transport: 'http', URL: 'https://open.test/mcp', Auth: 'none' },
      server: {
        id: 'open',
        display_name: 'Open',
        transport: 'http',
        url: 'https://open.test/mcp',
        auth: { type: 'none' },
      },
      credentials: { headers: {} },
      noKeychainNote: true,
    },
  ],
  async (row, env) => {
    const { page } = await openAddServer(env);
    await fill(page, row.fields);
    assert.equal(await page.isHidden('#keychain-note'), !!row.noKeychainNote);
    await page.click('#modal-primary');
    await until(page, async () => !(await dialogState(page)).open);
    assert.deepEqual(await callsOf(page, 'save_mcp_server'), [{ server: row.server }]);
    const [connect] = await callsOf(page, 'connect_connector');
    assert.deepEqual((({ connectorId, credentials }) => ({ connectorId, credentials }))(connect),
      { connectorId: 'mcp-' + row.server.id, credentials: row.credentials });
    assert.match(connect.attemptId, /^[0-9a-f-]{36}$/);
  },
);

// Refused before anything is saved or sent.
table(
  'add server, refused',
  [
    { name: 'no id', fields: { 'Display name': 'X', Command: 'npx' }, message: 'ID and name are required.' },
    { name: 'no command', fields: { ID: 'x', 'Display name': 'X' }, message: 'Command is required.' },
    {
      name: 'a line without "="',
      fields: { ID: 'x', 'Display name': 'X', Command: 'npx', Environment: 'HOST' },
      message: 'Environment lines must be in KEY=VALUE form.'
    },
    {
      name: 'a line beginning with "="',
      fields: { ID: 'x', 'Display name': 'X', Command: 'npx', 'Secret environment': '=v' },
      message: 'Environment lines must be in KEY=VALUE form.'
    },
    {
      name: 'a secret without a value',
      fields: { ID: 'x', 'Display name': 'X', Command: 'npx', 'Secret environment': 'TOKEN=' },
      message: 'Every secret environment variable needs a value.'
    },
    { name: 'no URL', fields: { ID: 'x', 'Display name': 'X', Transport: 'http' }, message: 'URL is required.' },
    {
      name: 'no token',
      fields: { ID: 'x', 'Display name': 'X', Transport: 'http', URL: 'https://x.test', Auth: 'token' },
      message: 'Token is required.'
    },
  ],
  async (row, env) => {
    const { page } = await openAddServer(env);
    await fill(page, row.fields);
    await page.click('#modal-primary');
    await until(page, async () => (await dialogState(page)).msgType === 'error');
    assert.equal((await dialogState(page)).msgBody, row.message);
    assert.deepEqual(await callsOf(page, 'save_mcp_server'), []);
    assert.deepEqual(await callsOf(page, 'connect_connector'), []);
  },
);

test('add server: a failed connect keeps the dialog with the error, and the list is reloaded', async (env) => {
  const { page } = await openAddServer(env, {
    connect_connector: { reject: 'initialize failed: the server exited' },
  });
  await page.evaluate(() => {
    window.__stub.calls.length = 0;
  });
  await fill(page, { ID: 'notes', 'Display name': 'Notes', Command: 'npx' });
  await page.click('#modal-primary');
  await until(page, async () => (await dialogState(page)).msgType === 'error');
  const state = await dialogState(page);
  assert.deepEqual([state.open, state.title, state.msgTitle, state.details],
    [true, 'Add MCP server', 'Could not reach the MCP server', 'initialize failed: the server exited']);
  await until(page, async () => (await callsOf(page, 'list_mcp_servers')).length === 1);
  assert.equal(await page.isDisabled('#modal-primary'), false);
});
