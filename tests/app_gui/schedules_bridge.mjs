// The schedules bridge script in the real program: the main web view's top document has window.ZelvoSchedules,
// and its connect reaches the program's coordinator through the real page interface (with no account signed in,
// the coordinator's answer is "no account is signed in"); a replace without a list is refused by the bridge.
// Usage: node schedules_bridge.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {journey} from './driver.mjs';

journey(async (t) => {
  const display = await t.display();
  // The web application of a signed-out user, which sends the program back to its sign-in page.
  const program = await t.start({ display, webApp: await t.webApp('signed_out_web_app.py') });
  await program.output(/\[Zelvo account\] no account, from signal: none/);
  const page = await program.page('zelvo://localhost/login.html');

  t.equal('window.ZelvoSchedules', await page.evaluate(() => Object.keys(window.ZelvoSchedules || {}).join(',')),
    'connect,replaceSchedules,runNow,getPendingRuns,getUnsettledRuns,reportRunStatus,onWorkAvailable');
  t.equal("connect: the coordinator's answer",
    await page.settle(() => window.ZelvoSchedules.connect({ accountId: 'acct-gui', protocolVersion: 1 })),
    { error: 'no account is signed in' });
  // A replace without a list would delete every schedule: the bridge refuses it before anything is sent.
  t.equal('replaceSchedules without a list',
    await page.settle(() => window.ZelvoSchedules.replaceSchedules({ connectionId: 'c' })),
    { error: 'replaceSchedules needs schedules as an array; pass an empty array to remove every schedule' });

  await program.stop();
  if (!t.failed) {
    console.log('main web view: window.ZelvoSchedules is there and its connect reaches the coordinator');
  }
});
