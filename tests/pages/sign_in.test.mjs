// Sign-in page: its structure under the local pages' content security policy, the button's states, the
// layout, and screenshots in both themes (test-output/pages/) for a person to look at.

import assert from 'node:assert/strict';
import {join} from 'node:path';
import {OUTPUT_DIR, openPage, settleMicrotasks, stubCalls, stubLogs, table, test} from './harness.mjs';

const SIGN_IN = 'Sign in with your browser';
const SIGNED_IN = "I've signed in";
const HINT = {
  idle: { text: '', className: 'login-hint' },
  waiting: {
    text: 'Finish signing in, in your browser. This window continues automatically.',
    className: 'login-hint waiting'
  },
  failed: { text: 'Something went wrong starting sign-in. Please try again.', className: 'login-hint failed' },
};

function openSignIn(env, options = {}) {
  return openPage(env, env.server.local('/login.html'), options);
}

async function pageState(page) {
  await settleMicrotasks(page);
  return page.evaluate(() => {
    const hint = document.getElementById('hint');
    return {
      button: document.getElementById('sign-in').textContent,
      hint: { text: hint.textContent, className: hint.className },
    };
  });
}

async function redeemSent(page) {
  return (await stubCalls(page)).filter((call) => call.cmd === 'start_browser_login').map((call) => call.args.redeem);
}

test('sign-in page: structure, texts and resources under the local pages\' policy', async (env) => {
  const { page, console } = await openSignIn(env);
  const structure = await page.evaluate(() => {
    const describe = (element) => ({
      tag: element.tagName.toLowerCase(),
      id: element.id,
      className: element.className,
      text: element.textContent,
    });
    const head = [...document.head.children].map((element) => ({
      tag: element.tagName.toLowerCase(),
      attributes: Object.fromEntries([...element.attributes].map((attribute) => [attribute.name, attribute.value])),
      text: element.textContent,
    }));
    const logo = document.querySelector('.login-logo');
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      head,
      body: [...document.body.children].map(describe).map(({ tag, className }) => ({ tag, className })),
      card: [...document.querySelector('main.login-card').children].map(describe),
      logo: {
        src: logo.getAttribute('src'),
        width: logo.getAttribute('width'),
        height: logo.getAttribute('height'),
        alt: logo.getAttribute('alt'),
        loaded: logo.complete && logo.naturalWidth,
      },
      lastScript: document.body.lastElementChild.getAttribute('src'),
      buttonType: document.getElementById('sign-in').type,
      inline: document.querySelectorAll('style, [style], script:not([src])').length,
    };
  });
  assert.deepEqual(structure, {
    lang: 'en',
    charset: 'UTF-8',
    title: 'Sign in to Zelvo',
    head: [
      { tag: 'meta', attributes: { charset: 'UTF-8' }, text: '' },
      { tag: 'meta', attributes: { name: 'viewport', content: 'width=device-width, initial-scale=1.0' }, text: '' },
      { tag: 'title', attributes: {}, text: 'Sign in to Zelvo' },
      { tag: 'link', attributes: { rel: 'stylesheet', href: 'styles/login.css' }, text: '' },
      { tag: 'script', attributes: { src: 'scripts/theme.js' }, text: '' },
    ],
    body: [
      { tag: 'main', className: 'login-card' },
      { tag: 'script', className: '' },
    ],
    card: [
      { tag: 'img', id: '', className: 'login-logo', text: '' },
      { tag: 'h1', id: '', className: 'login-title', text: 'Zelvo' },
      { tag: 'p', id: '', className: 'login-subtitle', text: 'Your private AI assistant' },
      { tag: 'button', id: 'sign-in', className: '', text: SIGN_IN },
      { tag: 'p', id: 'hint', className: 'login-hint', text: '' },
    ],
    logo: { src: 'images/zelvo-mark.svg', width: '56', height: '56', alt: '', loaded: 56 },
    lastScript: 'scripts/login.js',
    buttonType: 'button',
    inline: 0,
  });
  // Style sheet, tokens, theme and page script all loaded under the policy: nothing refused, nothing thrown.
  assert.deepEqual(console, []);
  assert.deepEqual(await pageState(page), { button: SIGN_IN, hint: HINT.idle });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.getElementById('sign-in')).backgroundColor),
    'rgb(109, 74, 255)',
  );
});

// Each step: click (the call stays open) or settle an open call (by its index among all start_browser_login
// calls) with success or a failure text; after each step the page state and the redeem values sent so far.
table(
  'sign-in button',
  [
    {
      name: 'the first click sends redeem false, every later click true',
      steps: [
        ['click', { redeem: [false], button: SIGN_IN, hint: 'idle' }],
        [['ok', 0], { button: SIGNED_IN, hint: 'waiting' }],
        ['click', { redeem: [false, true], button: SIGNED_IN, hint: 'waiting' }],
        [['ok', 1], { button: SIGNED_IN, hint: 'waiting' }],
        ['click', { redeem: [false, true, true] }],
      ],
    },
    {
      name: 'two quick clicks before the first answer both send redeem false',
      steps: [
        ['click', { redeem: [false] }],
        ['click', { redeem: [false, false], button: SIGN_IN, hint: 'idle' }],
        [['ok', 0], { button: SIGNED_IN, hint: 'waiting' }],
        [['ok', 1], { button: SIGNED_IN, hint: 'waiting' }],
        ['click', { redeem: [false, false, true] }],
      ],
    },
    {
      name: 'a failure before any success keeps the first text and shows the failed hint',
      steps: [
        ['click', { redeem: [false] }],
        [['fail', 0, 'Update Zelvo to continue'], { button: SIGN_IN, hint: 'failed' }],
        ['click', { redeem: [false, false], button: SIGN_IN, hint: 'failed' }],
        [['ok', 1], { button: SIGNED_IN, hint: 'waiting' }],
      ],
      logged: ['sign-in request failed Update Zelvo to continue'],
    },
    {
      name: 'a failure after a success keeps "I\'ve signed in"; the next click still redeems',
      steps: [
        ['click', {}],
        [['ok', 0], { button: SIGNED_IN, hint: 'waiting' }],
        ['click', { redeem: [false, true] }],
        [['fail', 1, 'Zelvo window is not open'], { button: SIGNED_IN, hint: 'failed' }],
        ['click', { redeem: [false, true, true] }],
        [['ok', 2], { button: SIGNED_IN, hint: 'waiting' }],
      ],
      logged: ['sign-in request failed Zelvo window is not open'],
    },
    {
      name: 'a failure answered after a success of a later click keeps "I\'ve signed in"',
      steps: [
        ['click', {}],
        ['click', { redeem: [false, false] }],
        [['ok', 1], { button: SIGNED_IN, hint: 'waiting' }],
        [['fail', 0, 'refused'], { button: SIGNED_IN, hint: 'failed' }],
        ['click', { redeem: [false, false, true] }],
      ],
      logged: ['sign-in request failed refused'],
    },
  ],
  async (row, env) => {
    const { page, console } = await openSignIn(env, { stub: { replies: { start_browser_login: 'hold' } } });
    for (const [index, [action, expected]] of row.steps.entries()) {
      if (action === 'click') {
        await page.click('#sign-in');
      } else {
        const [outcome, call, text] = action;
        await page.evaluate(([i, ok, value]) => window.__stub.settle(i, ok, value),
          [call, outcome === 'ok', outcome === 'ok' ? null : text]);
      }
      const state = await pageState(page);
      const where = `step ${index + 1}`;
      if (expected.redeem) {
        assert.deepEqual(await redeemSent(page), expected.redeem, where);
      }
      if (expected.button) {
        assert.equal(state.button, expected.button, where);
      }
      if (expected.hint) {
        assert.deepEqual(state.hint, HINT[expected.hint], where);
      }
    }
    const logged = row.logged || [];
    assert.deepEqual(
      (await stubLogs(page)).map((entry) => entry.level + ' ' + entry.message),
      logged.map((line) => 'error ' + line),
    );
    assert.deepEqual(
      console.map((entry) => entry.type + ' ' + entry.text),
      logged.map((line) => 'error ' + line),
    );
  },
);

test('sign-in button without the page interface: the click fails at once and the page stays usable', async (env) => {
  const { page, console } = await openSignIn(env, { stub: false });
  await page.click('#sign-in');
  assert.deepEqual(await pageState(page), { button: SIGN_IN, hint: HINT.failed });
  await page.click('#sign-in');
  const line = 'sign-in request failed Error: the Zelvo page interface is missing; cannot call start_browser_login';
  assert.deepEqual(console, [
    { type: 'error', text: line },
    { type: 'error', text: line },
  ]);
});

table(
  'sign-in hint colour',
  [
    { name: 'waiting, light', theme: 'light', reply: { resolve: null }, colour: 'rgb(74, 45, 197)' },
    { name: 'waiting, dark', theme: 'dark', reply: { resolve: null }, colour: 'rgb(185, 166, 255)' },
    { name: 'failed, light', theme: 'light', reply: { reject: 'refused' }, colour: 'rgb(239, 68, 68)' },
    { name: 'failed, dark', theme: 'dark', reply: { reject: 'refused' }, colour: 'rgb(239, 68, 68)' },
  ],
  async (row, env) => {
    const { page } = await openSignIn(env, {
      colorScheme: row.theme,
      stub: { replies: { start_browser_login: row.reply } },
    });
    const idle = await page.evaluate(() => getComputedStyle(document.getElementById('hint')).color);
    assert.equal(idle, row.theme === 'light' ? 'rgb(138, 130, 153)' : 'rgb(163, 156, 178)', 'muted when idle');
    await page.click('#sign-in');
    await settleMicrotasks(page);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('hint')).color), row.colour);
  },
);

table(
  'sign-in layout',
  [
    { name: 'a wide window: the card at its full 380 px', viewport: { width: 900, height: 640 }, cardWidth: 380 },
    {
      name: 'a narrow window: the card within the gutters',
      viewport: { width: 340, height: 560 },
      cardWidth: 340 - 2 * 24
    },
  ],
  async (row, env) => {
    const { page } = await openSignIn(env, { viewport: row.viewport });
    const box = await page.locator('.login-card').boundingBox();
    const button = await page.locator('#sign-in').boundingBox();
    const logo = await page.locator('.login-logo').boundingBox();
    assert.equal(box.width, row.cardWidth);
    // Centred both ways.
    assert.ok(
      Math.abs(box.x + box.width / 2 - row.viewport.width / 2) <= 0.5, `horizontal centre ${JSON.stringify(box)}`);
    assert.ok(
      Math.abs(box.y + box.height / 2 - row.viewport.height / 2) <= 0.5, `vertical centre ${JSON.stringify(box)}`);
    // The button spans the card inside its 32 px sides; the logo is 56 by 56 and centred.
    assert.equal(button.width, row.cardWidth - 2 * 32 - 2);
    assert.deepEqual([logo.width, logo.height], [56, 56]);
    assert.ok(Math.abs(logo.x + 28 - (box.x + box.width / 2)) <= 0.5, 'logo centred');
  },
);

table(
  'sign-in screenshot',
  [
    { name: 'light', colorScheme: 'light', file: 'login-light.png', fill: 'rgb(250, 250, 252)' },
    { name: 'dark', colorScheme: 'dark', file: 'login-dark.png', fill: 'rgb(21, 19, 27)' },
    {
      name: 'dark, waiting',
      colorScheme: 'dark',
      file: 'login-dark-waiting.png',
      fill: 'rgb(21, 19, 27)',
      click: true
    },
  ],
  async (row, env) => {
    const { page } = await openSignIn(env, { colorScheme: row.colorScheme });
    if (row.click) {
      await page.click('#sign-in');
      await settleMicrotasks(page);
      await page.mouse.move(0, 0);
    }
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), row.fill);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(OUTPUT_DIR, row.file), animations: 'disabled' });
  },
);
