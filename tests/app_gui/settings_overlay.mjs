// The settings overlay in the real program: Ctrl+, (the menu bar's accelerator) opens it over the main web view, and
// after each resize of the main window (smaller, then the whole screen) it covers the whole client area below the
// menu bar again, as the main web view does. Geometry: the overlay page's viewport is the window's inner size less
// the menu bar (whose height is the window's height less the main web view's). Screenshot: the overlay page is
// painted one colour edge to edge (a fixed layer added through the inspector), and the window's picture below the
// menu bar holds that colour only, which the viewport size alone cannot show (an overlay of the right size at the
// wrong place would leave a strip of the window uncovered). Screenshots are kept in the output folder.
// Usage: node settings_overlay.mjs <zelvo-desktop test harness (desktop_harness.cpp)> <output folder>

import {join} from 'node:path';

import {colours, journey} from './driver.mjs';

journey(async (t) => {
  const home = t.home();
  const display = await t.display();
  const webApp = await t.webApp('web_app.py', join(home.root, 'requests'));
  const program = await t.start({ display, webApp, home });
  const window = await program.window(/^Zelvo: Your Private AI Assistant$/);
  const main = await program.page(`${webApp}/`);
  await main.waitFor(() => document.readyState === 'complete');
  const bar = (await display.geometry(window)).height - await main.evaluate(() => innerHeight);
  t.check('menu bar: a strip above the web views', bar > 10 && bar < 80, `${bar} px`);

  // Ctrl+, (the menu bar's accelerator, before the page's own key handling) opens the overlay; the layer marks it
  // once it has loaded.
  await display.xdotool('windowfocus', '--sync', window, 'key', 'ctrl+comma');
  const overlay = await program.page('zelvo://localhost/settings.html').catch((error) => {
    throw new Error(`overlay: Ctrl+, did not open the settings overlay (${error.message})`);
  });
  await overlay.waitFor(() => {
    if (document.readyState !== 'complete' || document.body === null) {
      return false;
    }
    const layer = document.getElementById('zelvo-test-layer') || document.createElement('div');
    layer.id = 'zelvo-test-layer';
    layer.style.cssText = 'position:fixed;inset:0;background:#ff00ff;z-index:2147483647';
    document.body.appendChild(layer);
    return true;
  });

  // The window's inner size, the overlay's viewport and the window's picture all agree.
  const covers = async (name, width, height) => {
    const want = `${width}x${height}`;
    const below = `${width}x${height - bar}`;
    const file = join(t.out, `overlay-${name}.png`);
    let size = '';
    let viewport = '';
    let seen = [];
    await t
      .until(`overlay (${name})`,
        async () => {
          const geometry = await display.geometry(window);
          size = `${geometry.width}x${geometry.height}`;
          viewport = await overlay.evaluate(() => `${innerWidth}x${innerHeight}`);
          if (size !== want || viewport !== below) {
            return false;
          }
          seen = await colours(await display.screenshot(window, file), { top: bar });
          return seen.length === 1 && seen[0] === '#FF00FF';
        })
      .catch((error) => t.fail(`overlay (${name}): window ${size}, overlay viewport ${viewport}, ` +
               `colours in the window '${seen.join(' ')}', expected ${below} below the menu bar covered ` +
               `(${error.message})`));
  };

  await covers('opened', 1200, 800);
  await display.xdotool('windowsize', window, '900', '600');
  await covers('smaller', 900, 600);
  await display.xdotool('windowmove', window, '0', '0', 'windowsize', window, '1280', '800');
  await covers('larger', 1280, 800);

  if (!t.failed) {
    console.log(`overlay: covers the window below the ${bar} px menu bar as opened, at 900×600 and at 1280×800; ` +
      `${join(t.out, 'overlay-*.png')}`);
  }
});
