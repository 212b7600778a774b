// Theme-reporter bridge script on a page of the web application: one report per change of the theme marker,
// checks batched per animation frame. Playwright's paused clock holds animation frames until a test moves on.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, stubLogs, test} from './harness.mjs';

const SCRIPT = 'theme-reporter.js';
// More than one animation frame of the fake clock.
const NEXT_FRAME_MS = 20;

function openWebApp(env, path, stub) {
  return openPage(env, env.server.webApp(path), { clock: true, inject: [SCRIPT], stub });
}

async function reports(page) {
  await settleMicrotasks(page);
  return (await stubCalls(page)).map((call) => (call.cmd === 'report_web_theme' ? call.args.theme : call));
}

// Runs `change` in the page (a function source over `document`), then lets the next animation frame come.
async function changeThenFrame(page, change) {
  await page.evaluate((source) => (0, eval)(`(${source})`)(), change.toString());
  await page.clock.runFor(NEXT_FRAME_MS);
}

test('theme reporter: one report per change of the marker', async (env) => {
  const { page } = await openWebApp(env, '/u/0/');
  await page.clock.runFor(NEXT_FRAME_MS);
  assert.deepEqual(await reports(page), [], 'no marker, no report');

  const steps = [
    [
      'a light marker appears', () => document.body.insertAdjacentHTML('beforeend', '<i id="zelvo-light-theme"></i>'),
      ['light']
    ],
    [
      'a dark marker appears beside it (dark wins)',
      () => document.body.insertAdjacentHTML('afterbegin', '<b id="zelvo-dark-theme"></b>'), ['light', 'dark']
    ],
    [
      'unrelated elements change', () => document.getElementById('app').append(document.createElement('p')),
      ['light', 'dark']
    ],
    ['the dark marker goes', () => document.getElementById('zelvo-dark-theme').remove(), ['light', 'dark', 'light']],
    [
      'the light marker is replaced by another light marker',
      () => document.getElementById('zelvo-light-theme')
              .replaceWith(Object.assign(document.createElement('span'), { id: 'zelvo-light-theme' })),
      ['light', 'dark', 'light']
    ],
    [
      'an element takes the dark id',
      () => {
        document.getElementById('app').id = 'zelvo-dark-theme';
      },
      ['light', 'dark', 'light', 'dark']
    ],
    [
      'every marker goes (no theme is not reported)',
      () => {
        document.getElementById('zelvo-dark-theme').id = 'app';
        document.getElementById('zelvo-light-theme').remove();
      },
      ['light', 'dark', 'light', 'dark']
    ],
    [
      'the dark marker comes back (the last report was dark)',
      () => {
        document.getElementById('app').id = 'zelvo-dark-theme';
      },
      ['light', 'dark', 'light', 'dark']
    ],
    [
      'a light marker comes back',
      () => {
        document.body.insertAdjacentHTML('beforeend', '<i id="zelvo-light-theme"></i>');
        document.getElementById('zelvo-dark-theme').removeAttribute('id');
      },
      ['light', 'dark', 'light', 'dark', 'light']
    ],
  ];
  for (const [what, change, expected] of steps) {
    await changeThenFrame(page, change);
    assert.deepEqual(await reports(page), expected, what);
  }
});

test('theme reporter: a marker present at load is reported once, in the first frame', async (env) => {
  const { page } = await openWebApp(env, '/u/0/?theme=dark');
  assert.deepEqual(await reports(page), [], 'the check waits for the next animation frame');
  await page.clock.runFor(NEXT_FRAME_MS);
  assert.deepEqual(await reports(page), ['dark']);
  await page.clock.runFor(1000);
  assert.deepEqual(await reports(page), ['dark']);
});

test('theme reporter: changes before the next frame give one check', async (env) => {
  const { page } = await openWebApp(env, '/u/0/');
  await page.clock.runFor(NEXT_FRAME_MS);
  // Three changes in three separate tasks, no frame in between: only the state at the frame counts.
  await page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<i id="zelvo-light-theme"></i>'));
  await page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<b id="zelvo-dark-theme"></b>'));
  await settleMicrotasks(page);
  await page.evaluate(() => document.getElementById('zelvo-dark-theme').remove());
  await settleMicrotasks(page);
  assert.deepEqual(await reports(page), []);
  await page.clock.runFor(NEXT_FRAME_MS);
  assert.deepEqual(await reports(page), ['light']);
});

test('theme reporter: a failed report is logged at error level', async (env) => {
  const { page, console } = await openWebApp(env, '/u/0/?theme=light', {
    replies: { report_web_theme: { reject: 'the theme must be "light" or "dark"' } },
  });
  await page.clock.runFor(NEXT_FRAME_MS);
  await settleMicrotasks(page);
  const line = 'report_web_theme failed the theme must be "light" or "dark"';
  assert.deepEqual(await stubLogs(page), [{ level: 'error', message: line }]);
  assert.deepEqual(console, [{ type: 'error', text: line }]);
  // Not retried for the same theme.
  await changeThenFrame(page, () => document.body.append(document.createElement('div')));
  assert.deepEqual(await reports(page), ['light']);
});
