// Connectors bridge script: the tool lists it builds from the manifests, the deferral of long lists behind the
// page-side tool search, the search itself, tool calls and their errors, browser mode against a fake gateway, and
// `external_tools` on the shell's public namespace.

import assert from 'node:assert/strict';
import {openPage, stubCalls, table, test} from './harness.mjs';

const SCRIPT = 'connectors.js';
const SEARCH_TOOL = 'tool_search__search_tools';
const CALL_TOOL = 'tool_search__call_tool';
const SCHEMA_DRAFT = 'https://json-schema.org/draft/2020-12/schema';
const EMPTY_SCHEMA = {
  type: 'object',
  properties: {}
};

function tool(name, extra = {}) {
  return Object.assign({ name, description: '', input_schema: EMPTY_SCHEMA, policy: 'ask' }, extra);
}

function manifest(id, tools, extra = {}) {
  return Object.assign({
    id,
    display_name: extra.display_name || id,
    version: '1.0.0',
    icon: null,
    auth: { type: 'none' },
    capabilities: { credentials: false, session: false },
    tools,
    enabled: true,
    readiness: { state: 'ready' },
    activity: null,
    status: { state: 'ready' },
  },
    extra);
}

const READ_TOOL = tool('tool_results__read', { read_only: true, policy: 'auto_approve' });

// The main web view of the desktop with the given manifests; `replies` adds or overrides command replies.
async function openDesktop(env, manifests, { builtins = [READ_TOOL], replies = {}, inject = [] } = {}) {
  const opened = await openPage(env, env.server.webApp('/u/0/chats'), {
    stub: {
      replies: Object.assign({
        get_tool_registry: { resolve: manifests },
        get_builtin_tools: { resolve: builtins },
        get_desktop_feature_flags: { resolve: { experimentalConnectors: false } },
      },
        replies),
    },
    inject: inject.concat([SCRIPT]),
  });
  await opened.page.evaluate(() => window.ZelvoConnectors.ready);
  return opened;
}

const names = (tools) => tools.map((entry) => (entry.function ? entry.function.name : entry.name));

test('connectors: namespaced tool lists from the manifests', async (env) => {
  const { page } = await openDesktop(env,
    [
      manifest('filesystem', [tool('fs_read'), tool('fs_write', { policy: 'disable' })]),
      manifest('mcp-box', [tool('list')], { enabled: false }),
      manifest('luminance', [tool('search')], { readiness: { state: 'blocked', reason: 'Set up first' } }),
    ],
    { inject: [{ content: 'window.__zelvoAccountIdentity = { resolve: () => ({ userId: "u-1" }) };' }] });
  const lists = await page.evaluate(() => ({
    native: window.ZelvoConnectors.getNativeTools(),
    available: window.ZelvoConnectors.getAvailableTools(),
    advertised: window.ZelvoConnectors.getOpenAITools(),
    flat: window.ZelvoConnectors.getFlatApiTools(),
    manifests: window.ZelvoConnectors.getManifests(),
  }));
  assert.deepEqual(names(lists.native), ['filesystem__fs_read', 'luminance__search', 'tool_results__read']);
  assert.deepEqual(names(lists.available), ['filesystem__fs_read', 'tool_results__read']);
  assert.deepEqual(lists.available[0], Object.assign(tool('fs_read'), {
    name: 'filesystem__fs_read',
    connector_id: 'filesystem',
    tool_name: 'fs_read',
  }));
  assert.deepEqual(lists.available[1].connector_id, 'tool_results');
  assert.deepEqual(lists.advertised[0], {
    type: 'function',
    function: {
      name: 'filesystem__fs_read',
      description: '',
      parameters: { type: 'object', properties: {}, $schema: SCHEMA_DRAFT },
    },
  });
  assert.deepEqual(lists.flat[0], lists.advertised[0].function);
  assert.deepEqual(lists.manifests.map((entry) => [entry.id, entry.category, entry.server_id]),
    [['filesystem', 'device', undefined], ['mcp-box', 'custom', 'box'], ['luminance', 'work', undefined]]);

  const calls = await stubCalls(page);
  assert.deepEqual(calls.slice(0, 3), [
    { cmd: 'get_tool_registry', args: { userId: 'u-1' } },
    { cmd: 'get_desktop_feature_flags', args: {} },
    { cmd: 'get_builtin_tools', args: { userId: 'u-1' } },
  ]);
});

// One deferrable tool whose nested form takes `length` characters of JSON, beside a filesystem tool that never
// counts.
function toolOfJsonLength(length) {
  const base =
    JSON
      .stringify([{
        type: 'function',
        function:
          { name: 'mcp-x__t', description: '', parameters: { type: 'object', properties: {}, $schema: SCHEMA_DRAFT } },
      }])
      .length;
  return tool('t', { description: 'd'.repeat(length - base) });
}

table('connectors: deferral boundary',
  [
    {
      name: 'exactly 4,000 characters stay advertised',
      length: 4000,
      advertised: ['filesystem__fs_read', 'mcp-x__t', 'tool_results__read'],
    },
    {
      name: '4,001 characters are replaced by the search tools',
      length: 4001,
      advertised: ['filesystem__fs_read', 'tool_results__read', SEARCH_TOOL, CALL_TOOL],
    },
  ],
  async (row, env) => {
    const { page } = await openDesktop(env, [
      manifest('filesystem', [tool('fs_read', { description: 'x'.repeat(5000) })]),
      manifest('mcp-x', [toolOfJsonLength(row.length)]),
    ]);
    const advertised = await page.evaluate(() => window.ZelvoConnectors.getOpenAITools());
    assert.deepEqual(names(advertised), row.advertised);
  });

// Deferred Luminance tools with the given names; one long description pushes the list over the threshold.
function deferredLuminance(toolNames) {
  return manifest('luminance', toolNames.map((name, index) => tool(name, {
    description: index === 0 ? 'Find a matter. ' +
        'x'.repeat(4100)
                             : 'About ' + name
  })),
    {
      display_name: 'Luminance',
    });
}

async function searchDescription(page) {
  const advertised = await page.evaluate(() => window.ZelvoConnectors.getOpenAITools());
  return advertised.find((entry) => entry.function.name === SEARCH_TOOL).function.description;
}

table('connectors: name compression in the catalogue',
  [
    {
      name: 'a shared prefix groups, the others stand alone',
      tools: ['get_matter', 'get_task', 'list_items', 'search'],
      line: '  Tools: get_{matter,task}, list_items, search',
    },
    {
      name: 'a capital letter ends a prefix without belonging to it',
      tools: ['getMatter', 'getTask', 'x'],
      line: '  Tools: get{Matter,Task}, x',
    },
    {
      name: 'names beyond the budget are counted',
      tools: Array.from({ length: 600 }, (_, index) => 'tool_number_' + index),
      line: /^ {2}Tools: tool_\{number_0,number_1,.*number_\d+\}, and \d+ more$/,
    },
  ],
  async (row, env) => {
    const { page } = await openDesktop(env, [deferredLuminance(row.tools)]);
    const description = await searchDescription(page);
    const lines = description.split('\n');
    assert.equal(lines[1], 'Braces group names with a shared start: get_{matter,task} means get_matter and get_task.');
    assert.equal(lines[2],
      '- Luminance (connector "luminance"): Search and manage contracts, matters, documents, ' +
        'and annotations in your Luminance instance.');
    if (row.line instanceof RegExp) {
      assert.match(lines[3], row.line);
      assert.ok(lines[3].length < 4100, `the names keep to the budget (${lines[3].length})`);
    } else {
      assert.equal(lines[3], row.line);
    }
  });

async function search(page, args, scheduleContext) {
  const message = await page.evaluate(([call, context]) => window.ZelvoConnectors.executeToolCall(call, context),
    [{ id: 'c-1', function: { name: SEARCH_TOOL, arguments: JSON.stringify(args) } }, scheduleContext]);
  assert.equal(message.is_error, undefined);
  return JSON.parse(message.content);
}

const SEARCHABLE = [
  deferredLuminance(['get_matter', 'list_matters', 'create_issue', 'archive'].concat(
    Array.from({ length: 12 }, (_, index) => 'extra_' + index))),
  manifest('mcp-tracker', [tool('get_matter', { description: 'Tracker matters' }), tool('create_issue')], {
    display_name: 'Tracker',
  }),
];

table('connectors: search scores and limits',
  [
    {
      name: 'an exact own name comes first',
      args: { query: 'create_issue' },
      first: ['luminance__create_issue', 'mcp-tracker__create_issue']
    },
    {
      name: 'name terms outscore descriptions',
      args: { query: 'list matters', limit: 2 },
      first: ['luminance__list_matters', 'luminance__get_matter'],
      note: ' more tools match; refine the query or raise the limit.'
    },
    {
      name: 'an empty query lists one connector',
      args: { connector: 'mcp-tracker' },
      first: ['mcp-tracker__get_matter', 'mcp-tracker__create_issue']
    },
    {
      name: 'limit 0 gives 5',
      args: { connector: 'luminance', limit: 0 },
      count: 5,
      note: '11 more tools match; refine the query or raise the limit.'
    },
    {
      name: 'limit 50 gives 10',
      args: { connector: 'luminance', limit: 50 },
      count: 10,
      note: '6 more tools match; refine the query or raise the limit.'
    },
    {
      name: 'no match',
      args: { query: 'zzz' },
      count: 0,
      note: 'No tool matches. Try other words, or pass a connector with an empty query to list its tools.'
    },
    {
      name: 'names with a connector pick that connector only',
      args: { names: ['get_matter', 'nope'], connector: 'luminance' },
      first: ['luminance__get_matter'],
      count: 1,
      note: 'Not found: nope. Search with a query instead.'
    },
  ],
  async (row, env) => {
    const { page } = await openDesktop(env, SEARCHABLE);
    const answer = await search(page, row.args);
    if (row.first) {
      assert.deepEqual(answer.tools.slice(0, row.first.length).map((entry) => entry.name), row.first);
    }
    if (row.count !== undefined) {
      assert.equal(answer.tools.length, row.count);
    }
    if (row.note !== undefined) {
      assert.ok(String(answer.note).endsWith(row.note), answer.note);
    }
    assert.deepEqual(Object.keys(answer.tools[0] || { name: 0, description: 0, parameters: 0 }),
      ['name', 'description', 'parameters']);
  });

test('connectors: the call tool runs a unique own name and refuses an ambiguous one', async (env) => {
  const { page } = await openDesktop(
    env, SEARCHABLE, { replies: { invoke_tool: { resolve: { value: { ok: 1 }, file_transport: false } } } });
  const run = (args) => page.evaluate((call) => window.ZelvoConnectors.executeToolCall(call),
    { id: 'c-2', function: { name: CALL_TOOL, arguments: args } });
  const archived = await run({ name: 'archive', arguments: { id: 4 } });
  assert.deepEqual(archived, { role: 'tool', tool_call_id: 'c-2', name: CALL_TOOL, content: '{"ok":1}' });
  const calls = (await stubCalls(page)).filter((call) => call.cmd === 'invoke_tool');
  assert.deepEqual(calls, [{
    cmd: 'invoke_tool',
    args: { connectorId: 'luminance', toolName: 'archive', input: { id: 4 }, fileTransport: true },
  }]);

  const ambiguous = await run({ name: 'get_matter', arguments: {} });
  assert.equal(ambiguous.is_error, true);
  assert.equal(
    ambiguous.content, '{"error":"Native tool \\"get_matter\\" is not available (connector may need setup)"}');
  const empty = await run({ arguments: {} });
  assert.equal(empty.content, '{"error":"Pass the name of a tool returned by tool_search__search_tools."}');
});

test('connectors: an unknown scheduled run gets no tools', async (env) => {
  const { page } = await openDesktop(env, SEARCHABLE);
  const tools =
    await page.evaluate(() => window.ZelvoConnectors.getOpenAITools({ runId: 'unknown', connectionId: 'c' }));
  assert.deepEqual(tools, []);
});

test('connectors: a long error is cut in the middle by bisection', async (env) => {
  const message = 'h'.repeat(50000) + 't'.repeat(50000);
  const { page } = await openDesktop(
    env, [manifest('filesystem', [tool('fs_read')])], { replies: { invoke_tool: { reject: message } } });
  const result = await page.evaluate(
    () => window.ZelvoConnectors.executeToolCall({ id: 'c-3', name: 'filesystem__fs_read', arguments: '{}' }));
  assert.equal(result.is_error, true);
  const bytes = Buffer.byteLength(result.content);
  assert.ok(bytes <= 32000 && bytes > 31900, `fills the limit: ${bytes}`);
  const text = JSON.parse(result.content).error;
  const [head, tail] = text.split('\n[Tool error truncated; middle omitted.]\n');
  assert.match(head, /^h+$/);
  assert.match(tail, /^t+$/);
  assert.equal(Math.floor((head.length + tail.length) / 4), tail.length);

  const short = await page.evaluate(
    () => window.ZelvoConnectors.executeToolCall({ id: 'c-4', name: 'filesystem__fs_read', arguments: '{}' }));
  assert.equal(Buffer.byteLength(short.content) <= 32000, true);
});

test('connectors: legacy names are mapped only when a tool runs', async (env) => {
  const { page } = await openDesktop(env, [manifest('bash', [tool('run')])],
    { replies: { invoke_tool: { resolve: { value: 'done', file_transport: false } } } });
  const viaCall =
    await page.evaluate(() => window.ZelvoConnectors.executeToolCall({ id: 'c-5', name: 'bash_run', arguments: {} }));
  assert.equal(viaCall.is_error, true);
  assert.equal(viaCall.content, '{"error":"Native tool \\"bash_run\\" is not available (connector may need setup)"}');
  const direct = await page.evaluate(() => window.ZelvoConnectors.dispatchNativeTool('bash_run', { command: 'ls' }));
  assert.deepEqual(direct, { value: 'done', file_transport: false });
  const invalid =
    await page.evaluate(() => window.ZelvoConnectors.dispatchNativeTool('nothing', {}).catch((error) => error.message));
  assert.equal(invalid, 'Invalid native tool name: nothing');
  const calls = (await stubCalls(page)).filter((call) => call.cmd === 'invoke_tool');
  assert.deepEqual(calls.map((call) => [call.args.connectorId, call.args.toolName]), [['bash', 'run']]);
});

test('connectors: a file transport answer is handed over for conversion', async (env) => {
  const { page } = await openDesktop(env, [manifest('filesystem', [tool('fs_read')])],
    { replies: { invoke_tool: { resolve: { value: { file_id: 'f-1' }, file_transport: true } } } });
  const result = await page.evaluate(
    () => window.ZelvoConnectors.executeToolCall({ id: 'c-6', name: 'filesystem__fs_read', arguments: '{}' }));
  assert.deepEqual(result, {
    role: 'tool',
    tool_call_id: 'c-6',
    name: 'filesystem__fs_read',
    content: '[File conversion pending]',
    fileTransfer: { file_id: 'f-1' },
  });
});

const GATEWAY_MANIFESTS = [manifest('mcp-web',
  [tool('lookup')].concat(
    Array.from({ length: 40 }, (_, index) => tool('extra_' + index, { description: 'y'.repeat(200) }))))];

function gatewayRoutes(registry) {
  return [
    [
      '**/api/connectors/registry',
      (route) => registry === null
        ? route.fulfill({ status: 404, body: '' })
        : route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(registry) })
    ],
    [
      '**/api/connectors/invoke', (route) => route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ echoed: JSON.parse(route.request().postData()) }),
      })
    ],
  ];
}

test('connectors: browser mode talks to the gateway and defers nothing', async (env) => {
  const { page } = await openPage(
    env, env.server.webApp('/u/0/chats'), { stub: false, inject: [SCRIPT], routes: gatewayRoutes(GATEWAY_MANIFESTS) });
  await page.evaluate(() => window.ZelvoConnectors.ready);
  const state = await page.evaluate(() => ({
    desktop: window.ZelvoConnectors.isDesktop,
    advertised: window.ZelvoConnectors.getOpenAITools().length,
    searchIsTool: window.ZelvoConnectors.isNativeTool('tool_search__search_tools'),
    exportPdf: 'exportPdf' in window.ZelvoConnectors,
    namespace: 'ZelvoDesktop' in window,
  }));
  assert.deepEqual(state, { desktop: false, advertised: 41, searchIsTool: false, exportPdf: false, namespace: false });
  const result = await page.evaluate(
    () => window.ZelvoConnectors.executeToolCall({ id: 'c-7', name: 'mcp-web__lookup', arguments: { q: 1 } }));
  assert.deepEqual(
    JSON.parse(result.content), { echoed: { connector_id: 'mcp-web', tool_name: 'lookup', input: { q: 1 } } });
  const refused = await page.evaluate(
    () => window.ZelvoConnectors.setConnectorEnabled('mcp-web', false).catch((error) => error.message));
  assert.equal(refused, 'Enabling or disabling connectors requires Zelvo Desktop.');
});

test('connectors: browser mode without a gateway offers the browser fetch tool', async (env) => {
  const { page } = await openPage(
    env, env.server.webApp('/u/0/chats'), { stub: false, inject: [SCRIPT], routes: gatewayRoutes(null) });
  await page.evaluate(() => window.ZelvoConnectors.ready);
  const available = await page.evaluate(() => window.ZelvoConnectors.getAvailableTools().map((entry) => entry.name));
  assert.deepEqual(available, ['browser__fetch']);
  assert.equal(await page.evaluate(() => window.ZelvoConnectors.isAvailableTool('browser_fetch')), true);
});

table('connectors: external_tools on the public namespace',
  [
    { name: 'a missing namespace is made', inject: [], marker: undefined },
    { name: 'an existing namespace is kept', inject: [{ content: 'window.ZelvoDesktop = { marker: 7 };' }], marker: 7 },
  ],
  async (row, env) => {
    const { page } = await openDesktop(env, [manifest('filesystem', [tool('fs_read')])], { inject: row.inject });
    const seen = await page.evaluate(() => ({
      marker: window.ZelvoDesktop.marker,
      members: Object.keys(window.ZelvoDesktop.external_tools),
      frozen: Object.isFrozen(window.ZelvoDesktop),
      tools: window.ZelvoDesktop.external_tools.getTools().map((entry) => entry.function.name),
      capabilities: window.ZelvoDesktop.external_tools.scheduleExecutionCapabilities,
    }));
    assert.deepEqual(seen, {
      marker: row.marker,
      members: [
        'ready', 'getTools', 'getOpenAITools', 'getFlatApiTools', 'getAvailableTools', 'isNativeTool',
        'executeToolCall', 'executeToolCalls', 'completeFileRead', 'scheduleExecutionCapabilities',
        'registerScheduleExecutionContext'
      ],
      frozen: false,
      tools: ['filesystem__fs_read', 'tool_results__read'],
      capabilities: { readOnlyConnectors: true, scopedTools: true },
    });
  });

test('connectors: desktop events become DOM events', async (env) => {
  const { page } = await openDesktop(env, []);
  const seen = await page.evaluate(() => {
    const events = [];
    for (const name of ['zelvo:connector-added', 'zelvo:tool-approval-request', 'zelvo:tool-approval-resolved']) {
      window.addEventListener(name, (event) => events.push([name, event.detail]));
    }
    window.__stub.emit('telemetry:connector', { action: 'added', kind: 'catalog' });
    window.__stub.emit('telemetry:connector', { action: 'added', kind: 'other' });
    window.__stub.emit('tool:approval_request',
      { request_id: 'r-1', connector_id: 'echo', tool_name: 'ask', input: {}, conversation_id: 'conv' });
    window.__stub.emit('tool:approval_resolved', { request_id: 'r-1', approved: true });
    return events;
  });
  assert.deepEqual(seen, [
    ['zelvo:connector-added', { kind: 'catalog' }],
    [
      'zelvo:tool-approval-request',
      { requestId: 'r-1', connectorId: 'echo', toolName: 'ask', input: {}, conversationId: 'conv' }
    ],
    ['zelvo:tool-approval-resolved', { requestId: 'r-1', approved: true }],
  ]);
});
