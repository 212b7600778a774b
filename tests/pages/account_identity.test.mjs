// Account identity bridge script: what a page load reports, the resolver it publishes, and the watch after the
// load. Pages of the web application are served under the web-app host name; the clock is Playwright's, paused,
// so the watch advances only when a test moves time on.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, stubLogs, table, test} from './harness.mjs';

const SCRIPT = 'account-identity.js';
const session = (userId) => JSON.stringify({ UserID: userId, LocalID: 0 });

function openWebApp(env, path, options = {}) {
  return openPage(env, env.server.webApp(path), { clock: true, inject: [SCRIPT], ...options });
}

// The account reports among the recorded command calls.
async function accountCalls(frame) {
  await settleMicrotasks(frame);
  return (await stubCalls(frame)).filter((call) => call.cmd.endsWith('_active_account'));
}

async function accountLogs(frame) {
  return (await stubLogs(frame)).filter((entry) => entry.message.startsWith('[Zelvo account]'));
}

const setCall = (userId) => ({ cmd: 'set_active_account', args: { userId } });
const clearCall = {
  cmd: 'clear_active_account',
  args: {}
};

table(
  'account at load',
  [
    {
      name: 'path slot with its stored session',
      path: '/u/2/chats',
      storage: { 'ps-2': session('user-two'), llid: '1', 'ps-1': session('user-one') },
      resolved: { userId: 'user-two', signal: 'path', slot: 2 },
    },
    {
      name: 'path slot without a stored session decides alone (llid and a single session are not tried)',
      path: '/u/2/chats',
      storage: { llid: '1', 'ps-1': session('user-one') },
      resolved: { userId: null, signal: 'path', slot: 2 },
    },
    {
      name: 'path slot with leading zeros',
      path: '/u/007',
      storage: { 'ps-7': session('user-seven') },
      resolved: { userId: 'user-seven', signal: 'path', slot: 7 },
    },
    {
      name: 'llid names the slot',
      path: '/',
      storage: { llid: '1', 'ps-1': session('user-one'), 'ps-2': session('user-two') },
      resolved: { userId: 'user-one', signal: 'llid', slot: 1 },
    },
    {
      name: 'llid "3x" reads as slot 3',
      path: '/chats',
      storage: { llid: '3x', 'ps-3': session('user-three'), 'ps-4': session('user-four') },
      resolved: { userId: 'user-three', signal: 'llid', slot: 3 },
    },
    {
      name: 'llid naming a slot without a session decides alone',
      path: '/',
      storage: { llid: '1', 'ps-2': session('user-two') },
      resolved: { userId: null, signal: 'llid', slot: 1 },
    },
    {
      name: 'llid "-1" falls through to the single stored session',
      path: '/',
      storage: { llid: '-1', 'ps-4': session('user-four') },
      resolved: { userId: 'user-four', signal: 'single-session', slot: 4 },
    },
    {
      name: 'llid of letters falls through to the single stored session',
      path: '/',
      storage: { llid: 'abc', 'ps-4': session('user-four') },
      resolved: { userId: 'user-four', signal: 'single-session', slot: 4 },
    },
    {
      name: 'a single stored session',
      path: '/',
      storage: { 'ps-5': session('user-five'), theme: 'dark' },
      resolved: { userId: 'user-five', signal: 'single-session', slot: 5 },
    },
    {
      name: 'no stored session',
      path: '/',
      storage: {},
      resolved: { userId: null, signal: 'none', slot: null },
    },
    {
      name: 'two stored sessions',
      path: '/',
      storage: { 'ps-1': session('user-one'), 'ps-2': session('user-two') },
      resolved: { userId: null, signal: 'none', slot: null },
    },
    {
      name: '"ps-1-old" is not a session key',
      path: '/',
      storage: { 'ps-1-old': session('user-old') },
      resolved: { userId: null, signal: 'none', slot: null },
    },
    {
      name: '"ps-1-old" beside one session key leaves a single session',
      path: '/',
      storage: { 'ps-1-old': session('user-old'), 'ps-2': session('user-two'), 'xps-3': session('user-x') },
      resolved: { userId: 'user-two', signal: 'single-session', slot: 2 },
    },
    {
      name: 'a session that is not JSON',
      path: '/u/1/',
      storage: { 'ps-1': '{"UserID": "user-one"' },
      resolved: { userId: null, signal: 'path', slot: 1 },
    },
    {
      name: 'a session whose UserID is empty',
      path: '/u/1/',
      storage: { 'ps-1': session('') },
      resolved: { userId: null, signal: 'path', slot: 1 },
    },
    {
      name: 'a session whose UserID is not a string',
      path: '/u/1/',
      storage: { 'ps-1': JSON.stringify({ UserID: 17 }) },
      resolved: { userId: null, signal: 'path', slot: 1 },
    },
    {
      name: 'storage that throws reads as empty',
      path: '/',
      storage: { llid: '1', 'ps-1': session('user-one') },
      blockStorage: true,
      resolved: { userId: null, signal: 'none', slot: null },
    },
  ],
  async (row, env) => {
    const { page, console } = await openWebApp(env, row.path, { storage: row.storage, blockStorage: row.blockStorage });
    const { userId, signal, slot } = row.resolved;
    assert.deepEqual(await accountCalls(page), [userId ? setCall(userId) : clearCall]);
    assert.deepEqual(await accountLogs(page), [
      {
        level: 'info',
        message: userId ? `[Zelvo account] resolved ${userId} from ${signal} (slot ${slot})`
                        : `[Zelvo account] no account, from signal: ${signal}`,
      },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__zelvoAccountIdentity.resolve()), row.resolved);
    assert.deepEqual(console.filter((entry) => entry.type === 'pageerror'), []);
  },
);

test('account resolve: reads the slot from the given path and only reads', async (env) => {
  const { page } =
    await openWebApp(env, '/u/9/', { storage: { 'ps-3': session('user-three'), 'ps-4': session('user-four') } });
  const paths = ['/u/3', 'u/3/chats', '/u/03/', '/u/4/x/y', '/u/3x', '/x/u/3', '/u/', '/U/3', '/u/-3', ''];
  const results = await page.evaluate(
    (list) => list.map((path) => window.__zelvoAccountIdentity.resolve(path)),
    paths,
  );
  assert.deepEqual(
    results.map((result, index) => [paths[index], result.userId, result.signal, result.slot]),
    [
      ['/u/3', 'user-three', 'path', 3],
      ['u/3/chats', 'user-three', 'path', 3],
      ['/u/03/', 'user-three', 'path', 3],
      ['/u/4/x/y', 'user-four', 'path', 4],
      ['/u/3x', null, 'none', null],
      ['/x/u/3', null, 'none', null],
      ['/u/', null, 'none', null],
      ['/U/3', null, 'none', null],
      ['/u/-3', null, 'none', null],
      ['', null, 'none', null],
    ],
  );
  // Without an argument: the current path (slot 9, no session there).
  assert.deepEqual(await page.evaluate(() => window.__zelvoAccountIdentity.resolve()), {
    userId: null,
    signal: 'path',
    slot: 9,
  });
  // resolve called no command and wrote no log line beyond the load's.
  assert.deepEqual(await accountCalls(page), [clearCall]);
  assert.equal((await accountLogs(page)).length, 1);
});

table(
  'account report failure',
  [
    {
      name: 'set_active_account refused',
      path: '/u/0/',
      stub: { replies: { set_active_account: { reject: 'account reports are accepted from the main window only' } } },
      line: '[Zelvo account] set_active_account failed account reports are accepted from the main window only',
    },
    {
      name: 'clear_active_account refused',
      path: '/',
      stub: { replies: { clear_active_account: { reject: 'refused' } } },
      line: '[Zelvo account] clear_active_account failed refused',
    },
    {
      name: 'no page interface',
      path: '/',
      stub: false,
      line: '[Zelvo account] clear_active_account failed ' +
        'Error: the Zelvo page interface is missing; cannot call clear_active_account',
    },
  ],
  async (row, env) => {
    const storage = row.path === '/u/0/' ? { 'ps-0': session('user-zero') } : {};
    const { page, console } = await openWebApp(env, row.path, { stub: row.stub, storage });
    await settleMicrotasks(page);
    assert.deepEqual(console.filter((entry) => entry.type === 'error'), [{ type: 'error', text: row.line }]);
    if (row.stub !== false) {
      assert.deepEqual((await accountLogs(page)).filter((entry) => entry.level === 'error'), [
        { level: 'error', message: row.line },
      ]);
    }
    // The page goes on: the watch still runs to its end.
    await page.clock.runFor(10000);
    assert.equal(
      console.filter((entry) => entry.type === 'info').at(-1).text,
      '[Zelvo account] account unchanged within 10000ms, stopped watching',
    );
  },
);

test('account in a child frame: nothing at all', async (env) => {
  const { page } = await openWebApp(env, '/u/0/?frame', { storage: { 'ps-0': session('user-zero') } });
  const child = page.frames().find((frame) => frame !== page.mainFrame());
  assert.ok(child, 'the page has its child frame');
  assert.equal(await child.evaluate(() => typeof window.__zelvoAccountIdentity), 'undefined');
  assert.deepEqual(await accountCalls(child), []);
  assert.deepEqual(await stubLogs(child), []);
  await page.clock.runFor(10000);
  assert.deepEqual(await stubLogs(child), []);
  // The top-level page reported once and watched.
  assert.deepEqual(await accountCalls(page), [setCall('user-zero')]);
  assert.equal((await accountLogs(page)).length, 2);
});

table(
  'account on a local page',
  [
    { name: 'the sign-in page on 127.0.0.1', host: '127.0.0.1' },
    { name: 'the sign-in page on localhost', host: 'localhost' },
  ],
  async (row, env) => {
    const { page } = await openPage(env, env.server.local('/login.html', row.host), { clock: true, inject: [SCRIPT] });
    assert.equal(await page.evaluate(() => location.hostname), row.host);
    assert.deepEqual(await accountCalls(page), [clearCall]);
    // A change that a running watch would report within its window.
    await page.clock.runFor(1000);
    await page.evaluate((value) => {
      localStorage.setItem('ps-1', value);
      history.pushState(null, '', '/u/1/');
    }, session('user-one'));
    await page.clock.runFor(20000);
    assert.deepEqual(await accountCalls(page), [clearCall]);
    assert.deepEqual(await accountLogs(page), [
      { level: 'info', message: '[Zelvo account] no account, from signal: none' },
    ]);
  },
);

// Applies one change inside the page, as the web application's own scripts would: local-storage entries
// first, then a single-page navigation.
function changePage(page, change) {
  return page.evaluate(({ storage, path }) => {
    for (const [key, value] of Object.entries(storage || {})) {
      localStorage.setItem(key, value);
    }
    if (path) {
      history.pushState(null, '', path);
    }
  }, change);
}

const UNCHANGED = '[Zelvo account] account unchanged within 10000ms, stopped watching';

table(
  'account watch',
  [
    {
      name: 'a switch from /u/0/ to /u/1/ is reported once; the switch back is not',
      path: '/u/0/',
      storage: { 'ps-0': session('user-zero'), 'ps-1': session('user-one') },
      changes: [
        { at: 1000, path: '/u/1/' },
        { at: 3000, path: '/u/0/' },
      ],
      calls: [setCall('user-zero'), setCall('user-one')],
      logs: [
        '[Zelvo account] resolved user-zero from path (slot 0)',
        '[Zelvo account] resolved user-one from path (slot 1) 1250ms after load',
      ],
    },
    {
      name: 'a change of llid to another signed-in slot',
      path: '/',
      storage: { llid: '0', 'ps-0': session('user-zero'), 'ps-1': session('user-one') },
      changes: [{ at: 500, storage: { llid: '1' } }],
      calls: [setCall('user-zero'), setCall('user-one')],
      logs: [
        '[Zelvo account] resolved user-zero from llid (slot 0)',
        '[Zelvo account] resolved user-one from llid (slot 1) 750ms after load',
      ],
    },
    {
      name: 'a page that had no account at load reports the first one that appears',
      path: '/',
      storage: {},
      changes: [{ at: 2000, storage: { 'ps-2': session('user-two') }, path: '/u/2/' }],
      calls: [clearCall, setCall('user-two')],
      logs: [
        '[Zelvo account] no account, from signal: none',
        '[Zelvo account] resolved user-two from path (slot 2) 2250ms after load',
      ],
    },
    {
      name: 'a change that names the same account, then a switch',
      path: '/u/0/',
      storage: { 'ps-0': session('user-zero'), 'ps-1': session('user-one') },
      changes: [
        { at: 500, path: '/u/0/chats/42' },
        { at: 1000, storage: { llid: '0' } },
        { at: 1500, path: '/u/1/chats' },
      ],
      calls: [setCall('user-zero'), setCall('user-one')],
      logs: [
        '[Zelvo account] resolved user-zero from path (slot 0)',
        '[Zelvo account] resolved user-one from path (slot 1) 1750ms after load',
      ],
    },
    {
      name: 'a switch to a slot without a session (a sign-out) is not reported',
      path: '/u/0/',
      storage: { 'ps-0': session('user-zero') },
      changes: [{ at: 500, path: '/u/3/' }],
      calls: [setCall('user-zero')],
      logs: ['[Zelvo account] resolved user-zero from path (slot 0)', UNCHANGED],
    },
    {
      name: 'a switch after the window is not reported',
      path: '/u/0/',
      storage: { 'ps-0': session('user-zero'), 'ps-1': session('user-one') },
      changes: [{ at: 10250, path: '/u/1/' }],
      calls: [setCall('user-zero')],
      logs: ['[Zelvo account] resolved user-zero from path (slot 0)', UNCHANGED],
    },
  ],
  async (row, env) => {
    const { page } = await openWebApp(env, row.path, { storage: row.storage });
    let now = 0;
    for (const { at, ...change } of row.changes) {
      await page.clock.runFor(at - now);
      now = at;
      await changePage(page, change);
    }
    await page.clock.runFor(20000);
    assert.deepEqual(await accountCalls(page), row.calls);
    assert.deepEqual(
      (await accountLogs(page)).map((entry) => entry.message),
      row.logs,
    );
  },
);

test('account watch without a change: one "unchanged" line, 10000 ms after the load', async (env) => {
  const { page } = await openWebApp(env, '/u/0/', { storage: { 'ps-0': session('user-zero') } });
  const messages = async () => (await accountLogs(page)).map((entry) => entry.message);
  await page.clock.runFor(9750);
  assert.deepEqual(await messages(), ['[Zelvo account] resolved user-zero from path (slot 0)']);
  await page.clock.runFor(250);
  assert.deepEqual(await messages(), ['[Zelvo account] resolved user-zero from path (slot 0)', UNCHANGED]);
  // The watch has stopped: a later switch is not seen and nothing more is logged.
  await changePage(page, { storage: { 'ps-1': session('user-one') }, path: '/u/1/' });
  await page.clock.runFor(20000);
  assert.deepEqual(await messages(), ['[Zelvo account] resolved user-zero from path (slot 0)', UNCHANGED]);
  assert.deepEqual(await accountCalls(page), [setCall('user-zero')]);
});
