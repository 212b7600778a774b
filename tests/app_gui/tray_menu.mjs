// The tray icon and the main window's menu bar in the real program. On a session bus of the journey's own, a small
// StatusNotifier watcher of ours (status_notifier_watcher.cpp) sees the tray icon register, reads its image and its
// menu over dbusmenu and clicks "About Zelvo" as a tray host does. The menu "Zelvo" sits above the main web view,
// which gets the area below it; its "Check for Updates" shows the update prompt. Screenshots of "About Zelvo" and of
// "Update available" are kept. Each update check sends its request from a child process (zelvo-fetch): the UI
// process maps neither libcurl nor the TLS libraries it brings, after the start-up check nor after the menu's.
// Ctrl+Q ends the program with exit code 0.
// Usage: node tray_menu.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>

import {existsSync, readFileSync} from 'node:fs';
import {dirname, join} from 'node:path';

import {journey} from './driver.mjs';

const TITLE = /^Zelvo: Your Private AI Assistant$/;

journey(async (t) => {
  const display = await t.display();
  const manifest = await t.webApp('update_manifest.py');
  const [bus] =
    await t.started('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { ready: /^(unix:\S+)$/});
  const home = t.home();
  const program = await t.start({
    display,
    home,
    bus,
    webApp: await t.webApp('signed_out_web_app.py'),
    env: { ZELVO_UPDATE_MANIFEST_URL: `${manifest}/desktop/linux/latest.json` },
  });
  const window = await program.window(TITLE);
  // The window comes up once the start-up update check is over. libcrypto and p11-kit, once mapped, would stay for
  // good (NODELETE).
  const httpLibraries =
    () => [...new Set(readFileSync(`/proc/${program.child.pid}/maps`, 'utf8')
                        .split('\n')
                        .map((line) => line.match(/\/(lib(?:curl|gnutls|crypto|p11-kit|nettle|ssh2)[^/\s]*)$/)?.[1])
                        .filter(Boolean))];
  t.equal('no HTTP library in the UI process after the start-up update check', httpLibraries(), []);
  await program.output(/session ended at \/guest, returning to sign-in/, { stream: 'both' });
  const signIn = await program.page('zelvo://localhost/login.html');
  await signIn.waitFor(() => document.readyState === 'complete');

  // The web view fills the window's width and the height below the menu bar.
  const geometry = await display.geometry(window);
  const viewport = await signIn.evaluate(() => [innerWidth, innerHeight]);
  const bar = geometry.height - viewport[1];
  t.equal('menu bar: the web view has the full width', viewport[0], geometry.width);
  t.check('menu bar: it takes a strip at the top', bar > 10 && bar < 80, `${bar} px`);

  // The tray icon as the desktop sees it: the black mark on a light desktop, written beside the program's runtime
  // files, and the five entries in the tray's order; a click on "About Zelvo" shows the About dialog.
  const [seen] = await t.started(join(dirname(t.program), 'zelvo-status-notifier-watcher'), ['--click', 'About Zelvo'],
    { ready: /^(\{.*\})$/, env: {...process.env, DBUS_SESSION_BUS_ADDRESS: bus } });
  const tray = JSON.parse(seen);
  t.equal('tray: its menu', tray.menu, ['Show App', 'Settings', 'Check for Updates', 'About Zelvo', 'Quit']);
  t.equal('tray: id and image', [tray.id, tray.icon], ['zelvo-tray', 'zelvo-tray-light']);
  t.check('tray: the image is a PNG in a private runtime folder',
    tray.icon_theme_path.startsWith(join(home.run, 'zelvo-tray-')) &&
      existsSync(join(tray.icon_theme_path, 'zelvo-tray-light.png')),
    tray.icon_theme_path);
  t.equal('tray: About Zelvo clicked', tray.clicked, 'About Zelvo');

  // Opens the menu "Zelvo" with a click on its title, then chooses its entry number `index` (1 = the first) by key:
  // the menu pops up while the click is handled, before the keys that follow it in the display's queue.
  const choose = (index) =>
    display.xdotool('windowfocus', '--sync', window, 'mousemove', '--sync', String(geometry.x + 20),
      String(geometry.y + Math.floor(bar / 2)), 'click', '1', 'key', ...Array(index).fill('Down'), 'Return');
  const dialog = async (title, file) => {
    const found = await program.window(title);
    const shot = await display.screenshot(found, join(t.out, file));
    await display.xdotool('windowfocus', '--sync', found, 'key', 'Escape');
    await t.until(`${title.source} closed`, async () => (await display.windows(title, { visible: true })).length === 0);
    return shot;
  };

  const about = await dialog(/^About Zelvo$/, 'about-zelvo.png');
  await choose(2);
  const update = await dialog(/^Update available$/, 'update-available.png');
  t.equal('no HTTP library in the UI process after the menu\'s update check', httpLibraries(), []);

  await display.xdotool('windowfocus', '--sync', window, 'key', 'ctrl+q');
  const { code, signal } = await program.exited;
  t.equal('Ctrl+Q: the program ends with exit code 0', [code, signal], [0, null]);

  if (!t.failed) {
    console.log(`tray: registered with its five entries; menu bar: ${bar} px above the web view; ${about}, ` +
      `${update}; Ctrl+Q exits 0`);
  }
});
