// The program's local pages inside frames, in the real program. A hostile stand-in of the web application
// (framing_web_app.py) holds a frame of another origin, which frames the settings page and quick ask's page: neither
// loads there (each frame keeps its empty document, and the program logs the refusal), so no disguised click
// reaches their controls.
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

  t.check('the program runs on', program.running);
});
