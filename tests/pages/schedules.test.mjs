// Schedules bridge script on a page of the web application: window.ZelvoSchedules in the top document only, the
// commands it sends, one event subscription however often the page connects, and the listeners of the work notice.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, stubLogs, table, test} from './harness.mjs';

const SCRIPT = 'schedules.js';

function openWebApp(env, path, options = {}) {
  return openPage(env, env.server.webApp(path), { inject: [SCRIPT], ...options });
}

async function commands(page) {
  await settleMicrotasks(page);
  return stubCalls(page);
}

test('schedules: published in the top document only, and only with the page interface', async (env) => {
  const { page } = await openWebApp(env, '/u/0/?frame');
  const child = page.frames().find((frame) => frame !== page.mainFrame());
  assert.ok(child, 'the page has its child frame');
  await child.waitForLoadState();
  assert.equal(await page.evaluate(() => typeof window.ZelvoSchedules), 'object');
  assert.equal(await child.evaluate(() => typeof window.ZelvoSchedules), 'undefined');
  assert.deepEqual(
    await page.evaluate(() => Object.keys(window.ZelvoSchedules)),
    [
      'connect', 'replaceSchedules', 'runNow', 'getPendingRuns', 'getUnsettledRuns', 'reportRunStatus',
      'onWorkAvailable'
    ],
  );

  const { page: bare } = await openWebApp(env, '/u/0/', { stub: false });
  assert.equal(await bare.evaluate(() => typeof window.ZelvoSchedules), 'undefined');
});

table('schedules: each method sends its command', [
  {
    name: 'runNow',
    call: () => window.ZelvoSchedules.runNow({ connectionId: 'c', scheduleId: 's' }),
    sent: { cmd: 'schedule_run_now', args: { connectionId: 'c', scheduleId: 's' } },
  },
  {
    name: 'getPendingRuns',
    call: () => window.ZelvoSchedules.getPendingRuns({ connectionId: 'c' }),
    sent: { cmd: 'schedule_pending', args: { connectionId: 'c' } },
  },
  {
    name: 'getUnsettledRuns',
    call: () => window.ZelvoSchedules.getUnsettledRuns({ connectionId: 'c' }),
    sent: { cmd: 'schedule_unsettled', args: { connectionId: 'c' } },
  },
  {
    name: 'reportRunStatus',
    call: () => window.ZelvoSchedules.reportRunStatus({ connectionId: 'c', runId: 'r', status: 'accepted' }),
    sent: { cmd: 'schedule_report_status', args: { connectionId: 'c', runId: 'r', status: 'accepted' } },
  },
  {
    name: 'replaceSchedules rewrites the keys the program reads and drops the others',
    call: () => window.ZelvoSchedules.replaceSchedules({
      connectionId: 'c',
      schedules: [{
        id: 'digest',
        timingRevision: 3,
        enabled: true,
        timing: { kind: 'daily', time: '07:00', timezone: 'Europe/Berlin', extra: 1 },
        missedRunPolicy: 'run_once',
        title: 'Morning digest',
        prompt: 'summarise',
      }],
    }),
    sent: {
      cmd: 'schedule_replace',
      args: {
        connectionId: 'c',
        schedules: [{
          id: 'digest',
          timing_revision: 3,
          enabled: true,
          timing: { kind: 'daily', time: '07:00', timezone: 'Europe/Berlin', extra: 1 },
          missed_run_policy: 'run_once',
        }],
      },
    },
  },
  {
    name: 'replaceSchedules passes an element that is no schedule on for the program to refuse',
    call: () => window.ZelvoSchedules.replaceSchedules({ connectionId: 'c', schedules: [null, 7] }),
    sent: { cmd: 'schedule_replace', args: { connectionId: 'c', schedules: [null, 7] } },
  },
], async (row, env) => {
  const { page } = await openWebApp(env, '/u/0/');
  await page.evaluate((source) => (0, eval)(`(${source})`)(), row.call.toString());
  assert.deepEqual(await commands(page), [row.sent]);
});

table('schedules: replaceSchedules without a list is refused and sends nothing',
  [
    { name: 'schedules missing', input: { connectionId: 'c' } },
    { name: 'schedules null', input: { connectionId: 'c', schedules: null } },
    { name: 'schedules an object', input: { connectionId: 'c', schedules: { id: 'digest' } } },
    { name: 'no input', input: undefined },
  ],
  async (row, env) => {
    const { page } = await openWebApp(env, '/u/0/');
    const outcome = await page.evaluate(async (input) => {
      try {
        await window.ZelvoSchedules.replaceSchedules(input);
        return 'resolved';
      } catch (error) {
        return `${error.name}: ${error.message}`;
      }
    }, row.input);
    assert.equal(
      outcome, 'TypeError: replaceSchedules needs schedules as an array; pass an empty array to remove every schedule');
    assert.deepEqual(await commands(page), []);
  });

test('schedules: replaceSchedules with an empty list still removes every schedule', async (env) => {
  const { page } = await openWebApp(env, '/u/0/');
  await page.evaluate(() => window.ZelvoSchedules.replaceSchedules({ connectionId: 'c', schedules: [] }));
  assert.deepEqual(await commands(page), [{ cmd: 'schedule_replace', args: { connectionId: 'c', schedules: [] } }]);
});

test('schedules: connect subscribes once, and each listener hears each notice once', async (env) => {
  const { page } = await openWebApp(env, '/u/0/', {
    stub: { replies: { schedule_connect: { resolve: { connectionId: 'c-1', protocolVersion: 1 } } } },
  });
  const result = await page.evaluate(async () => {
    window.heard = [];
    window.ZelvoSchedules.onWorkAvailable((notice) => window.heard.push(['first', notice]));
    const listening = window.__stub.listening('schedules:work_available');
    const first = await window.ZelvoSchedules.connect({ accountId: 'a', protocolVersion: 1 });
    await window.ZelvoSchedules.connect({ accountId: 'a', protocolVersion: 1 });
    const stop = window.ZelvoSchedules.onWorkAvailable((notice) => window.heard.push(['second', notice]));
    window.__stub.emit('schedules:work_available', { connectionId: 'c-1', extra: true });
    window.__stub.emit('schedules:work_available', { other: 'c-1' });
    window.__stub.emit('schedules:work_available', { connectionId: 7 });
    window.__stub.emit('schedules:work_available', null);
    stop();
    window.__stub.emit('schedules:work_available', { connectionId: 'c-2' });
    return { listening, first, after: window.__stub.listening('schedules:work_available'), heard: window.heard };
  });
  assert.equal(result.listening, 0, 'a listener alone does not subscribe');
  assert.deepEqual(result.first, { connectionId: 'c-1', protocolVersion: 1 });
  assert.equal(result.after, 1, 'one subscription for two connects');
  assert.deepEqual(result.heard, [
    ['first', { connectionId: 'c-1' }],
    ['second', { connectionId: 'c-1' }],
    ['first', { connectionId: 'c-2' }],
  ]);
  assert.deepEqual(await commands(page), [
    { cmd: 'schedule_connect', args: { accountId: 'a', protocolVersion: 1 } },
    { cmd: 'schedule_connect', args: { accountId: 'a', protocolVersion: 1 } },
  ]);
});

test('schedules: a listener that throws is reported and the others still run', async (env) => {
  const { page, console } = await openWebApp(env, '/u/0/');
  const heard = await page.evaluate(async () => {
    const heard = [];
    window.ZelvoSchedules.onWorkAvailable(() => {
      throw new TypeError('listener broke');
    });
    window.ZelvoSchedules.onWorkAvailable((notice) => heard.push(notice.connectionId));
    await window.ZelvoSchedules.connect({ accountId: 'a', protocolVersion: 1 });
    window.__stub.emit('schedules:work_available', { connectionId: 'c-1' });
    return heard;
  });
  assert.deepEqual(heard, ['c-1']);
  const line = '[ZelvoSchedules] work listener failed TypeError: listener broke';
  assert.deepEqual(await stubLogs(page), [{ level: 'warn', message: line }]);
  assert.ok(console.some((entry) => entry.type === 'warning' && entry.text === line), JSON.stringify(console));
});

test('schedules: a failed subscription fails connect without calling it, and the next connect tries again',
  async (env) => {
    const { page } = await openWebApp(env, '/u/0/', { stub: { refusedListens: 1 } });
    const outcome = await page.evaluate(async () => {
      let first;
      try {
        await window.ZelvoSchedules.connect({ accountId: 'a', protocolVersion: 1 });
        first = 'resolved';
      } catch (error) {
        first = String(error);
      }
      await window.ZelvoSchedules.connect({ accountId: 'a', protocolVersion: 1 });
      return { first, listening: window.__stub.listening('schedules:work_available') };
    });
    assert.equal(outcome.first, 'listening refused');
    assert.equal(outcome.listening, 1);
    assert.deepEqual(await commands(page), [{ cmd: 'schedule_connect', args: { accountId: 'a', protocolVersion: 1 } }]);
  });
