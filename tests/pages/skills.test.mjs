// Skills bridge script on a page of the web application, with the account-identity bridge injected before it
// as in the main window: the account each call carries, the refusals without an account and after an account
// change, the files' base64 encoding, and where the object exists at all.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, table, test} from './harness.mjs';

const SCRIPTS = ['account-identity.js', 'skills.js'];
const SKILL_COMMANDS = ['skill_sync_bundle', 'skill_execute_script', 'skill_cache_retain'];
const session = (userId) => JSON.stringify({ UserID: userId, LocalID: 0 });
const SIGNED_IN = {
  'ps-0': session('user-a'),
  llid: '0'
};

function openWebApp(env, options = {}) {
  return openPage(env, env.server.webApp(options.path || '/u/0/chats'), { inject: SCRIPTS, ...options });
}

async function skillCalls(frame) {
  await settleMicrotasks(frame);
  return (await stubCalls(frame)).filter((call) => SKILL_COMMANDS.includes(call.cmd));
}

// Runs a member in the page; { ok, value } or { ok: false, error } with the rejection's message (an Error) or the
// rejection itself (the page interface rejects with the error text).
function callMember(page, member, arg) {
  return page.evaluate(async ({ member, arg }) => {
    try {
      return { ok: true, value: await window.ZelvoSkillRuntime[member](arg) };
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : error };
    }
  }, { member, arg });
}

test('skills: the object and its protocol version on the top frame of a page with the page interface', async (env) => {
  const { page } = await openWebApp(env, { storage: SIGNED_IN, path: '/u/0/chats?frame' });
  const shape = await page.evaluate(() => ({
    version: window.ZelvoSkillRuntime.protocolVersion,
    members: Object.keys(window.ZelvoSkillRuntime).sort(),
    frozen: Object.isFrozen(window.ZelvoSkillRuntime),
  }));
  assert.deepEqual(
    shape, { version: 1, members: ['executeScript', 'protocolVersion', 'retain', 'syncBundle'], frozen: true });
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await frame.waitForLoadState();
  assert.equal(await frame.evaluate(() => typeof window.ZelvoSkillRuntime), 'undefined', 'not in a nested frame');
});

test('skills: no object where the page interface is missing', async (env) => {
  const { page } = await openWebApp(env, { stub: false, storage: SIGNED_IN });
  assert.equal(await page.evaluate(() => typeof window.ZelvoSkillRuntime), 'undefined');
});

table(
  'skills: nobody signed in, nothing is sent',
  [
    { name: 'syncBundle', member: 'syncBundle', arg: { skillId: 's', revision: '1', files: [] } },
    { name: 'executeScript', member: 'executeScript', arg: { skillId: 's' } },
    { name: 'retain', member: 'retain', arg: { skills: [] } },
  ],
  async (row, env) => {
    const { page } = await openWebApp(env, { storage: {} });
    assert.deepEqual(await callMember(page, row.member, row.arg), {
      ok: false,
      error: 'Skill execution requires a signed-in account',
    });
    assert.deepEqual(await skillCalls(page), []);
  },
);

test('skills: each member sends its command with the account and hands back the result', async (env) => {
  const { page } = await openWebApp(env, {
    storage: SIGNED_IN,
    stub: { replies: { skill_execute_script: { resolve: { exit_code: 0, stdout: 'hi\n' } } } },
  });
  const synced = await page.evaluate(() => window.ZelvoSkillRuntime.syncBundle({
    skillId: 'skill-1',
    revision: 'r2',
    files: [
      { path: 'run.py', data: new TextEncoder().encode('print("hi")\n') },
      { path: 'empty.txt', data: new Uint8Array(0) },
      { path: 'bytes.bin', data: [0, 255, 128] },
    ],
    extra: { kept: true },
  }));
  assert.equal(synced, null);
  const request = { skillId: 'skill-1', revision: 'r2', skillPath: '', scriptPath: 'run.py', args: ['--x'] };
  assert.deepEqual(
    await callMember(page, 'executeScript', request), { ok: true, value: { exit_code: 0, stdout: 'hi\n' } });
  assert.deepEqual(
    await callMember(page, 'retain', { skills: [{ skillId: 'skill-1' }], more: 1 }), { ok: true, value: null });

  assert.deepEqual(await skillCalls(page), [
    {
      cmd: 'skill_sync_bundle',
      args: {
        skillId: 'skill-1',
        revision: 'r2',
        files: [
          { path: 'run.py', data: Buffer.from('print("hi")\n').toString('base64') },
          { path: 'empty.txt', data: '' },
          { path: 'bytes.bin', data: Buffer.from([0, 255, 128]).toString('base64') },
        ],
        extra: { kept: true },
        userId: 'user-a',
      },
    },
    { cmd: 'skill_execute_script', args: { request, userId: 'user-a' } },
    { cmd: 'skill_cache_retain', args: { skills: [{ skillId: 'skill-1' }], more: 1, userId: 'user-a' } },
  ]);
});

test('skills: files longer than one slice encode as in one piece', async (env) => {
  const { page } = await openWebApp(env, { storage: SIGNED_IN });
  const sizes = [8191, 8192, 8193, 3 * 8192 + 5];
  await page.evaluate((sizes) => Promise.all(sizes.map((size) => {
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i += 1) {
      data[i] = (i * 7919 + 13) % 256;
    }
    return window.ZelvoSkillRuntime.syncBundle({ skillId: `s${size}`, revision: '', files: [{ path: 'f', data }] });
  })),
    sizes);
  const sent = (await skillCalls(page)).map((call) => call.args.files[0].data);
  const expected = sizes.map((size) => {
    const data = Buffer.alloc(size);
    for (let i = 0; i < size; i += 1) {
      data[i] = (i * 7919 + 13) % 256;
    }
    return data.toString('base64');
  });
  assert.deepEqual(sent, expected);
});

test('skills: a command error reaches the page unchanged', async (env) => {
  const { page } = await openWebApp(env, {
    storage: SIGNED_IN,
    stub: { replies: { skill_execute_script: { reject: 'Skill revision changed; retry execution' } } },
  });
  assert.deepEqual(await callMember(page, 'executeScript', { skillId: 's' }), {
    ok: false,
    error: 'Skill revision changed; retry execution',
  });
});

table(
  'skills: an account change while the command runs discards its result',
  [
    {
      name: 'syncBundle',
      member: 'syncBundle',
      cmd: 'skill_sync_bundle',
      arg: { skillId: 's', revision: '', files: [] }
    },
    { name: 'executeScript', member: 'executeScript', cmd: 'skill_execute_script', arg: { skillId: 's' } },
    { name: 'retain', member: 'retain', cmd: 'skill_cache_retain', arg: { skills: [] } },
  ],
  async (row, env) => {
    const { page } = await openWebApp(env, { storage: SIGNED_IN, stub: { replies: { [row.cmd]: 'hold' } } });
    const pending = callMember(page, row.member, row.arg);
    await page.waitForFunction(() => window.__stub.pending.length === 1);
    await page.evaluate((userId) => {
      window.localStorage.setItem('ps-0', JSON.stringify({ UserID: userId, LocalID: 0 }));
      window.__stub.settle(0, true, { done: true });
    }, 'user-b');
    assert.deepEqual(await pending, { ok: false, error: 'Account changed' });
    const [call] = await skillCalls(page);
    assert.equal(call.args.userId, 'user-a', 'the call carried the account of its start');
  },
);
