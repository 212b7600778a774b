// PDF export in the real program: the web application hands ZelvoConnectors.exportPdf a document, the user answers
// the GTK save dialog (typed through XTest), the hidden renderer prints the document there, and the page gets the
// file's feedback card. The chosen path is a symbolic link to an earlier export of mode 0640 in another folder: the
// print replaces the file the link leads to, with that file's mode, and leaves nothing else in either folder. The cards
// live in a closed shadow root, reached through a recorder of attachShadow put into the page before the first card.
// Usage: node pdf_export.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {execFileSync} from 'node:child_process';
import {chmodSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {journey, recordShadowRoots} from './driver.mjs';

journey(async (t) => {
  const display = await t.display();
  const home = t.home();
  const folder = join(home.root, 'Exports');
  mkdirSync(folder);
  const target = join(folder, 'quarterly.pdf');
  const archive = join(home.root, 'Archive');
  mkdirSync(archive);
  const linked = join(archive, 'quarterly-2024.pdf');
  writeFileSync(linked, 'the earlier export');
  chmodSync(linked, 0o640);
  symlinkSync(linked, target);

  const program = await t.start({ display, home, webApp: await t.webApp('downloads_web_app.py') });
  const page = await program.page((url) => url.startsWith('http://127.0.0.1:'));
  await page.waitFor(() => document.readyState === 'complete' && document.body && window.ZelvoConnectors);
  const mainWindow = await program.window(/^Zelvo: Your Private AI Assistant$/);
  await page.evaluate(recordShadowRoots);
  await page.evaluate(() => {
    window.__exported = null;
    window.ZelvoConnectors
      .exportPdf('<!DOCTYPE html><h1>Quarterly report</h1><script>document.write("SCRIPT RAN")</script>',
        { fileName: 'Report: Q1' })
      .then(
        (outcome) => {
          window.__exported = outcome;
        },
        (error) => {
          window.__exported = { error: String(error) };
        });
  });

  // The save dialog: the smallest visible window, other than the main one, large enough to be a dialog.
  const dialog = await t.until('the save dialog', async () => {
    let found;
    for (const window of await display.windows(/.*/, { visible: true })) {
      const { width, height } = await display.geometry(window);
      if (window !== mainWindow && width > 300 && height > 200 && width < 1280 &&
        (!found || width * height < found.area)) {
        found = { window, area: width * height };
      }
    }
    return found?.window;
  });
  // Without a window manager nothing moves the keyboard focus to a new window: the user's click on the name field
  // stands in for it, then the field's text is replaced by the target's path.
  await display.xdotool('windowfocus', '--sync', dialog);
  await display.xdotool('mousemove', '--window', dialog, '300', '15', 'click', '1');
  await display.xdotool('key', '--clearmodifiers', 'ctrl+a');
  await display.xdotool('type', '--delay', '20', target);
  await display.xdotool('key', 'Return');
  // The path names an existing file: the chooser asks before replacing it (a window smaller than the chooser, and
  // not the screen-wide one), and the user confirms with its default button, "Replace".
  const confirm = await t.until('the replace question', async () => {
    for (const window of await display.windows(/.*/, { visible: true })) {
      const { width, height } = await display.geometry(window);
      if (window !== mainWindow && window !== dialog && width > 300 && height > 100 && width < 1000) {
        return window;
      }
    }
    return undefined;
  });
  await display.xdotool('windowfocus', '--sync', confirm);
  await display.xdotool('key', 'Return');

  await page.waitFor(() => window.__exported !== null);
  t.equal('the answer', await page.evaluate(() => window.__exported), { status: 'saved' });
  t.check('the chosen path still a link', lstatSync(target).isSymbolicLink());
  t.check('the PDF in the file it leads to', readFileSync(linked).subarray(0, 5).toString() === '%PDF-');
  t.equal('that file\'s mode kept', (statSync(linked).mode & 0o777).toString(8), '640');
  t.equal('nothing else beside the link', readdirSync(folder), ['quarterly.pdf']);
  t.equal('nothing else beside the file', readdirSync(archive), ['quarterly-2024.pdf']);
  const text = execFileSync('pdftotext', [linked, '-']).toString();
  t.check('the document printed', text.includes('Quarterly report'), text);
  t.check('its script not run', !text.includes('SCRIPT RAN'), text);
  await page.waitFor(() => window.__shadowRoots[0] && window.__shadowRoots[0].querySelectorAll('.card').length === 1);
  t.equal('the card',
    await page.evaluate(
      () => Array.from(window.__shadowRoots[0].querySelectorAll('.message')).map((p) => p.textContent)),
    ['Downloaded quarterly.pdf']);

  await program.stop();
  if (!t.failed) {
    console.log('pdf export: saved where the user chose, printed without its script, with its card');
  }
});
