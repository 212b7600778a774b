// The sign-in page of the web application replaces itself with the signed-in application at once, while the
// bridges of the sign-in document are still setting themselves up. In the real program, twenty such redirects
// (redirect_web_app.py): in each, one page event must reach the signed-in document's connectors bridge once, so it
// is relayed as one DOM event, not one per document the bridge ran in.
// Usage: node events_after_redirect.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {journey} from './driver.mjs';

const ROUNDS = 20;

journey(async (t) => {
  const display = await t.display();
  const webApp = await t.webApp('redirect_web_app.py', 'redirect-user', String(ROUNDS));
  const program = await t.start({ display, webApp });
  // The main web view, wherever in the web application its rounds are.
  const page = await program.page((url) => url.startsWith(`${webApp}/`));
  const rounds = await page.waitFor(() => window.rounds, { timeout: 120000 }).catch((error) => {
    throw new Error(`the rounds did not end (${error.message})`);
  });
  t.check("each round's event must be relayed once and heard once (relayed/heard)",
    rounds.length === ROUNDS && rounds.every((round) => round === '1/1'), JSON.stringify(rounds));

  await program.stop();
});
