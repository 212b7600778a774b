// Downloads in the real program: the web application's downloads in the main web view land in the user's XDG
// download folder (a temporary one named by user-dirs.dirs) under names that never overwrite, the same URL twice at
// once gives two files, a suggested name that climbs out stays in the folder, and each finished download shows its
// card in the page. The cards live in a closed shadow root, reached through a recorder of attachShadow put into the
// page before the first card. "Show in folder" reaches the desktop's file manager: on the journey's own session bus
// a fake one of ours (fake_file_manager.cpp) prints each call it gets.
// Usage: node downloads.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {existsSync, mkdirSync, readFileSync, renameSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {journey, recordShadowRoots} from './driver.mjs';

const MOVED = 'Couldn\u2019t find the file. It may have moved or been removed.';

journey(async (t) => {
  const display = await t.display();
  const home = t.home();
  mkdirSync(home.config, { recursive: true });
  writeFileSync(join(home.config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n');
  const folder = join(home.root, 'Incoming');
  mkdirSync(folder);
  writeFileSync(join(folder, 'report.pdf'), 'the user\'s own');

  const [bus] =
    await t.started('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { ready: /^(unix:\S+)$/});
  const fileManager = t.peer(
    join(dirname(t.program), 'zelvo-fake-file-manager'), [], { env: {...process.env, DBUS_SESSION_BUS_ADDRESS: bus } });
  await fileManager.next(/^ready$/);

  const program = await t.start({ display, home, bus, webApp: await t.webApp('downloads_web_app.py') });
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
  // The web view fills the window below the menu bar: its top, in the window.
  const top = (await display.geometry(mainWindow)).height - await page.evaluate(() => innerHeight);

  // Waits for the card of each file named, marks it with that name (its message changes on a failed reveal) and
  // keeps the first one by focusing its reveal button: a card with the focus in it does not dismiss itself.
  const cardsOf = (...names) => page.waitFor((names) => {
    const cards = window.__shadowRoots[0] ? Array.from(window.__shadowRoots[0].querySelectorAll('.card')) : [];
    for (const name of names) {
      const card = cards.find((c) => c.dataset.file === name) ??
        cards.find((c) => c.querySelector('.message').textContent === `Downloaded ${name}`);
      if (!card) {
        return false;
      }
      card.dataset.file = name;
    }
    cards.find((c) => c.dataset.file === names[0]).querySelector('button').focus();
    return true;
  }, { args: [names] });
  const card = (name) => page.evaluate((name) => {
    const found = window.__shadowRoots[0].querySelector(`.card[data-file="${name}"]`);
    return found && {
      message: found.querySelector('.message').textContent,
      buttons: Array.from(found.querySelectorAll('button')).map((b) => [b.textContent, b.disabled]),
    };
  }, name);
  // Clicks the card's "Show in folder" with the pointer, which then rests on the card (and so keeps it), and waits
  // until the card is gone ("dismissed", as a reveal that succeeded does) or says its file was not found ("not
  // found", its button usable again and focused, which keeps the card once the pointer leaves).
  const reveal = async (name) => {
    const [x, y] = await page.evaluate((name) => {
      const button = window.__shadowRoots[0].querySelector(`.card[data-file="${name}"] button`);
      const box = button.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    }, name);
    await display.xdotool('mousemove', '--window', mainWindow, String(x), String(top + y), 'click', '1');
    return page.waitFor((name, moved) => {
      const found = window.__shadowRoots[0].querySelector(`.card[data-file="${name}"]`);
      if (!found) {
        return 'dismissed';
      }
      const button = found.querySelector('button');
      if (found.querySelector('.message').textContent === moved && !button.disabled) {
        button.focus();
        return 'not found';
      }
      return false;
    }, { args: [name, MOVED] });
  };
  // The next call the file manager got: its method and URIs.
  const shown = async () => {
    const { method, uris } = JSON.parse((await fileManager.next(/^(\{.*\})$/))[0]);
    return { method, uris };
  };

  // The same URL twice at once (the server holds the first until the second has come).
  await download('/pair/report.pdf');
  await download('/pair/report.pdf');
  const copies = ['report (1).pdf', 'report (2).pdf'].map((name) => join(folder, name));
  await t.until('both copies written',
    () => copies.every((file) => existsSync(file) && readFileSync(file, 'utf8') === 'file report.pdf'));
  t.equal('the user\'s file', readFileSync(join(folder, 'report.pdf'), 'utf8'), 'the user\'s own');
  // The pointer keeps the second card while its reveal fails, the focus the first until the pointer comes to it.
  await cardsOf('report (1).pdf', 'report (2).pdf');
  t.equal('the two cards', [await card('report (1).pdf'), await card('report (2).pdf')],
    ['report (1).pdf', 'report (2).pdf'].map((name) => ({
      message: `Downloaded ${name}`,
      buttons: [['Show in folder', false], ['Dismiss', false]],
    })));

  // Revealing a file moved away since: the card says so, the file manager hears nothing (its next call is the
  // other file's), and the button works again once the file is back. Each reveal sends exactly the file's URI.
  renameSync(copies[1], `${copies[1]}.moved`);
  t.equal('reveal of a moved file', await reveal('report (2).pdf'), 'not found');
  t.equal('the moved file\'s card', await card('report (2).pdf'),
    { message: MOVED, buttons: [['Show in folder', false], ['Dismiss', false]] });
  t.equal('reveal of the other copy', await reveal('report (1).pdf'), 'dismissed');
  await cardsOf('report (2).pdf'); // the focus back in the moved file's card, which the click took
  t.equal('the file manager shows the other copy', await shown(),
    { method: 'ShowItems', uris: [pathToFileURL(copies[0]).href] });
  renameSync(`${copies[1]}.moved`, copies[1]);
  t.equal('reveal of the moved file put back', await reveal('report (2).pdf'), 'dismissed');
  t.equal('the file manager shows it', await shown(), { method: 'ShowItems', uris: [pathToFileURL(copies[1]).href] });

  // A name that climbs out.
  await download('/files/escape');
  await t.until('the escaping name saved inside the folder', () => existsSync(join(folder, 'escape.txt')));
  t.check('nothing outside the folder', !existsSync(join(home.root, 'escape.txt')));
  await cardsOf('escape.txt');
  t.equal('its card', await card('escape.txt'),
    { message: 'Downloaded escape.txt', buttons: [['Show in folder', false], ['Dismiss', false]] });

  // A download the server answers with 500: a failure card, and no file left in the folder.
  await download('/broken/broken.pdf');
  await page.waitFor(() => Array.from(window.__shadowRoots[0].querySelectorAll('.message'))
                             .some((p) => p.textContent === 'Couldn\u2019t download the file. Please try again.'));
  t.check('no file of the failed download', !existsSync(join(folder, 'broken.pdf')));

  await program.stop();
  if (!t.failed) {
    console.log('downloads: saved in the download folder under free names, each with its card; ' +
      '"Show in folder" reached the file manager with the file\'s URI');
  }
});
