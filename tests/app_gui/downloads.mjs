// Downloads in the real program: the web application's downloads in the main web view land in the user's XDG
// download folder (a temporary one named by user-dirs.dirs) under names that never overwrite, the same URL twice at
// once gives two files, a suggested name that climbs out stays in the folder, and each finished download shows its
// card in the page. The cards live in a closed shadow root, reached through a recorder of attachShadow put into the
// page before the first card.
// Usage: node downloads.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {existsSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {journey, recordShadowRoots} from './driver.mjs';

journey(async (t) => {
  const display = await t.display();
  const home = t.home();
  mkdirSync(home.config, { recursive: true });
  writeFileSync(join(home.config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n');
  const folder = join(home.root, 'Incoming');
  mkdirSync(folder);
  writeFileSync(join(folder, 'report.pdf'), 'the user\'s own');

  const program = await t.start({ display, home, webApp: await t.webApp('downloads_web_app.py') });
  const page = await program.page((url) => url.startsWith('http://127.0.0.1:'));
  await page.waitFor(() => document.readyState === 'complete' && document.body);
  // A button over the page's corner that downloads the link window.__next: the user's click makes the download
  // (the main web view refuses what a script alone starts).
  await page.evaluate(recordShadowRoots);
  await page.evaluate(() => {
    const button = document.createElement('button');
    button.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px';
    button.textContent = 'download';
    button.addEventListener('click', () => {
      const link = document.createElement('a');
      link.href = window.__next;
      link.download = '';
      document.body.appendChild(link);
      link.click();
      link.remove();
    });
    document.body.appendChild(button);
  });
  const mainWindow = await program.window(/^Zelvo: Your Private AI Assistant$/);
  const download = async (href) => {
    await page.evaluate((next) => {
      window.__next = next;
    }, href);
    await display.xdotool('mousemove', '--window', mainWindow, '200', '150', 'click', '1');
  };
  const cardTexts = () =>
    page.evaluate(() => (window.__shadowRoots[0]
                      ? Array.from(window.__shadowRoots[0].querySelectorAll('.message')).map((p) => p.textContent)
                      : []));

  // The same URL twice at once (the server holds the first until the second has come), then a name that climbs out.
  await download('/pair/report.pdf');
  await download('/pair/report.pdf');
  const copies = ['report (1).pdf', 'report (2).pdf'].map((name) => join(folder, name));
  await t.until('both copies written',
    () => copies.every((file) => existsSync(file) && readFileSync(file, 'utf8') === 'file report.pdf'));
  t.equal('the user\'s file', readFileSync(join(folder, 'report.pdf'), 'utf8'), 'the user\'s own');
  await page.waitFor(() => window.__shadowRoots[0] && window.__shadowRoots[0].querySelectorAll('.card').length === 2);
  t.equal('the two cards', (await cardTexts()).sort(), ['Downloaded report (1).pdf', 'Downloaded report (2).pdf']);

  await download('/files/escape');
  await t.until('the escaping name saved inside the folder', () => existsSync(join(folder, 'escape.txt')));
  t.check('nothing outside the folder', !existsSync(join(home.root, 'escape.txt')));
  await page.waitFor(() => window.__shadowRoots[0].querySelectorAll('.card').length === 3);
  t.equal('the third card', (await cardTexts())[2], 'Downloaded escape.txt');
  t.equal('its reveal button',
    await page.evaluate(
      () => Array.from(window.__shadowRoots[0].querySelectorAll('.card')[2].querySelectorAll('button'))
              .map((b) => b.textContent)),
    ['Show in folder', 'Dismiss']);

  // A download the server answers with 500: a failure card, and no file left in the folder.
  await download('/broken/broken.pdf');
  // (Earlier cards may have gone by now: each one dismisses itself after 8 s.)
  await page.waitFor(() => Array.from(window.__shadowRoots[0].querySelectorAll('.message'))
                             .some((p) => p.textContent === 'Couldn\u2019t download the file. Please try again.'));
  t.check('no file of the failed download', !existsSync(join(folder, 'broken.pdf')));

  await program.stop();
  if (!t.failed) {
    console.log('downloads: saved in the download folder under free names, each with its card');
  }
});
