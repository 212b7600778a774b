// The program's local pages inside frames, in the real program. A hostile stand-in of the web application
// (framing_web_app.py) holds a frame of another origin, which frames the settings page and quick ask's page: neither
// loads there (each frame keeps its empty document, and the program logs the refusal), so no disguised click
// reaches their controls. A frame whose URL is a local page's all the same is no local page's caller: no other site
// can make one now, but a local page's own script can (an empty frame written from its parent, then moved to the
// settings page's address by history), and its calls are refused as an unknown page's are, while the same command
// from the top document goes through: quick ask's page, its view's top document, calls as ever.
// Usage: node local_pages_in_frames.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {journey} from './driver.mjs';

const LOCAL_PAGES = ['zelvo://localhost/settings.html', 'zelvo://localhost/search.html'];

journey(async (t) => {
  const display = await t.display();
  const webApp = await t.webApp('framing_web_app.py');
  const program = await t.start({ display, webApp });
  const main = await program.page(`${webApp}/`);
  await main.waitFor(() => document.readyState === 'complete');

  // Decided once each framed page was refused, or (the fault) once a frame shows one.
  const refused = (url) => program.stdout.includes(`refused a local page in a frame: "${url}"`);
  const frames = await t.until('the framed local pages decided', async () => {
    const seen = await main.frames();
    const shown = seen.some((frame) => frame.url.startsWith('zelvo:'));
    return (shown || LOCAL_PAGES.every(refused)) && seen;
  });
  const other = frames.find((frame) => /^http:\/\/localhost:\d+\/frame$/.test(frame.url));
  t.check('the frame of another origin loaded', other, JSON.stringify(frames));
  t.equal('its two frames show no local page',
    frames.filter((frame) => frame.parent === other?.id).map((frame) => frame.url), ['about:blank', 'about:blank']);
  t.equal('the program refused both', LOCAL_PAGES.filter(refused), LOCAL_PAGES);

  // Quick ask's page, prepared hidden once the web application's page loaded, is a view's top document as ever.
  await program.output(/quick-ask window prepared/);
  const search = await program.page('zelvo://localhost/search.html');
  await search.waitFor(() => document.readyState === 'complete');
  const settings = () => window.__ZELVO__.invoke('get_app_settings', {}).then((value) => value.search_shortcut);
  t.equal('the top document of a local page calls', await search.settle(settings), { ok: 'Ctrl+L' });

  // A frame at the settings page's address, made by the local page's own script.
  const address = await search.evaluate(() => new Promise((made) => {
    const frame = document.createElement('iframe');
    frame.src = 'about:blank';
    frame.onload = () => {
      frame.contentDocument.open(); // the frame's document takes its parent's address
      frame.contentDocument.close();
      frame.contentWindow.history.replaceState(null, '', 'zelvo://localhost/settings.html');
      made(frame.contentWindow.location.href);
    };
    document.body.append(frame);
  }));
  t.equal('the frame shows the settings page\'s address', address, 'zelvo://localhost/settings.html');
  t.equal('its call is refused as an unknown page\'s',
    await search.evaluateInFrame('zelvo://localhost/settings.html',
      () => window.__ZELVO__.invoke('get_app_settings', {}).then(() => 'answered', (error) => String(error))),
    'command get_app_settings is not allowed for this page');
  t.check('the program runs on', program.running);
});
