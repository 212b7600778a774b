// The start of the journeys about the prepared quick-ask window: the real program on a display of its own with the
// signed-in user's stand-in web application (web_app.py), once its main window shows the web application and quick
// ask has been prepared hidden. Gives { home, display, webApp, program, main (the main view's Page), search (the
// quick-ask page's Page, its document complete) }.

import {join} from 'node:path';

export async function startWithQuickAskPrepared(t) {
  const home = t.home();
  const display = await t.display();
  const webApp = await t.webApp('web_app.py', join(home.root, 'requests'));
  const program = await t.start({ display, webApp, home });
  await program.window(/^Zelvo: Your Private AI Assistant$/);
  const main = await program.page(`${webApp}/`);
  await main.waitFor(() => document.readyState === 'complete');
  await program.output(/quick-ask window prepared/);
  const search = await program.page('zelvo://localhost/search.html');
  await search.waitFor(() => document.readyState === 'complete');
  return { home, display, webApp, program, main, search };
}
