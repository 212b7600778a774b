// Quick-ask page: the pill's structure, Enter handing the question over, errors shown under the field, Escape
// putting the window away, and a screenshot (test-output/pages/) of the pill.

import assert from 'node:assert/strict';
import {join} from 'node:path';
import {OUTPUT_DIR, openPage, settleMicrotasks, stubCalls, stubLogs, test} from './harness.mjs';

function openSearch(env, stub) {
  return openPage(env, env.server.local('/search.html'), { stub, viewport: { width: 600, height: 102 } });
}

async function pillState(page) {
  await settleMicrotasks(page);
  return page.evaluate(() => ({
    classes: document.getElementById('pill').className,
    value: document.getElementById('search').value,
    error: document.getElementById('hint').textContent,
    errorHidden: document.getElementById('hint').hidden,
    focused: document.activeElement && document.activeElement.id,
  }));
}

// The page's own calls (the theme script's are left out).
async function searchCalls(page) {
  return (await stubCalls(page)).filter((call) => call.cmd !== 'get_web_theme');
}

async function waitForCall(page, cmd) {
  await page.waitForFunction((name) => window.__stub.calls.some((call) => call.cmd === name), cmd);
}

test('quick-ask page: structure under the local pages\' policy, revealed and focused at load', async (env) => {
  const { page, console } = await openSearch(env);
  const structure = await page.evaluate(() => {
    const field = document.getElementById('search');
    const button = document.getElementById('ask');
    return {
      title: document.title,
      lang: document.documentElement.lang,
      placeholder: field.placeholder,
      label: field.getAttribute('aria-label'),
      describedBy: field.getAttribute('aria-describedby'),
      autocomplete: field.getAttribute('autocomplete'),
      spellcheck: field.spellcheck,
      hintRole: document.getElementById('hint').getAttribute('role'),
      button: [button.className, button.title, button.getAttribute('aria-label'), button.textContent],
      logo: document.querySelector('#pill > img.logo').getAttribute('alt'),
    };
  });
  assert.deepEqual(structure, {
    title: 'Search',
    lang: 'en',
    placeholder: 'Ask me confidentially...',
    label: 'Ask Zelvo',
    describedBy: 'hint',
    autocomplete: 'off',
    spellcheck: false,
    hintRole: 'alert',
    button: ['enter-key', 'Ask (Enter)', 'Ask', '\u21B5'],
    logo: '',
  });
  const state = await pillState(page);
  assert.equal(state.classes, 'search-pill appearing');
  assert.equal(state.focused, 'search');
  assert.deepEqual(console.filter((entry) => entry.type === 'error' || entry.type === 'pageerror'), []);
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(OUTPUT_DIR, 'search-light.png'), omitBackground: true });
});

test('quick-ask page: Enter hands the trimmed question over and puts the window away', async (env) => {
  const { page } = await openSearch(env);
  await page.fill('#search', '  weather in Oslo ');
  await page.press('#search', 'Enter');
  await waitForCall(page, 'hide_search');
  assert.deepEqual(await searchCalls(page), [
    { cmd: 'inject_search', args: { query: 'weather in Oslo' } },
    { cmd: 'hide_search', args: {} },
  ]);
  const state = await pillState(page);
  assert.equal(state.classes, 'search-pill stowed');
  assert.equal(state.value, '');
  // Shown again: revealed from the stowed frame.
  await page.evaluate(() => window.__zelvoRevealSearch());
  assert.equal((await pillState(page)).classes, 'search-pill appearing');
});

test('quick-ask page: a refused question stays with its error; typing clears it; empty asks nothing', async (env) => {
  const { page } = await openSearch(env, { replies: { inject_search: { reject: 'Sign in to Zelvo first' } } });
  await page.press('#search', 'Enter');
  await settleMicrotasks(page);
  assert.deepEqual(await searchCalls(page), []);
  await page.fill('#search', 'hello');
  await page.click('#ask');
  await page.waitForFunction(() => document.getElementById('hint').textContent !== '');
  let state = await pillState(page);
  assert.equal(state.error, 'Sign in to Zelvo first');
  assert.equal(state.errorHidden, false);
  assert.equal(state.value, 'hello');
  assert.equal(state.focused, 'search');
  await page.type('#search', '!');
  state = await pillState(page);
  assert.equal(state.error, '');
  assert.equal(state.errorHidden, true);
});

test('quick-ask page: Escape puts the window away; a failed hide is logged and reveals again', async (env) => {
  const { page } = await openSearch(env, { replies: { hide_search: { reject: 'window search is not open' } } });
  await page.press('#search', 'Escape');
  await waitForCall(page, 'hide_search');
  await page.waitForFunction(() => document.getElementById('pill').classList.contains('appearing'));
  const logs = await stubLogs(page);
  assert.equal(logs.length, 1);
  assert.match(logs[0].message, /^could not hide search: window search is not open/);
});

test('quick-ask page: Escape after a reveal while the last hide is still unanswered puts the window away again',
  async (env) => {
    const { page } = await openSearch(env, { replies: { hide_search: 'hold' } });
    await page.press('#search', 'Escape');
    await waitForCall(page, 'hide_search');
    // Shown again by the hot key before the first hide was answered, then put away by the user.
    await page.evaluate(() => window.__zelvoRevealSearch());
    await page.press('#search', 'Escape');
    await page.evaluate(() => window.__stub.settle(0, true, null));
    await page.waitForFunction(() => window.__stub.calls.filter((call) => call.cmd === 'hide_search').length === 2);
    assert.equal((await pillState(page)).classes, 'search-pill stowed');
  });

test('quick-ask page: losing the focus while shown puts the window away', async (env) => {
  const { page } = await openSearch(env);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await waitForCall(page, 'hide_search');
  assert.equal((await pillState(page)).classes, 'search-pill stowed');
});

// Hiding the window takes its focus: the blur that follows is the hide's own, whether it comes before or after the
// hide's answer, and must not put away the window that the hot key shows again meanwhile.
const OWN_BLUR_ORDERS = [
  { name: 'before the answer, shown again before the answer', steps: ['blur', 'reveal', 'answer'] },
  { name: 'after the answer, shown again later', steps: ['answer', 'blur', 'wait', 'reveal'] },
];
for (const { name, steps } of OWN_BLUR_ORDERS) {
  test(`quick-ask page: the blur of its own hide (${name}) leaves the window shown`, async (env) => {
    const { page } = await openSearch(env, { replies: { hide_search: 'hold' } });
    await page.press('#search', 'Escape');
    await waitForCall(page, 'hide_search');
    for (const step of steps) {
      if (step === 'blur') {
        await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      } else if (step === 'answer') {
        await page.evaluate(() => window.__stub.settle(0, true, null));
      } else if (step === 'reveal') {
        await page.evaluate(() => window.__zelvoRevealSearch());
      } else {
        // Past the two frames a put-away waits for before it hides.
        await page.waitForTimeout(300);
      }
      await settleMicrotasks(page);
    }
    await page.waitForTimeout(300);
    assert.deepEqual((await searchCalls(page)).map((call) => call.cmd), ['hide_search']);
    assert.equal((await pillState(page)).classes, 'search-pill appearing');
  });
}
