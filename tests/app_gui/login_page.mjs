// The sign-in page in the real program, light and dark: the program starts on its own data folders, the page's
// scripts run (the account-identity bridge reports no account), and the window shows the page background of the
// theme. Screenshots are kept in the output folder.
// Usage: node login_page.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>

import {join} from 'node:path';

import {journey, pixel} from './driver.mjs';

const THEMES = [
  { name: 'light', background: 'srgb(250,250,252)', env: {} },
  { name: 'dark', background: 'srgb(21,19,27)', env: { GTK_THEME: 'Adwaita:dark' } },
];

journey(async (t) => {
  const display = await t.display();
  // The web application of a signed-out user, which sends the program back to its sign-in page.
  const webApp = await t.webApp('signed_out_web_app.py');
  for (const theme of THEMES) {
    const program = await t.start({ display, webApp, env: theme.env });
    const file = join(t.out, `login-${theme.name}.png`);
    let seen = '';
    try {
      await program.output(/\[Zelvo account\] no account, from signal: none/);
      const window = await program.window(/^Zelvo: Your Private AI Assistant$/);
      await t.until(`sign-in page (${theme.name}): the ${theme.background} background`, async () => {
        seen = await pixel(await display.screenshot(window, file), 40, 40);
        return seen === theme.background;
      });
      console.log(`sign-in page (${theme.name}): background ${seen}, screenshot ${file}`);
    } catch (error) {
      t.fail(`sign-in page (${theme.name}): expected background ${theme.background}, saw '${seen}' (${error.message})`);
    }
    await program.stop();
  }
});
