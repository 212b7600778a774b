// Quick-ask bridge script: window.ZelvoQuickAsk.take(nonce) in the top frame only, resolving to the question or
// null.

import assert from 'node:assert/strict';
import {openPage, stubCalls, test} from './harness.mjs';

const SCRIPT = 'quick-ask.js';

test('quick ask: take redeems the nonce and resolves to the question', async (env) => {
  const { page } = await openPage(env, env.server.webApp('/u/0/'), {
    inject: [SCRIPT],
    stub: { replies: { take_quick_ask: { resolve: 'weather in Oslo' } } },
  });
  assert.equal(await page.evaluate(() => window.ZelvoQuickAsk.take('abc')), 'weather in Oslo');
  assert.deepEqual(await stubCalls(page), [{ cmd: 'take_quick_ask', args: { nonce: 'abc' } }]);
  assert.equal(await page.evaluate(() => Object.isFrozen(window.ZelvoQuickAsk)), true);
});

test('quick ask: a stale nonce resolves to null and a refusal rejects', async (env) => {
  const { page } = await openPage(env, env.server.webApp('/u/0/'), { inject: [SCRIPT] });
  assert.equal(await page.evaluate(() => window.ZelvoQuickAsk.take('old')), null);
  const refused = await openPage(env, env.server.webApp('/u/0/'), {
    inject: [SCRIPT],
    stub: { replies: { take_quick_ask: { reject: 'Quick ask is only available to the main window' } } },
  });
  assert.equal(
    await refused.page.evaluate(() => window.ZelvoQuickAsk.take('x').then(() => 'resolved', (error) => String(error))),
    'Quick ask is only available to the main window');
});

test('quick ask: absent in a frame and without the page interface', async (env) => {
  const { page } = await openPage(env, env.server.webApp('/u/0/?frame'), { inject: [SCRIPT] });
  const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
  await frame.waitForLoadState();
  assert.equal(await page.evaluate(() => typeof window.ZelvoQuickAsk), 'object');
  assert.equal(await frame.evaluate(() => typeof window.ZelvoQuickAsk), 'undefined');
  const bare = await openPage(env, env.server.webApp('/u/0/'), { inject: [SCRIPT], stub: false });
  assert.equal(await bare.page.evaluate(() => typeof window.ZelvoQuickAsk), 'undefined');
});
