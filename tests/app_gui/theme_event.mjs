// The sign-in page in the real program follows the "web-theme:changed" event: the page shows the system's light
// theme; then a theme marker appears in the main web view's document, as the hosted web application shows one,
// the program's theme-reporter bridge script reports it ("report_web_theme"), the program emits
// "web-theme:changed", and the sign-in page (listening through "core.event.listen") turns dark, then light again
// for the next marker. Only the marker is the journey's doing; the rest is the program's. A screenshot of the dark
// page is kept in the output folder.
// Usage: node theme_event.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>

import {join} from 'node:path';

import {journey, pixel} from './driver.mjs';

const DARK_BACKGROUND = 'srgb(21,19,27)';

journey(async (t) => {
  const display = await t.display();
  // The web application of a signed-out user, which sends the program back to its sign-in page.
  const program = await t.start({ display, webApp: await t.webApp('signed_out_web_app.py') });
  await program.output(/\[Zelvo account\] no account, from signal: none/);
  const page = await program.page('zelvo://localhost/login.html');

  const theme = (expected) =>
    page.waitFor((name) => document.documentElement.getAttribute('data-theme') === name, { args: [expected] })
      .catch(async (error) => {
        const seen = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
        throw new Error(`sign-in page: expected the ${expected} theme, saw ${seen} (${error.message})`);
      });
  // Replaces the theme marker of the document, as the web application does when its theme changes.
  const showMarker = (name) => page.evaluate((name) => {
    document.querySelectorAll('#zelvo-dark-theme, #zelvo-light-theme').forEach((e) => e.remove());
    const marker = document.createElement('div');
    marker.id = `zelvo-${name}-theme`;
    marker.hidden = true;
    document.body.appendChild(marker);
  }, name);

  await theme('light');
  await showMarker('dark');
  await theme('dark');
  // The page is drawn with the dark theme's background.
  const file = join(t.out, 'login-dark-by-event.png');
  const window = await program.window(/^Zelvo: Your Private AI Assistant$/);
  let seen = '';
  await t
    .until('sign-in page: the dark background',
      async () => {
        seen = await pixel(await display.screenshot(window, file), 40, 40);
        return seen === DARK_BACKGROUND;
      })
    .catch((error) => t.fail(`${error.message}; saw '${seen}'`));
  await showMarker('light');
  await theme('light');

  await program.stop();
  t.check("the theme reporter's call failed", !program.stdout.includes('report_web_theme failed'));
  if (!t.failed) {
    console.log(`sign-in page: followed web-theme:changed to dark and back; screenshot ${file}`);
  }
});
