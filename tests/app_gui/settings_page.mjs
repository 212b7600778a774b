// The settings page in the real program, as a new user meets it, light and dark: the user signs in (the journey's
// web application, with a keyring of the journey's own), Ctrl+, in the web application opens the overlay on the
// settings page, whose scripts run under the local pages' policy and read the program's own settings and connectors;
// both tabs are shown, and a screenshot of each is kept in the output folder (the page background of the theme is
// checked in the picture).
// Usage: node settings_page.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>

import {join} from 'node:path';

import {journey, pixel} from './driver.mjs';

const ACCOUNT = 'settings-user-1';
const THEMES = [
  { name: 'light', background: 'srgb(250,250,252)', highlight: 'srgb(223,215,255)', env: {} },
  { name: 'dark', background: 'srgb(21,19,27)', highlight: 'srgb(74,60,125)', env: { GTK_THEME: 'Adwaita:dark' } },
];

journey(async (t) => {
  const display = await t.display();
  for (const theme of THEMES) {
    const home = t.home();
    const webApp = await t.webApp('journey_web_app.py', ACCOUNT);
    const program = await t.start({ display, webApp, home, bus: await t.keyring(), env: theme.env });
    try {
      const window = await program.window(/^Zelvo: Your Private AI Assistant$/);
      const main = await program.page((url) => url.startsWith(`${webApp}/`));
      await main.waitFor(() => location.pathname === '/u/0/' && document.readyState === 'complete' &&
          window.__ZELVO__.invoke('is_account_signed_in', {}).then((signedIn) => signedIn === true));
      await display.xdotool('windowfocus', '--sync', window, 'key', 'ctrl+comma');
      const page = await program.page('zelvo://localhost/settings.html');
      // Start-up is over once the connector list holds its cards (or, signed out, once the note is shown).
      const ready = await page.waitFor(() => {
        const cards = document.querySelectorAll('.connector-card').length;
        const note = document.getElementById('signed-out-note');
        return (cards > 0 || (note && !note.classList.contains('hidden'))) && {
          title: document.title,
          theme: document.documentElement.dataset.theme,
          current: document.getElementById('shortcut-current').textContent,
          signedIn: !document.querySelector('.nav-item[data-tab="connectors"]').disabled,
          cards: [...document.querySelectorAll('.connector-card')].map((card) => card.dataset.connectorId),
        };
      });
      t.equal(`settings page (${theme.name}): title`, ready.title, 'Zelvo Settings');
      t.equal(`settings page (${theme.name}): theme`, ready.theme, theme.name);
      // Nothing is connected yet, so the cards come in category sections: "This device" (the two local
      // connectors) first; the mail and Luminance connectors are listed too.
      t.check(`settings page (${theme.name}): the built-in connectors listed, this device's first`,
        ready.cards.slice(0, 2).join(' ') === 'filesystem bash' && ready.cards.includes('korvan_mail') &&
          ready.cards.includes('luminance'),
        ready.cards.join(' '));

      // A tab is painted once its navigation button shows the theme's highlight of the active tab and the page
      // background is the theme's. The page lies below the window's menu bar (the window's height less the main
      // web view's), so page positions move down by its height in the picture.
      const bar = (await display.geometry(window)).height - await main.evaluate(() => innerHeight);
      const shot = async (tab, buttonY) => {
        const file = join(t.out, `settings-${tab}-${theme.name}.png`);
        let seen = '';
        let button = '';
        await t
          .until(`settings page (${theme.name}, ${tab}): painted`,
            async () => {
              await display.screenshot(window, file);
              seen = await pixel(file, 600, 560 + bar);
              button = await pixel(file, 30, buttonY + bar);
              return seen === theme.background && button === theme.highlight;
            })
          .catch((error) => t.fail(`settings page (${theme.name}, ${tab}): background '${seen}', ` +
                   `tab button '${button}' (${error.message})`));
        console.log(`settings page (${theme.name}, ${tab}): ${file}`);
      };
      await shot('general', 86);
      t.check(`settings page (${theme.name}): signed in, the Connectors tab can be chosen`, ready.signedIn);
      await page.evaluate(() => document.querySelector('.nav-item[data-tab="connectors"]').click());
      await page.waitFor(() => document.getElementById('panel-connectors').classList.contains('active'));
      await shot('connectors', 124);
    } catch (error) {
      t.fail(`settings page (${theme.name}): ${error.message}`);
    }
    await program.stop();
  }
});
