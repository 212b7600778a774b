// Quick ask's first show in the real program: the "Search" window, prepared hidden once the web application has
// loaded, paints its page off screen; the first hot-key press then shows the frame the window already holds, without
// waiting for the page's web process to paint a new one. That web process (the main view's too) is stopped
// (SIGSTOP) across the press: the pill must still come on screen. Once the process goes on, the field has the focus.
// Usage: node quick_ask_first_show.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {join} from 'node:path';

import {journey, pixel} from './driver.mjs';
import {startWithQuickAskPrepared} from './quick_ask_prepared.mjs';

const SEARCH = /^Search$/;

// The pill's white face and the logo's colour, in window coordinates (the body's 15 px padding, then the pill).
const FACE = [300, 25];
const LOGO = [52, 51];

journey(async (t) => {
  const { home, display, program, search } = await startWithQuickAskPrepared(t);

  // The page has revealed its pill and painted it: its fade-in is over and two more frames have gone by.
  await search.waitFor(
    () => document.getElementById('pill').classList.contains('appearing') && document.getAnimations().length === 0);
  await search.evaluate(
    () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true)))));

  // The quick-ask page runs in the main view's web process, the program's only one.
  const webProcesses = await program.webProcesses();
  t.equal('one web process', webProcesses.length, 1);
  const webProcess = webProcesses[0];
  process.kill(webProcess, 'SIGSTOP');
  try {
    const press = () => display.xdotool('key', 'ctrl+l');
    await press();
    let pressedAt = Date.now();
    let pressedAgain = false;
    const shot = join(home.root, 'search.png');
    let seen = '';
    await t
      .until('the pill on screen while the web process is stopped',
        async () => {
          const window = (await display.windows(SEARCH, { visible: true }))[0];
          if (!window) {
            // A synthetic press can be lost while the keyboard map changes under a loaded machine.
            if (!pressedAgain && Date.now() - pressedAt > 15000) {
              console.log('no Search window 15 s after the hot key; pressed again');
              pressedAgain = true;
              await press();
              pressedAt = Date.now();
            }
            return false;
          }
          await display.screenshot(window, shot);
          seen = `face ${await pixel(shot, ...FACE)}, logo ${await pixel(shot, ...LOGO)}`;
          return /^face (srgb\(255,255,255\)|gray\(255\)|white),/.test(seen) &&
            !/logo (srgb\(0,0,0\)|gray\(0\)|black)$/.test(seen);
        },
        { timeout: 20000 })
      .catch((error) => {
        throw new Error(`the first show did not draw the pill painted off screen; saw ${seen || 'no window'} ` +
          `(${error.message})`);
      });
  } finally {
    process.kill(webProcess, 'SIGCONT');
  }
  await t.until('the quick-ask field has the focus once its web process goes on',
    () => search.evaluate(() => document.hasFocus() && document.activeElement === document.getElementById('search')));
});
