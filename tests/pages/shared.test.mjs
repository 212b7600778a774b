// The page functions every bundled script carries: bridgeInvoke, bridgeListen and the log forwarders.
// They are bundled by webview/build.mjs as the real outputs are, and exposed on window.__shared for the test.

import assert from 'node:assert/strict';
import {bundle} from '../../webview/build.mjs';
import {openPage, settleMicrotasks, stubLogs, stubCalls, table, test} from './harness.mjs';

const SHARED = await bundle({
  contents: "import {bridgeListen} from './shared/listen.js';\n" +
    "import {logDebug, logError, logInfo, logWarn} from './shared/log.js';\n" +
    "import {bridgeInvoke} from './shared/page-interface.js';\n\n" +
    'window.__shared = { bridgeInvoke, bridgeListen, logError, logWarn, logInfo, logDebug };\n',
});

function openShared(env, stub) {
  return openPage(env, env.server.webApp('/shared'), { stub, inject: [{ content: SHARED }] });
}

// Calls a log forwarder with the arguments that `makeArgs` (a function source) builds in the page, so that
// errors, cycles, symbols and BigInts are real page values. Returns what the forwarder returned, as text.
function logIn(page, forwarder, makeArgs) {
  return page.evaluate(
    ([name, source]) => {
      const args = (0, eval)(`(${source})`)();
      return String(window.__shared[name](...args));
    },
    [forwarder, makeArgs.toString()],
  );
}

table(
  'log line',
  [
    { name: 'a text as it is', args: () => ['  two  blanks  '], line: '  two  blanks  ' },
    {
      name: 'texts joined by single blanks',
      args: () => ['sign-in request failed', 'refused'],
      line: 'sign-in request failed refused'
    },
    { name: 'an Error as name and message', args: () => [new Error('boom')], line: 'Error: boom' },
    { name: 'a TypeError', args: () => ['failed', new TypeError('bad input')], line: 'failed TypeError: bad input' },
    {
      name: 'an error with its own name',
      args: () => [Object.assign(new Error('gone'), { name: 'FetchError' })],
      line: 'FetchError: gone'
    },
    {
      name: 'a DOMException',
      args: () => [new DOMException('denied', 'NotAllowedError')],
      line: 'NotAllowedError: denied'
    },
    { name: 'numbers, booleans and null as JSON', args: () => [42, 1.5, true, null], line: '42 1.5 true null' },
    {
      name: 'objects and arrays as JSON',
      args: () => [{ a: 1, b: ['x'] }, [1, 'two']],
      line: '{"a":1,"b":["x"]} [1,"two"]'
    },
    { name: 'undefined in its plain form', args: () => ['value', undefined], line: 'value undefined' },
    {
      name: 'a cycle in its plain form',
      args: () => [(() => {
        const o = {};
        o.self = o;
        return o;
      })()],
      line: '[object Object]'
    },
    { name: 'a BigInt in its plain form', args: () => [10n], line: '10' },
    { name: 'a symbol in its plain form', args: () => [Symbol('mark')], line: 'Symbol(mark)' },
    { name: 'a function in its plain form', args: () => [function named() {}], line: 'function named() {}' },
    { name: 'no arguments', args: () => [], line: '' },
  ],
  async (row, env) => {
    const { page, console } = await openShared(env, {});
    assert.equal(await logIn(page, 'logInfo', row.args), 'undefined');
    await settleMicrotasks(page);
    assert.deepEqual(await stubLogs(page), [{ level: 'info', message: row.line }]);
    assert.deepEqual(console.filter((entry) => entry.type === 'info').map((entry) => entry.text), [row.line]);
  },
);

table(
  'log level',
  [
    { name: 'logError', forwarder: 'logError', level: 'error', consoleType: 'error' },
    { name: 'logWarn', forwarder: 'logWarn', level: 'warn', consoleType: 'warning' },
    { name: 'logInfo', forwarder: 'logInfo', level: 'info', consoleType: 'info' },
    { name: 'logDebug', forwarder: 'logDebug', level: 'debug', consoleType: 'debug' },
  ],
  async (row, env) => {
    const { page, console } = await openShared(env, {});
    await logIn(page, row.forwarder, () => ['at', 'level']);
    await settleMicrotasks(page);
    assert.deepEqual(await stubLogs(page), [{ level: row.level, message: 'at level' }]);
    assert.deepEqual(console, [{ type: row.consoleType, text: 'at level' }]);
  },
);

table(
  'log forwarding that fails',
  [
    { name: 'the log call rejects', stub: { log: 'reject' } },
    { name: 'the log call throws', stub: { log: 'throw' } },
    { name: 'no page interface', stub: false },
  ],
  async (row, env) => {
    const { page, console } = await openShared(env, row.stub);
    assert.equal(await logIn(page, 'logError', () => ['still', 'logged']), 'undefined');
    await settleMicrotasks(page);
    // The console has the line and nothing else: no uncaught error, no unhandled rejection.
    assert.deepEqual(console, [{ type: 'error', text: 'still logged' }]);
  },
);

table(
  'bridgeInvoke',
  [
    {
      name: 'passes the command and arguments and resolves with the reply',
      stub: { replies: { get_thing: { resolve: { value: 1 } } } },
      call: ['get_thing', { id: 'a' }],
      outcome: { ok: true, value: { value: 1 } },
      calls: [{ cmd: 'get_thing', args: { id: 'a' } }],
    },
    {
      name: 'sends an empty argument object when none is given',
      stub: {},
      call: ['clear_thing'],
      outcome: { ok: true, value: null },
      calls: [{ cmd: 'clear_thing', args: {} }],
    },
    {
      name: 'rejects with the error text of the shell',
      stub: { replies: { get_thing: { reject: 'Update Zelvo to continue' } } },
      call: ['get_thing', {}],
      outcome: { ok: false, value: 'Update Zelvo to continue' },
      calls: [{ cmd: 'get_thing', args: {} }],
    },
    {
      name: 'rejects with an error of its own without a page interface',
      stub: false,
      call: ['get_thing', {}],
      outcome: { ok: false, value: 'Error: the Zelvo page interface is missing; cannot call get_thing' },
      calls: null,
    },
  ],
  async (row, env) => {
    const { page, console } = await openShared(env, row.stub);
    const outcome = await page.evaluate(
      (call) => window.__shared.bridgeInvoke(...call).then((value) => ({ ok: true, value }),
        (error) => ({ ok: false, value: error instanceof Error ? `${error.name}: ${error.message}` : error })),
      row.call,
    );
    assert.deepEqual(outcome, row.outcome);
    if (row.calls) {
      assert.deepEqual(await stubCalls(page), row.calls);
    }
    assert.deepEqual(console, []);
  },
);

test('bridgeListen: delivers events until unlistened; rejects without a page interface', async (env) => {
  const { page } = await openShared(env, {});
  const seen = await page.evaluate(async () => {
    const payloads = [];
    const unlisten = await window.__shared.bridgeListen('thing:changed', (event) => payloads.push(event.payload));
    window.__stub.emit('thing:changed', 'first');
    unlisten();
    window.__stub.emit('thing:changed', 'second');
    return payloads;
  });
  assert.deepEqual(seen, ['first']);

  const missing = await openShared(env, false);
  const reason = await missing.page.evaluate(
    () => window.__shared.bridgeListen('thing:changed', () => {}).then(() => 'resolved', (error) => error.message));
  assert.equal(reason, 'the Zelvo page interface is missing; cannot listen for thing:changed');
});
