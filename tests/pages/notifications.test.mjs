// Notifications bridge script on a page of the web application: window.ZelvoNotifications in the top document only,
// the commands its methods send, and show() always naming the account the page is signed in with.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, table, test} from './harness.mjs';

const SCRIPT = 'notifications.js';

function openWebApp(env, path, options = {}) {
  return openPage(env, env.server.webApp(path), { inject: [SCRIPT], ...options });
}

test('notifications: published in the top document only, and only with the page interface', async (env) => {
  const { page } = await openWebApp(env, '/u/0/?frame');
  const child = page.frames().find((frame) => frame !== page.mainFrame());
  assert.ok(child, 'the page has its child frame');
  await child.waitForLoadState();
  assert.deepEqual(
    await page.evaluate(() => Object.keys(window.ZelvoNotifications)),
    ['getPermissionState', 'isPermissionGranted', 'requestPermission', 'openSettings', 'show'],
  );
  assert.equal(await child.evaluate(() => typeof window.ZelvoNotifications), 'undefined');

  const { page: bare } = await openWebApp(env, '/u/0/', { stub: false });
  assert.equal(await bare.evaluate(() => typeof window.ZelvoNotifications), 'undefined');
});

table('notifications: each method sends its command',
  [
    {
      name: 'getPermissionState',
      call: () => window.ZelvoNotifications.getPermissionState(),
      sent: { cmd: 'desktop_notification_permission_state', args: {} },
    },
    {
      name: 'isPermissionGranted',
      call: () => window.ZelvoNotifications.isPermissionGranted(),
      sent: { cmd: 'desktop_notification_permission', args: { request: false } },
    },
    {
      name: 'requestPermission',
      call: () => window.ZelvoNotifications.requestPermission(),
      sent: { cmd: 'desktop_notification_permission', args: { request: true } },
    },
    {
      name: 'openSettings',
      call: () => window.ZelvoNotifications.openSettings(),
      sent: { cmd: 'desktop_notification_open_settings', args: {} },
    },
    {
      name: 'show with the signed-in account over the caller\'s userId',
      call: () => {
        window.__zelvoAccountIdentity = { resolve: () => ({ userId: 'acct-1' }) };
        return window.ZelvoNotifications.show({ title: 'Done', body: 'Ready', userId: 'someone-else' });
      },
      sent: { cmd: 'desktop_notification_show', args: { title: 'Done', body: 'Ready', userId: 'acct-1' } },
    },
  ],
  async (row, env) => {
    const { page } = await openWebApp(env, '/u/0/');
    await page.evaluate((source) => (0, eval)(`(${source})`)(), row.call.toString());
    await settleMicrotasks(page);
    assert.deepEqual(await stubCalls(page), [row.sent]);
  });

table('notifications: show without a signed-in account rejects and sends nothing',
  [
    {
      name: 'no identity bridge',
      identity: () => {
        delete window.__zelvoAccountIdentity;
      }
    },
    {
      name: 'nothing resolved',
      identity: () => {
        window.__zelvoAccountIdentity = { resolve: () => null };
      }
    },
    {
      name: 'no user id',
      identity: () => {
        window.__zelvoAccountIdentity = { resolve: () => ({ userId: '' }) };
      }
    },
  ],
  async (row, env) => {
    const { page } = await openWebApp(env, '/u/0/');
    await page.evaluate((source) => (0, eval)(`(${source})`)(), row.identity.toString());
    const message =
      await page.evaluate(() => window.ZelvoNotifications.show({ title: 't', body: 'b', userId: 'acct-1' })
                                  .then(() => 'resolved', (e) => e.message));
    assert.equal(message, 'No account is signed in');
    await settleMicrotasks(page);
    assert.deepEqual(await stubCalls(page), []);
  });
