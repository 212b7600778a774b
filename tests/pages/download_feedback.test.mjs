// Download feedback bridge script on a page of the web application: window.__zelvoDownloadFeedback in the top
// document only, its cards in a closed shadow root (reached here through a recorder of attachShadow installed before
// the script), records queued until the body exists, at most three cards, the reveal button and the self-dismissal
// paused by the pointer, on Playwright's paused clock.

import assert from 'node:assert/strict';
import {openPage, settleMicrotasks, stubCalls, test} from './harness.mjs';

const SCRIPT = 'download-feedback.js';

// Records every shadow root made in the page, with its mode.
const RECORD_SHADOW_ROOTS = `
const attach = Element.prototype.attachShadow;
window.__shadowRoots = [];
Element.prototype.attachShadow = function (init) {
  const root = attach.call(this, init);
  window.__shadowRoots.push({ root, mode: init.mode });
  return root;
};`;

function openWebApp(env, path, options = {}) {
  const { before = [], after = [], ...rest } = options;
  return openPage(env, env.server.webApp(path), {
    clock: true,
    inject: [{ content: RECORD_SHADOW_ROOTS }, ...before, SCRIPT, ...after],
    ...rest,
  });
}

// Each card shown: its role, aria-live, message and buttons.
function cards(page) {
  return page.evaluate(() => {
    const shadow = window.__shadowRoots[0];
    if (!shadow) {
      return [];
    }
    return Array.from(shadow.root.querySelectorAll('.card')).map((card) => ({
      role: card.getAttribute('role'),
      live: card.getAttribute('aria-live'),
      message: card.querySelector('.message').textContent,
      buttons:
        Array.from(card.querySelectorAll('button')).map((b) => b.textContent + (b.disabled ? ' (disabled)' : '')),
    }));
  });
}

function feed(page, result) {
  return page.evaluate((record) => window.__zelvoDownloadFeedback(record), result);
}

test('download feedback: top document only, records before the body wait, names are text', async (env) => {
  const early = {
    content: 'window.__zelvoDownloadFeedback({ id: "a", name: "<b>early</b>.pdf", success: true, mac: false });'
  };
  const { page } = await openWebApp(env, '/u/0/?frame', { after: [early] });
  const child = page.frames().find((frame) => frame !== page.mainFrame());
  await child.waitForLoadState();
  assert.equal(await child.evaluate(() => typeof window.__zelvoDownloadFeedback), 'undefined');
  assert.deepEqual(await page.evaluate(() => window.__shadowRoots.map((entry) => entry.mode)), ['closed']);
  assert.deepEqual(await cards(page), [{
    role: 'status',
    live: 'polite',
    message: 'Downloaded <b>early</b>.pdf',
    buttons: ['Show in folder', 'Dismiss'],
  }]);
  assert.equal(await page.evaluate(() => window.__shadowRoots[0].root.querySelector('b')), null);
});

test('download feedback: the three kinds of card, and a fourth evicts the oldest', async (env) => {
  const { page } = await openWebApp(env, '/u/0/');
  await feed(page, { id: 'a', name: 'one.pdf', success: true, mac: false });
  await feed(page, { id: null, name: null, success: true, mac: false });
  await feed(page, { id: null, name: null, success: false, mac: false });
  await feed(page, { id: 'd', name: 'four.txt', success: true, mac: true });
  assert.deepEqual(await cards(page), [
    { role: 'status', live: 'polite', message: 'File downloaded', buttons: ['Dismiss'] },
    {
      role: 'alert',
      live: 'assertive',
      message: 'Couldn\u2019t download the file. Please try again.',
      buttons: ['Dismiss'],
    },
    { role: 'status', live: 'polite', message: 'Downloaded four.txt', buttons: ['Show in Finder', 'Dismiss'] },
  ]);
  await page.evaluate(() => window.__shadowRoots[0].root.querySelector('.dismiss').click());
  assert.equal((await cards(page)).length, 2);
});

test('download feedback: reveal asks the program, and a failure says the file is gone', async (env) => {
  const { page } = await openWebApp(env, '/u/0/', { stub: { replies: { reveal_download: { reject: 'moved' } } } });
  await feed(page, { id: 'gone', name: 'gone.pdf', success: true, mac: false });
  await page.evaluate(() => window.__shadowRoots[0].root.querySelector('button').click());
  await settleMicrotasks(page);
  assert.deepEqual(await stubCalls(page), [{ cmd: 'reveal_download', args: { id: 'gone' } }]);
  assert.deepEqual(await cards(page), [{
    role: 'status',
    live: 'polite',
    message: 'Couldn\u2019t find the file. It may have moved or been removed.',
    buttons: ['Show in folder', 'Dismiss'],
  }]);

  const { page: revealed } = await openWebApp(env, '/u/0/');
  await feed(revealed, { id: 'here', name: 'here.pdf', success: true, mac: false });
  await revealed.evaluate(() => window.__shadowRoots[0].root.querySelector('button').click());
  await settleMicrotasks(revealed);
  assert.deepEqual(await cards(revealed), [], 'a shown file dismisses its card');
});

test('download feedback: a card leaves after 8 s, not while the pointer is over it', async (env) => {
  const { page } = await openWebApp(env, '/u/0/');
  await feed(page, { id: 'a', name: 'a.pdf', success: true, mac: false });
  await page.clock.runFor(7999);
  assert.equal((await cards(page)).length, 1);
  await page.clock.runFor(1);
  assert.equal((await cards(page)).length, 0);

  await feed(page, { id: 'b', name: 'b.pdf', success: true, mac: false });
  const pointer = (type) => page.evaluate(
    (name) => window.__shadowRoots[0].root.querySelector('.card').dispatchEvent(new MouseEvent(name)), type);
  await pointer('mouseenter');
  await page.clock.runFor(60000);
  assert.equal((await cards(page)).length, 1, 'hovering keeps the card');
  await pointer('mouseleave');
  await page.clock.runFor(7999);
  assert.equal((await cards(page)).length, 1, 'leaving restarts the full 8 s');
  await page.clock.runFor(1);
  assert.equal((await cards(page)).length, 0);
});
