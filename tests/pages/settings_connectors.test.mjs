// Settings page, Connectors tab: statuses and humanised errors, the list's order, search and filter, outside text
// kept as text, the policy control, and connection attempts with their cancel.

import assert from 'node:assert/strict';
import {table, test} from './harness.mjs';
import {callsOf, dialogState, manifest, openSettings, settled, until} from './settings_fixture.mjs';

async function openConnectors(env, replies, options) {
  const opened = await openSettings(env, replies, options);
  await opened.page.click('.nav-item[data-tab="connectors"]');
  return opened;
}

function cardOf(page, connectorId) {
  return page.evaluate((id) => {
    const card = document.querySelector(`.connector-card[data-connector-id="${id}"]`);
    return card && {
      label: card.querySelector('.status-label').textContent,
      tooltip: card.querySelector('.card-status').title,
      dot: card.querySelector('.status-dot').className,
      functions: card.querySelector('.card-functions').textContent,
      section: card.closest('.list-section').querySelector('.section-title').firstChild.textContent,
    };
  }, connectorId);
}

// The card and the dialog of one connector, by its manifest.
table(
  'settings connectors, status',
  [
    {
      name: 'ready: Connected, green, active functions counted',
      fields: {
        status: { state: 'ready' },
        tools: [{ name: 'a', policy: 'ask' }, { name: 'b' }, { name: 'c', policy: 'disable' }],
      },
      card: { label: 'Connected', dot: 'status-dot connected', functions: '2 functions active', section: 'Connected' },
      dialog: { msgType: null },
    },
    {
      name: 'warning: amber, its error in the dialog',
      fields: { status: { state: 'warning', error: 'tools list is stale' } },
      card: { label: 'Connected with issues', dot: 'status-dot warning', functions: '', section: 'Work & projects' },
      dialog: { msgType: 'error', msgTitle: 'Connection failed', msgBody: 'tools list is stale', details: null },
    },
    {
      name: 'not connected yet: no error',
      fields: { status: { state: 'not_ready', reason: 'Not connected yet' } },
      card: { label: 'Not connected', dot: 'status-dot', functions: '', section: 'Work & projects' },
      dialog: { msgType: null },
    },
    {
      name: 'another reason: Connection failed with that text',
      fields: { status: { state: 'not_ready', reason: 'token expired' } },
      card: { label: 'Connection failed', dot: 'status-dot', functions: '', section: 'Work & projects' },
      dialog: { msgType: 'error', msgTitle: 'Connection failed', msgBody: 'token expired', details: null },
    },
    {
      // The registry's own manifests of the two local connectors of a new user: nothing to connect (a null
      // activity), a set-up step as the reason.
      name: 'no folder granted yet: the files connector is not connected, and nothing failed',
      id: 'filesystem',
      fields: {
        status: { state: 'not_ready', reason: 'Add a folder to grant access' },
        activity: null,
        capabilities: { credentials: false, session: false },
      },
      card: { label: 'Not connected', dot: 'status-dot', functions: '', section: 'This device' },
      dialog: { msgType: null },
    },
    {
      name: 'shell access off: the shell connector is not connected, and nothing failed',
      id: 'bash',
      fields: {
        status: { state: 'not_ready', reason: 'Enable shell access' },
        activity: null,
        capabilities: { credentials: false, session: false },
      },
      card: { label: 'Not connected', dot: 'status-dot', functions: '', section: 'This device' },
      dialog: { msgType: null },
    },
    {
      name: 'secure storage unavailable: Needs attention, humanised with the raw text as details',
      fields: { status: { state: 'not_ready', reason: 'Secure storage is unavailable' } },
      card: { label: 'Needs attention', dot: 'status-dot', functions: '', section: 'Work & projects' },
      dialog: {
        msgType: 'error',
        msgTitle: 'Cannot access saved credentials',
        msgBody: 'Allow Zelvo to access your OS keychain, then try again.',
        details: 'Secure storage is unavailable',
      },
    },
    {
      name: 'a failed activity wins over the reason',
      fields: {
        status: { state: 'not_ready', reason: 'Not connected' },
        activity: { state: 'failed', error: 'HTTP 401 from the token endpoint' },
      },
      card: { label: 'Connection failed', dot: 'status-dot', functions: '', section: 'Work & projects' },
      dialog: { msgType: 'error', msgBody: 'HTTP 401 from the token endpoint' },
    },
    {
      name: 'no status',
      fields: { status: undefined },
      card: { label: 'Not connected', dot: 'status-dot', functions: '', section: 'Work & projects' },
      dialog: { msgType: null },
    },
  ],
  async (row, env) => {
    const id = row.id || 'luminance';
    const { page } = await openConnectors(env, {
      get_tool_registry: { resolve: [manifest(id, row.fields)] },
    });
    assert.deepEqual(await cardOf(page, id), Object.assign({ tooltip: row.card.label }, row.card));
    await page.click(`.connector-card[data-connector-id="${id}"]`);
    const state = await dialogState(page);
    assert.equal(state.status, row.card.label);
    for (const [key, value] of Object.entries(row.dialog)) {
      assert.deepEqual(state[key], value, key);
    }
  },
);

// Error texts as the dialog shows them (title, body, and the raw text under "Technical details" when the body
// differs), tried in order.
table(
  'settings connectors, humanised error',
  [
    {
      name: 'figma not running',
      id: 'mcp-figma',
      raw: 'connect to 127.0.0.1:3845 failed',
      title: 'Figma desktop MCP is not running'
    },
    {
      name: 'the figma row is figma\'s only',
      id: 'mcp-linear',
      raw: 'Connection refused by 127.0.0.1',
      title: 'Could not reach the MCP server'
    },
    {
      name: 'registration refused',
      id: 'mcp-linear',
      raw: 'OAuth client registration failed: HTTP 403 Forbidden',
      title: 'This MCP server does not accept Zelvo yet'
    },
    {
      name: 'a 403 before the registration is not it',
      id: 'mcp-linear',
      raw: 'HTTP 403 then client registration failed',
      title: 'Connection failed'
    },
    {
      name: 'secure storage first',
      id: 'mcp-figma',
      raw: 'Could not reach: Secure Storage is unavailable',
      title: 'Cannot access saved credentials'
    },
    {
      name: 'initialize failed',
      id: 'mcp-linear',
      raw: 'Initialize failed: EOF',
      title: 'Could not reach the MCP server'
    },
    { name: 'anything else', id: 'mcp-linear', raw: 'quota exceeded', title: 'Connection failed' },
  ],
  async (row, env) => {
    const { page } = await openConnectors(env, {
      get_tool_registry: { resolve: [manifest(row.id, { activity: { state: 'failed', error: row.raw } })] },
    });
    await page.click(`.connector-card[data-connector-id="${row.id}"]`);
    const state = await dialogState(page);
    assert.equal(state.msgTitle, row.title);
    assert.equal(state.details, row.title === 'Connection failed' ? null : row.raw);
    if (row.title === 'Connection failed') {
      assert.equal(state.msgBody, row.raw);
    }
  },
);

test('settings connectors: order, experimental filter, user servers, markup kept as text, load errors', async (env) => {
  const markup = '<img src="x" id="injected"> <b>bold</b>';
  const servers = [
    { id: 'notes', display_name: 'Notes <i>x</i>', description: markup, transport: 'stdio', command: 'node', args: [] },
    { id: 'remote', display_name: 'Remote', transport: 'http', url: 'https://mcp.example.test/mcp' },
    { id: 'slack', display_name: 'Slack', transport: 'http', url: 'https://elsewhere.test/mcp' },
  ];
  const { page } = await openConnectors(env, { list_mcp_servers: { resolve: servers } });
  const ids = await page.evaluate(
    () => [...document.querySelectorAll('.connector-card')].map((card) => card.dataset.connectorId));
  // Experimental servers are left out, a saved one too (it has a featured id).
  for (const hidden of ['mcp-slack', 'mcp-google-drive', 'mcp-bigquery', 'mcp-polixis']) {
    assert.ok(!ids.includes(hidden), hidden);
  }
  assert.deepEqual(ids.slice(0, 2), ['filesystem', 'bash']);
  assert.deepEqual(ids.slice(-2), ['mcp-notes', 'mcp-remote']);
  const card = await page.evaluate(() => {
    const notes = document.querySelector('.connector-card[data-connector-id="mcp-notes"]');
    const remote = document.querySelector('.connector-card[data-connector-id="mcp-remote"]');
    return {
      name: notes.querySelector('.card-name').textContent,
      description: notes.querySelector('.card-description').textContent,
      injected: document.getElementById('injected') !== null || notes.querySelector('b, i') !== null,
      remote: remote.querySelector('.card-description').textContent,
    };
  });
  assert.deepEqual(card, {
    name: 'Notes <i>x</i>',
    description: markup,
    injected: false,
    remote: 'MCP server — https://mcp.example.test/mcp',
  });

  // With the flag on they appear in catalogue order.
  const on = await openConnectors(env, { get_desktop_feature_flags: { resolve: { experimentalConnectors: true } } });
  const featured = await on.page.evaluate(
    () => [...document.querySelectorAll('.connector-card')]
            .map((node) => node.dataset.connectorId)
            .filter((id) => ['mcp-slack', 'mcp-google-drive', 'mcp-polixis', 'mcp-bigquery'].includes(id)));
  assert.deepEqual(featured.slice().sort(), ['mcp-bigquery', 'mcp-google-drive', 'mcp-polixis', 'mcp-slack']);

  // Both loads failing: the tool-server failure wins; the parts that loaded stay.
  const failing = await openConnectors(env, {
    get_tool_registry: { reject: 'registry locked' },
    list_mcp_servers: { reject: 'bad json in mcp_servers.json' },
    is_secure_storage_available: { resolve: false },
  });
  const boxes = await failing.page.evaluate(
    () => [...document.querySelectorAll('#connector-list .error-box')].map((node) => node.textContent));
  assert.deepEqual(boxes, [
    'Failed to load MCP servers (a saved server config may be invalid): bad json in mcp_servers.json',
    'Secure storage is unavailable on this system, so connectors that require saved credentials cannot connect. ' +
      'Install a keyring service (for example gnome-keyring), then log out and back in.',
  ]);
  assert.ok(await failing.page.isVisible('.connector-card[data-connector-id="filesystem"]'));
});

test('settings connectors: search, "/" focus, filter counts and Escape in the box', async (env) => {
  const { page } = await openConnectors(env);
  const filters = () => page.evaluate(() => [...document.querySelectorAll('.filter-chip')].map((chip) => ({
    id: chip.dataset.category,
    count: chip.querySelector('.filter-count') ? chip.querySelector('.filter-count').textContent : null,
    active: chip.classList.contains('active'),
    empty: chip.classList.contains('empty'),
  })));
  const visible = () =>
    page.evaluate(() => [...document.querySelectorAll('.connector-card')].map((card) => card.dataset.connectorId));

  await page.click('.filter-chip[data-category="work"]');
  assert.ok((await visible()).includes('mcp-linear'));
  assert.ok(!(await visible()).includes('filesystem'));
  // "/" focuses the box; a search that begins returns the filter to All, with counts on every button.
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'connector-search');
  await page.keyboard.type('mail');
  const chips = await filters();
  assert.deepEqual(chips.find((chip) => chip.id === 'all'), { id: 'all', count: '1', active: true, empty: false });
  assert.deepEqual(chips.find((chip) => chip.id === 'communication').count, '1');
  assert.deepEqual(chips.find((chip) => chip.id === 'work'), { id: 'work', count: '0', active: false, empty: true });
  assert.deepEqual(await visible(), ['korvan_mail']);
  // Choosing a category while searching keeps it when typing goes on.
  await page.click('.filter-chip[data-category="work"]');
  await page.click('#connector-search');
  await page.keyboard.type(' bridge');
  assert.equal((await filters()).find((chip) => chip.active).id, 'work');
  assert.equal(
    await page.textContent('#connector-list .empty-list p'), 'No connectors in this category match “mail bridge”.');
  // Every term must occur: name, description, category label or id.
  await page.fill('#connector-search', 'developer chrome');
  await page.dispatchEvent('#connector-search', 'input');
  await page.click('.filter-chip[data-category="all"]');
  assert.deepEqual(await visible(), ['mcp-chrome-devtools']);
  // Escape clears the box, then leaves it; it neither closes nor leaves the page.
  await page.focus('#connector-search');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#connector-search'), '');
  await page.keyboard.press('Escape');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'connector-search');
  assert.deepEqual(await callsOf(page, 'close_settings_window'), []);
  // "/" is typed, not taken, in another input, and does nothing on the General tab.
  await page.click('.nav-item[data-tab="general"]');
  await page.keyboard.press('/');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'connector-search');
});

const TOOL = {
  name: 'luminance__list_matters',
  description: 'Lists matters.',
  policy: 'ask'
};

// Each case: the button clicked, the confirmation's answer, and what is sent and shown.
table(
  'settings connectors, policy control',
  [
    { name: 'the active one does nothing', click: 'ask', sent: [], active: 'ask' },
    { name: '"!" declined sends nothing', click: 'always', confirm: false, sent: [], active: 'ask' },
    {
      name: '"!" accepted',
      click: 'always',
      confirm: true,
      sent: [['always_allow_tool', { connectorId: 'luminance', toolName: TOOL.name }]],
      active: 'always'
    },
    {
      name: '"✗" sets the policy',
      click: 'disable',
      sent: [['set_tool_policy', { connectorId: 'luminance', toolName: TOOL.name, policy: 'disable' }]],
      active: 'disable'
    },
    {
      name: 'a refused change keeps the old policy',
      click: 'auto_approve',
      replies: { set_tool_policy: { reject: 'no' } },
      sent: [['set_tool_policy', { connectorId: 'luminance', toolName: TOOL.name, policy: 'auto_approve' }]],
      active: 'ask',
      error: 'Failed to update policy: no'
    },
  ],
  async (row, env) => {
    const { page, dialogs } = await openConnectors(env,
      Object.assign({
        get_tool_registry: { resolve: [manifest('luminance', { status: { state: 'ready' }, tools: [TOOL] })] },
      },
        row.replies || {}),
      { confirmAnswers: row.confirm === undefined ? [] : [row.confirm] });
    await page.click('.connector-card[data-connector-id="luminance"]');
    await page.click('.modal-tab[data-modal-tab="functions"]');
    assert.equal(await page.textContent('.tool-name'), 'List Matters');
    await page.click(`.policy-button[data-policy="${row.click}"]`);
    await settled(page);
    const sent = (await callsOf(page, 'always_allow_tool'))
                   .map((args) => ['always_allow_tool', args])
                   .concat((await callsOf(page, 'set_tool_policy')).map((args) => ['set_tool_policy', args]));
    assert.deepEqual(sent, row.sent);
    assert.equal(await page.getAttribute('.policy-button.active', 'data-policy'), row.active);
    assert.equal(dialogs.length, row.confirm === undefined ? 0 : 1);
    if (row.confirm !== undefined) {
      assert.match(dialogs[0].message, /^Always allow this tool\?\n\nEmails, web pages/);
    }
    if (row.error) {
      assert.equal((await dialogState(page)).msgBody, row.error);
    }
  },
);

test('settings connectors: refresh tools is one attempt; cancel sent with its id; late answer', async (env) => {
  const { page } = await openConnectors(env, {
    list_mcp_servers: { resolve: [{ id: 'notes', display_name: 'Notes', transport: 'stdio', command: 'node' }] },
    get_tool_registry: { resolve: [manifest('mcp-notes', { status: { state: 'ready' } })] },
    connect_connector: 'hold',
    cancel_connector_connection: { resolve: null },
  });
  await page.click('.connector-card[data-connector-id="mcp-notes"]');
  await page.click('.modal-tab[data-modal-tab="functions"]');
  await page.evaluate(() => {
    document.getElementById('refresh-tools').click();
    document.getElementById('refresh-tools').click();
  });
  await settled(page);
  const [connect, ...more] = await callsOf(page, 'connect_connector');
  assert.deepEqual(more, []);
  assert.equal(connect.connectorId, 'mcp-notes');
  assert.equal(connect.credentials, null);
  assert.match(connect.attemptId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual((({ disconnect, primaryDisabled }) => ({ disconnect, primaryDisabled }))(await dialogState(page)),
    { disconnect: 'Cancel connection', primaryDisabled: true });
  await page.click('#modal-disconnect');
  await settled(page);
  assert.equal((await dialogState(page)).disconnect, 'Cancelling…');
  assert.deepEqual(
    await callsOf(page, 'cancel_connector_connection'), [{ connectorId: 'mcp-notes', attemptId: connect.attemptId }]);
  await page.evaluate(() => window.__stub.settle(0, false, 'authentication cancelled'));
  await until(page, async () => (await dialogState(page)).msgBody === 'Connection cancelled. You can try again.');
  // The attempt is over: the cancel button is gone again.
  assert.equal((await dialogState(page)).disconnect, null);
});

test('settings connectors: cancelled before the connect was sent, nothing reaches the program', async (env) => {
  const { page } = await openConnectors(env, {
    list_mcp_servers: { resolve: [{ id: 'notes', display_name: 'Notes', transport: 'stdio', command: 'node' }] },
    get_tool_registry: { resolve: [manifest('mcp-notes', { status: { state: 'ready' } })] },
  });
  await page.click('.connector-card[data-connector-id="mcp-notes"]');
  await page.evaluate(() => {
    document.getElementById('refresh-tools').click();
    document.getElementById('modal-disconnect').click();
  });
  await until(page, async () => (await dialogState(page)).msgBody === 'Connection cancelled. You can try again.');
  assert.deepEqual(await callsOf(page, 'connect_connector'), []);
  assert.deepEqual(await callsOf(page, 'cancel_connector_connection'), []);
});
