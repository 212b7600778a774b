// Settings hot-key bridge script in a page of the web application: Ctrl+, opens the settings overlay, other
// chords do nothing, and the page's own handlers never see the chord.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, stubLogs, table, test} from './harness.mjs';

const SCRIPT = 'settings-hotkey.js';

// A page whose own key handler records what reaches it.
async function openWebApp(env, stub) {
  const opened = await openPage(env, env.server.webApp('/u/0/'), { inject: [SCRIPT], stub });
  await opened.page.evaluate(() => {
    window.__seen = [];
    document.addEventListener(
      'keydown', (event) => window.__seen.push(event.key + (event.defaultPrevented ? '!' : '')));
  });
  return opened;
}

table('settings hot key',
  [
    { name: 'Ctrl+, opens the overlay', keys: 'Control+Comma', opens: true },
    { name: 'Ctrl+Shift+, is not ours', keys: 'Control+Shift+Comma', opens: false },
    { name: 'Ctrl+Alt+, is not ours', keys: 'Control+Alt+Comma', opens: false },
    { name: 'a plain comma is typing', keys: 'Comma', opens: false },
    { name: 'Meta+, is not the chord off macOS', keys: 'Meta+Comma', opens: false },
    { name: 'Ctrl+Meta+, is not ours', keys: 'Control+Meta+Comma', opens: false },
  ],
  async (row, env) => {
    const { page } = await openWebApp(env);
    await page.keyboard.press(row.keys);
    await settleMicrotasks(page);
    const calls = await stubCalls(page);
    if (row.opens) {
      assert.deepEqual(calls, [{ cmd: 'open_settings_window', args: { source: 'hotkey' } }]);
      // Prevented in the capture phase, before the page's handler ran.
      assert.deepEqual((await page.evaluate(() => window.__seen)).filter((key) => key.startsWith(',')), [',!']);
    } else {
      assert.deepEqual(calls, []);
    }
  });

test('settings hot key: a refused call is logged', async (env) => {
  const { page } = await openWebApp(env, { replies: { open_settings_window: { reject: 'Main window not found' } } });
  await page.keyboard.press('Control+Comma');
  await settleMicrotasks(page);
  await settleMicrotasks(page);
  const logs = await stubLogs(page);
  assert.equal(logs.length, 1);
  assert.equal(logs[0].level, 'error');
  assert.match(logs[0].message, /^open_settings_window failed Main window not found/);
});
