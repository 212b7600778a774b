// The settings page in the real program, as a new user meets it, light and dark: the user signs in (the journey's
// web application, with a keyring of the journey's own), Ctrl+, in the web application opens the overlay on the
// settings page, whose scripts run under the local pages' policy and read the program's own settings and connectors;
// both tabs are shown, and a screenshot of each is kept in the output folder (the page background of the theme is
// checked in the picture). The two local connectors of a new user are not connected (no folder granted, the shell
// off), and nothing failed. In the light run the user then sets up the mail connector from its form against the test
// mail bridge until the dialog says "Connected.".
// Usage: node settings_page.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>
// with ZV_MAIL_BRIDGE_STATE naming the state folder of a running test mail bridge (tests/support/mail_bridge.sh;
// ctest starts it as the journey's fixture).

import {randomBytes} from 'node:crypto';
import {readFileSync, renameSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {journey, pixel} from './driver.mjs';

const ACCOUNT = 'settings-user-1';
const MAIL_PASSWORD = 'bridge pass 1';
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
          local: ['filesystem', 'bash'].map(
            (id) => document.querySelector(`.connector-card[data-connector-id="${id}"] .status-label`)?.textContent),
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
      t.equal(`settings page (${theme.name}): no folder granted and the shell off: not connected, nothing failed`,
        ready.local, ['Not connected', 'Not connected']);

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
      if (theme.name === 'light') {
        await setUpMail(t, page);
      }
    } catch (error) {
      t.fail(`settings page (${theme.name}): ${error.message}`);
    }
    await program.stop();
  }
});

// The test mail bridge of the journey's fixture: its ports and folders (bridge.env, KEY=VALUE lines).
function mailBridge() {
  const state = process.env.ZV_MAIL_BRIDGE_STATE;
  if (!state) {
    throw new Error('no test mail bridge: ZV_MAIL_BRIDGE_STATE is not set (ctest starts the bridge as a fixture)');
  }
  const values = {};
  for (const line of readFileSync(join(state, 'bridge.env'), 'utf8').split('\n')) {
    const equals = line.indexOf('=');
    if (equals > 0) {
      values[line.slice(0, equals)] = line.slice(equals + 1);
    }
  }
  return values;
}

// A new user of the bridge (a passwd-file entry of its own, written whole); its name.
function addMailUser(bridge, password) {
  const name = `settings-${process.pid}-${randomBytes(4).toString('hex')}`;
  const file = join(bridge.USERS_DIR, name);
  writeFileSync(`${file}.tmp`, `${name}:{PLAIN.BASE64}${Buffer.from(password).toString('base64')}\n`);
  renameSync(`${file}.tmp`, file);
  return name;
}

// The mail connector set up as a user does it: its card opens the dialog, the form's defaults are kept where the
// bridge's Mailbox details agree (host 127.0.0.1, IMAP with STARTTLS, SMTP with TLS), the username, the password
// and both ports are typed, and "Connect" tests both connections and stores them: the dialog says "Connected.".
async function setUpMail(t, page) {
  const bridge = mailBridge();
  const user = addMailUser(bridge, MAIL_PASSWORD);
  await page.evaluate(() => document.querySelector('.connector-card[data-connector-id="korvan_mail"]').click());
  const form = await page.waitFor(() => {
    const modal = document.getElementById('connector-modal');
    const fields = [...document.querySelectorAll('#modal-form .form-field')];
    return !modal.classList.contains('hidden') && fields.length > 0 && {
      title: document.getElementById('modal-title').textContent,
      primary: document.getElementById('modal-primary').textContent,
      defaults: Object.fromEntries(fields.map(
        (field) => [field.querySelector('.form-label').textContent, field.querySelector('input, select').value])),
    };
  });
  t.equal('mail set-up: the dialog of a mail connector not set up yet', [form.title, form.primary],
    ['Korvan Mail', 'Connect']);
  t.equal('mail set-up: the form\'s defaults', form.defaults, {
    'Bridge host': '127.0.0.1',
    'Bridge username': '',
    'Bridge password': '',
    'IMAP port': '1143',
    'IMAP security': 'start_tls',
    'SMTP port': '1025',
    'SMTP security': 'tls',
  });
  await page.evaluate((typed) => {
    for (const field of document.querySelectorAll('#modal-form .form-field')) {
      const value = typed[field.querySelector('.form-label').textContent];
      if (value !== undefined) {
        const input = field.querySelector('input');
        input.focus();
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new Event('change', { bubbles: true }));
      }
    }
    document.getElementById('modal-primary').click();
  }, {
    'Bridge username': user,
    'Bridge password': MAIL_PASSWORD,
    'IMAP port': bridge.IMAP_STARTTLS_PORT,
    'SMTP port': bridge.SMTP_TLS_PORT,
  });
  // The attempt ends with "Connected." or an error message (its text then shows what failed).
  const outcome = await page.waitFor(() => {
    const msg = document.getElementById('modal-msg');
    const text = msg.textContent;
    return (text === 'Connected.' || msg.classList.contains('error')) && {
      msg: text,
      type: msg.className,
      status: document.getElementById('modal-status-text').textContent,
      primary: document.getElementById('modal-primary').textContent,
      card: document.querySelector('.connector-card[data-connector-id="korvan_mail"] .status-label').textContent,
    };
  });
  t.equal('mail set-up: connected from the form', outcome, {
    msg: 'Connected.',
    type: 'modal-msg success',
    status: 'Connected',
    primary: 'Save and test',
    card: 'Connected',
  });
}
