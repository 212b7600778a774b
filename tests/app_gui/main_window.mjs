// The main window in the real program: found by its title, 1200×800 and centred on the 1280×800 screen, carrying
// the program's 256×256 icon, a screenshot kept; closing it (WM_DELETE_WINDOW, as the close button or Alt+F4 send
// it) hides it while the program runs on.
// Usage: node main_window.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>

import {readFile} from 'node:fs/promises';
import {join} from 'node:path';

import {journey} from './driver.mjs';

const TITLE = /^Zelvo: Your Private AI Assistant$/;

journey(async (t) => {
  const display = await t.display();
  // The web application of a signed-out user, which sends the program back to its sign-in page.
  const program = await t.start({ display, webApp: await t.webApp('signed_out_web_app.py') });
  const window = await program.window(TITLE);

  const { x, y, width, height } = await display.geometry(window);
  t.equal('main window: size', [width, height], [1200, 800]);
  t.equal('main window: centred', [x, y], [40, 0]);
  // The first icon's width and height, the first two numbers of the property.
  const icon =
    await display.run('xprop', '-id', window, '-len', '16', '-f', '_NET_WM_ICON', '32c', ' = $0, $1\n', '_NET_WM_ICON');
  t.equal('main window: a 256×256 icon', icon.trim(), '_NET_WM_ICON(CARDINAL) = 256, 256');
  // Its pixels (xprop counts 8 bytes an element here), ARGB one a number: the mark in colour, with clear corners, an
  // opaque violet square and its white stroke.
  const whole = await display.run(
    'xprop', '-id', window, '-len', String(8 * (2 + 256 * 256)), '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON');
  const argb = whole.slice(whole.indexOf('=') + 1).split(',').map(Number).slice(2);
  const channels = (value) => [value >>> 24, (value >>> 16) & 0xff, (value >>> 8) & 0xff, value & 0xff];
  const opaque = argb.map(channels).filter(([a]) => a === 255);
  t.equal('main window icon: every pixel', argb.length, 256 * 256);
  t.equal('main window icon: clear corners', [0, 255, 255 * 256, 256 * 256 - 1].map((at) => channels(argb[at])[0]),
    [0, 0, 0, 0]);
  t.check('main window icon: mostly the violet square',
    opaque.filter(([, r, g, b]) => b > g + 60 && r > g).length > 256 * 256 / 2);
  t.check('main window icon: the white stroke',
    opaque.filter(([, r, g, b]) => r === 255 && g === 255 && b === 255).length > 256 * 256 / 20);

  // The sign-in page, back after the signed-out web application's "/guest", drawn before the screenshot.
  await program.output(/session ended at \/guest, returning to sign-in/, { stream: 'both' });
  const signIn = await program.page('zelvo://localhost/login.html');
  await signIn.waitFor(() => document.readyState === 'complete' &&
      new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(() => drawn(true)))));
  const screenshot = await display.screenshot(window, join(t.out, 'main-window.png'));

  // Start maps none of the libraries that only a later action loads: GMime (and under it GPGME and libassuan) with
  // the first mail message, libarchive with an update's installation, OpenSSL's libssl with the mail bridge,
  // libnotify with the first notification or permission question, libsodium with the first secret read or written
  // (start's secure-storage check only asks the keyring). The tray's and the hot key's libraries come
  // with the tray and the hot key, after the main window is made.
  const mapped = async () => readFile(`/proc/${program.child.pid}/maps`, 'utf8');
  const maps = await mapped();
  const unused = ['libgmime-3.0', 'libgpgme', 'libassuan', 'libarchive', 'libssl', 'libnotify', 'libsodium'].filter(
    (library) => maps.includes(`/${library}.so`));
  t.equal('main window: start maps no library it does not use', unused, []);
  const used = ['libayatana-appindicator3', 'libdbusmenu-gtk3', 'libkeybinder-3.0'].filter(
    (library) => !maps.includes(`/${library}.so`));
  t.equal('main window: the tray and the hot key have loaded their libraries', used, []);

  // The first permission question loads libnotify and gets its answer: no notification server runs on this
  // display's session, so notifications are not permitted.
  const permission = await signIn.evaluate(() => window.ZelvoNotifications.getPermissionState());
  t.equal('notifications: the permission state without a notification server', permission, 'denied');
  t.check('notifications: libnotify loaded by the first question', (await mapped()).includes('/libnotify.so'));

  await display.close(window);
  await t.until('main window: hidden after the close request',
    async () => (await display.windows(TITLE, { visible: true })).length === 0);
  t.check('main window: the program runs on after the close request', program.running);
  t.check('main window: hidden, not destroyed', (await display.windows(TITLE)).length > 0);

  if (!t.failed) {
    console.log(`main window: ${width}×${height} at ${x},${y}, icon 256×256, hidden on close; ${screenshot}`);
  }
});
