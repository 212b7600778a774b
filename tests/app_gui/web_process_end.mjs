// The one web process of the real program's pages, and its end: once quick ask is prepared, the main window's web
// application and the quick-ask page run in the same web process. When that process is killed, both views reload
// their pages (each in a new process) and their pages call commands again. When those new processes are killed too,
// within the ten seconds' pause after the reload, neither view reloads at once: the hot key shows quick ask, which
// reloads its page as it is shown, its field focused; the main view reloads once the pause has passed. Neither is
// left without a page.
// Usage: node web_process_end.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {journey} from './driver.mjs';
import {startWithQuickAskPrepared} from './quick_ask_prepared.mjs';

const SEARCH = /^Search$/;
const SEARCH_PAGE = 'zelvo://localhost/search.html';

journey(async (t) => {
  const { display, webApp, program, main, search } = await startWithQuickAskPrepared(t);
  const before = await program.webProcesses();
  t.equal('one web process serves the main view and quick ask', before.length, 1);

  // Each document is marked, so that a reloaded page tells itself apart.
  const mark = () => {
    window.__beforeTheEnd = true;
    return true;
  };
  // A command answered through the page interface (the theme the web application reported: none yet): the new
  // process carries the extension, and the view its scripts.
  const calls = () => !window.__beforeTheEnd && document.readyState === 'complete' &&
    window.__ZELVO__.invoke('get_web_theme', {}).then((theme) => theme === null);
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
  const searchAgain = await program.page(SEARCH_PAGE);
  t.check('the main view reloaded the web application, its page calling commands', await mainAgain.waitFor(calls));
  t.equal(
    'the main view still has its scripts', await mainAgain.evaluate(() => typeof window.zelvoDesktopVersion), 'string');
  t.check('the quick-ask view reloaded its page, calling commands', await searchAgain.waitFor(calls));
  const after = await program.webProcesses();
  t.check('the pages are in new web processes', after.length > 0 && !after.includes(before[0]), `${after}`);

  // The new processes end too, within the pause after the reload: each view waits.
  await mainAgain.evaluate(mark);
  await searchAgain.evaluate(mark);
  for (const pid of after) {
    process.kill(pid, 'SIGKILL');
  }
  for (const label of ['zelvo-window', 'search']) {
    await program.output(
      new RegExp(`the web view ${label} lost its web process again within 10 s of reloading`), { stream: 'both' });
  }
  mainAgain.close();
  searchAgain.close();
  // A view's reload lines so far; the second is its reload after the second end.
  const reloads = (label) => `${program.stdout}\n${program.stderr}`.split('\n').filter(
    (line) => line.includes(`the web view ${label} reloads its page`));
  const reloadedAgain = (label) => t.until(`the web view ${label} reloading again`, () => reloads(label)[1]);

  // The hot key shows quick ask, which reloads at its show, with its field focused. A synthetic press can be lost
  // while the keyboard map changes under a loaded machine: one that shows no window within 15 s is pressed once more.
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
  // (A press pressed again may come after the pause: then the pause's end may have come first.)
  const shownReload = await reloadedAgain('search');
  t.check('quick ask reloaded as it was shown', pressedAgain || shownReload.endsWith('reloads its page as it is shown'),
    shownReload);
  const searchShown = await program.page(SEARCH_PAGE);
  t.check('the shown quick-ask view reloaded its page, calling commands', await searchShown.waitFor(calls));
  await t.until('the quick-ask field has the focus',
    () =>
      searchShown.evaluate(() => document.hasFocus() && document.activeElement === document.getElementById('search')));

  // The main view, shown all along, reloads once the pause has passed.
  t.check('the main view reloaded once the pause had passed',
    (await reloadedAgain('zelvo-window')).endsWith('reloads its page now that the pause has passed'));
  const mainLater = await program.page(`${webApp}/`);
  t.check('the main view reloaded the web application after the pause, its page calling commands',
    await mainLater.waitFor(calls));
  t.check('the program runs on', program.running);
});
