// Quick ask in the real program on a display with two monitors: the hot key (Ctrl+L, the default) with the pointer
// on the right monitor shows the "Search" window 600×102 centred on that monitor, 20 px above its bottom edge, with
// the field focused; Escape puts it away; with the pointer on the left monitor the next press shows it there, at the
// same place relative to that monitor. A question typed there and sent with Enter loads the web application with a
// one-time code, which the page redeems for the question through window.ZelvoQuickAsk. The web application is a
// signed-in user's stand-in (web_app.py).
// Usage: node quick_ask_two_monitors.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {readFileSync} from 'node:fs';
import {join} from 'node:path';

import {journey} from './driver.mjs';

const SEARCH = /^Search$/;

journey(async (t) => {
  const home = t.home();
  const display = await t.twoMonitorDisplay();
  const requests = join(home.root, 'requests');
  const webApp = await t.webApp('web_app.py', requests);
  const program = await t.start({ display, webApp, home });
  // The web application in the shown main window: the hot key is registered before the window is shown.
  await program.window(/^Zelvo: Your Private AI Assistant$/);
  const main = await program.page(`${webApp}/`);
  await main.waitFor(() => document.readyState === 'complete');

  // The visible "Search" window reaches 600×102 at (x, y) with its field focused.
  let search;
  // The hot key is pressed with the pointer at (px, py). A synthetic press can be lost to the X server while the
  // keyboard map changes under a loaded machine; one that shows no window within PRESS_AGAIN_MS is pressed once
  // more, and said so, before the placement is judged.
  const PRESS_AGAIN_MS = 15000;
  const searchWindowAt = async (name, [px, py], x, y) => {
    const want = `600x102+${x}+${y}`;
    let seen = '';
    let focused = false;
    const press = () => display.xdotool('mousemove', String(px), String(py), 'key', 'ctrl+l');
    await press();
    let pressedAt = Date.now();
    let pressedAgain = false;
    await t
      .until(`quick ask (${name})`,
        async () => {
          const window = (await display.windows(SEARCH, { visible: true }))[0];
          if (!window) {
            if (!pressedAgain && Date.now() - pressedAt > PRESS_AGAIN_MS) {
              console.log(
                `quick ask (${name}): no Search window ${PRESS_AGAIN_MS} ms after the hot key; pressed again`);
              pressedAgain = true;
              await press();
              pressedAt = Date.now();
            }
            return false;
          }
          const geometry = await display.geometry(window);
          seen = `${geometry.width}x${geometry.height}+${geometry.x}+${geometry.y}`;
          if (seen !== want) {
            return false;
          }
          search ??= await program.page('zelvo://localhost/search.html');
          focused = await search.evaluate(
            () => document.hasFocus() && document.activeElement === document.getElementById('search'));
          return focused;
        })
      .catch((error) => {
        throw new Error(`quick ask (${name}): expected the Search window at ${want} with its field focused; saw ` +
          `'${seen || 'no window'}', focused ${focused} (${error.message})`);
      });
  };
  const searchHidden = (after) => t.until(`quick ask: the Search window is hidden after ${after}`,
    async () => (await display.windows(SEARCH, { visible: true })).length === 0);

  // Right monitor: x = 1280 + (1024 − 600) / 2, y = 100 + 768 − 102 − 20.
  await searchWindowAt('pointer on the right monitor', [1700, 400], 1492, 746);
  await display.xdotool('key', 'Escape');
  await searchHidden('Escape');

  // Left monitor, second use of the kept window: x = (1280 − 600) / 2, y = 800 − 102 − 20.
  await searchWindowAt('pointer on the left monitor', [300, 300], 340, 678);

  // Enter hands the question to the main web view: it loads the web application with a one-time code, which the
  // page redeems for the question through window.ZelvoQuickAsk.
  const question = 'What is two plus two?';
  await display.xdotool('type', '--delay', '10', question);
  await display.xdotool('key', 'Return');
  await searchHidden('asking');
  const [, nonce] = await t.until('quick ask: the web application loaded with a code', () => {
    const codes = [...readFileSync(requests, 'utf8').matchAll(/^127\.0\.0\.1:\d+\/\?quickask=([A-Za-z0-9_-]{22})$/gm)];
    return codes[codes.length - 1];
  });
  const asked = `${webApp}/?quickask=${nonce}`;
  await main.waitFor((asked) => location.href === asked && document.readyState === 'complete', { args: [asked] });
  t.equal('quick ask: what the web application redeemed',
    await main.settle((nonce) => window.ZelvoQuickAsk.take(nonce), nonce), { ok: question });

  if (!t.failed) {
    console.log('quick ask: shown on the monitor under the pointer (right, then left), 600×102 at the bottom ' +
      'centre, field focused; the question reached the web application');
  }
});
