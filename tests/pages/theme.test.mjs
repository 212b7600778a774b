// Theme script of the local pages, on the sign-in page: the web application's theme when it is known, else the
// system's colour-scheme preference, followed live; the tokens switch with data-theme.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, table, test} from './harness.mjs';

// The page fill of each theme (--zelvo-bg-page), as the browser reports a computed colour.
const PAGE_FILL = {
  light: 'rgb(250, 250, 252)',
  dark: 'rgb(21, 19, 27)'
};

function openSignIn(env, options) {
  return openPage(env, env.server.local('/login.html'), options);
}

// The theme the page shows: its data-theme and the page fill the style sheet derives from it.
async function shownTheme(page) {
  await settleMicrotasks(page);
  return page.evaluate(() => ({
    attribute: document.documentElement.getAttribute('data-theme'),
    fill: getComputedStyle(document.body).backgroundColor,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  }));
}

function expectTheme(theme) {
  return { attribute: theme, fill: PAGE_FILL[theme], scheme: theme };
}

table(
  'theme at load',
  [
    {
      name: 'web theme dark over a light system',
      stub: { replies: { get_web_theme: { resolve: 'dark' } } },
      system: 'light',
      theme: 'dark'
    },
    {
      name: 'web theme light over a dark system',
      stub: { replies: { get_web_theme: { resolve: 'light' } } },
      system: 'dark',
      theme: 'light'
    },
    {
      name: 'no web theme yet: a dark system',
      stub: { replies: { get_web_theme: { resolve: null } } },
      system: 'dark',
      theme: 'dark'
    },
    { name: 'no web theme yet: a light system', stub: {}, system: 'light', theme: 'light' },
    {
      name: 'a reply other than light or dark is ignored',
      stub: { replies: { get_web_theme: { resolve: 'Dark' } } },
      system: 'light',
      theme: 'light'
    },
    {
      name: 'a failed get_web_theme is ignored',
      stub: { replies: { get_web_theme: { reject: 'refused' } } },
      system: 'dark',
      theme: 'dark'
    },
    { name: 'no page interface: the system preference', stub: false, system: 'dark', theme: 'dark' },
  ],
  async (row, env) => {
    const { page, console } = await openSignIn(env, { stub: row.stub, colorScheme: row.system });
    assert.deepEqual(await shownTheme(page), expectTheme(row.theme));
    if (row.stub !== false) {
      assert.deepEqual(
        (await stubCalls(page)).filter((call) => call.cmd === 'get_web_theme'),
        [{ cmd: 'get_web_theme', args: {} }],
      );
    }
    assert.deepEqual(console.filter((entry) => entry.type === 'pageerror' || entry.type === 'error'), []);
  },
);

test('theme follows "web-theme:changed" and then ignores the system', async (env) => {
  const { page } = await openSignIn(env, { colorScheme: 'light' });
  await page.waitForFunction(() => window.__stub.listening('web-theme:changed') === 1);
  const emit = (payload) => page.evaluate((value) => window.__stub.emit('web-theme:changed', value), payload);

  assert.deepEqual(await shownTheme(page), expectTheme('light'));
  await emit('dark');
  assert.deepEqual(await shownTheme(page), expectTheme('dark'));
  await emit('light');
  assert.deepEqual(await shownTheme(page), expectTheme('light'));
  for (const ignored of ['blue', 'DARK', null, { theme: 'dark' }]) {
    await emit(ignored);
    assert.deepEqual(await shownTheme(page), expectTheme('light'), `payload ${JSON.stringify(ignored)}`);
  }
  // A known web theme wins over the system preference.
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await shownTheme(page), expectTheme('light'));
});

test('theme without a web theme follows the system preference live', async (env) => {
  const { page } = await openSignIn(env, { colorScheme: 'light' });
  assert.deepEqual(await shownTheme(page), expectTheme('light'));
  for (const scheme of ['dark', 'light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((value) => document.documentElement.dataset.theme === value, scheme);
    assert.deepEqual(await shownTheme(page), expectTheme(scheme));
  }
  // The card and the hint take the dark token values too.
  const colours = await page.evaluate(() => ({
    card: getComputedStyle(document.querySelector('.login-card')).backgroundColor,
    border: getComputedStyle(document.querySelector('.login-card')).borderTopColor,
    subtitle: getComputedStyle(document.querySelector('.login-subtitle')).color,
  }));
  assert.deepEqual(colours, { card: 'rgb(37, 32, 48)', border: 'rgb(58, 52, 72)', subtitle: 'rgb(184, 176, 200)' });
});
