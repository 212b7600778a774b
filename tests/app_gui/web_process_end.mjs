// The one web process of the real program's pages, and its end: once quick ask is prepared, the main window's web
// application and the quick-ask page run in the same web process. When that process is killed, both views reload
// their pages (each in a new process), their pages call commands again, and the hot key shows quick ask with its
// field focused.
// Usage: node web_process_end.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {journey} from './driver.mjs';
import {startWithQuickAskPrepared} from './quick_ask_prepared.mjs';

const SEARCH = /^Search$/;

journey(async (t) => {
  const { display, webApp, program, main, search } = await startWithQuickAskPrepared(t);
  const before = await program.webProcesses();
  t.equal('one web process serves the main view and quick ask', before.length, 1);

  // Each document is marked, so that a reloaded page tells itself apart.
  const mark = () => {
    window.__beforeTheEnd = true;
    return true;
  };
  await main.evaluate(mark);
  await search.evaluate(mark);
  process.kill(before[0], 'SIGKILL');

  for (const label of ['zelvo-window', 'search']) {
    await program.output(new RegExp(`the web process of the web view ${label} crashed`), { stream: 'both' });
    await program.output(new RegExp(`the web view ${label} reloads its page`), { stream: 'both' });
  }
  // The inspector says nothing more on a connection whose page lost its process: each view is connected anew.
  main.close();
  search.close();
  const mainAgain = await program.page(`${webApp}/`);
  const searchAgain = await program.page('zelvo://localhost/search.html');
  // A command answered through the page interface (the theme the web application reported: none yet): the new
  // process carries the extension, and the view its scripts.
  const calls = () => !window.__beforeTheEnd && document.readyState === 'complete' &&
    window.__ZELVO__.invoke('get_web_theme', {}).then((theme) => theme === null);
  t.check('the main view reloaded the web application, its page calling commands', await mainAgain.waitFor(calls));
  t.equal(
    'the main view still has its scripts', await mainAgain.evaluate(() => typeof window.zelvoDesktopVersion), 'string');
  t.check('the quick-ask view reloaded its page, calling commands', await searchAgain.waitFor(calls));
  const after = await program.webProcesses();
  t.check('the pages are in new web processes', after.length > 0 && !after.includes(before[0]), `${after}`);

  // The hot key shows the reloaded quick ask with its field focused. A synthetic press can be lost while the keyboard
  // map changes under a loaded machine: one that shows no window within 15 s is pressed once more.
  const press = () => display.xdotool('key', 'ctrl+l');
  await press();
  const pressedAt = Date.now();
  let pressedAgain = false;
  await t.until('the Search window after the hot key', async () => {
    if ((await display.windows(SEARCH, { visible: true })).length > 0) {
      return true;
    }
    if (!pressedAgain && Date.now() - pressedAt > 15000) {
      console.log('no Search window 15 s after the hot key; pressed again');
      pressedAgain = true;
      await press();
    }
    return false;
  });
  await t.until('the quick-ask field has the focus',
    () =>
      searchAgain.evaluate(() => document.hasFocus() && document.activeElement === document.getElementById('search')));
  t.check('the program runs on', program.running);
});
