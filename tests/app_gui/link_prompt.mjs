// Links of the web application in the real program: the version global is in the top frame and absent in a frame;
// a frame of another origin loads (frames are not governed); a click on a link to another site brings up "Open link
// in your browser?", and "Open" (Enter) hands the exact URL to the user's default browser, here a fake one
// registered as the http handler in the test's own XDG folders.
// Usage: node link_prompt.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>

import {chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {journey} from './driver.mjs';

const LINK = 'http://outside.test/a/b?q=1&r=%C3%A9';
const ATTEMPTS = 3;

journey(async (t) => {
  const home = t.home();
  const opened = join(home.root, 'opened');
  const browser = join(home.bin, 'fake-browser');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${opened}'\n`);
  chmodSync(browser, 0o755);
  mkdirSync(join(home.data, 'applications'));
  writeFileSync(join(home.data, 'applications', 'fake-browser.desktop'), `[Desktop Entry]
Type=Application
Name=Fake browser
Exec=${browser} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
`);
  writeFileSync(join(home.config, 'mimeapps.list'),
    '[Default Applications]\n' +
      'x-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n');

  const requests = join(home.root, 'requests');
  const display = await t.display();
  const webApp = await t.webApp('web_app.py', requests);
  const program = await t.start({ display, webApp, home });
  const page = await program.page(`${webApp}/`);
  // The web application with its frames.
  await page.waitFor(
    () => document.readyState === 'complete' && !!document.getElementById('inner').contentDocument.body);

  t.equal('links: the version global in the top frame', await page.evaluate(() => typeof window.zelvoDesktopVersion),
    'string');
  t.equal('links: no version global in a frame',
    await page.evaluate(() => typeof document.getElementById('inner').contentWindow.zelvoDesktopVersion), 'undefined');
  const requested = () => readFileSync(requests, 'utf8');
  t.check("links: the other origin's frame was loaded", /^localhost:.*\/frame$/m.test(requested()));
  t.equal(
    'links: the main web view stays on the web application', await page.evaluate(() => location.href), `${webApp}/`);

  // A click on the link, tried again while the page has not seen one (a click can come before the window takes
  // input), as a user would click again.
  const mainWindow = await program.window(/^Zelvo: Your Private AI Assistant$/);
  await page.evaluate(() => {
    window.clicks = 0;
    document.getElementById('out').addEventListener('click', () => (window.clicks += 1));
  });
  for (let attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    await display.xdotool('mousemove', '--window', mainWindow, '200', '100', 'click', '1');
    if (await page.waitFor(() => window.clicks > 0, { timeout: 5000 }).catch(() => false)) {
      break;
    }
  }
  const prompt = /^Open link in your browser\?$/;
  const dialog = await t.until(
    'links: the link prompt after the click', async () => (await display.windows(prompt, { visible: true }))[0]);
  const screenshot = await display.screenshot(dialog, join(t.out, 'link-prompt.png'));

  // "Open" is the prompt's default answer: Enter, pressed again while the prompt is still up and the browser got
  // nothing.
  const handed = () => (existsSync(opened) ? readFileSync(opened, 'utf8') : '');
  for (let attempt = 1; !handed() && attempt <= ATTEMPTS; ++attempt) {
    const shown = (await display.windows(prompt, { visible: true }))[0];
    if (shown) {
      await display.xdotool('windowfocus', '--sync', shown, 'key', 'Return').catch(() => undefined);
    }
    await t.until('the browser', handed, { timeout: 10000 }).catch(() => undefined);
  }
  t.equal('links: what the browser received', handed(), `${LINK}\n`);
  t.check('links: the outside link reached a server', !requested().includes('outside.test'));

  if (!t.failed) {
    console.log(`links: prompt shown, browser got ${LINK}; frames not governed; ${screenshot}`);
  }
});
