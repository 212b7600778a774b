// The skills bridge script in the real program: the main web view (showing the sign-in page) has
// window.ZelvoSkillRuntime; with nobody signed in a call is refused before anything is sent; with an account
// reported by the account-identity resolver the call reaches the program's "skill_cache_retain", whose refusal (no
// account is active, so the cache has no owner) comes back to the page unchanged.
// Usage: node skills_bridge.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {journey} from './driver.mjs';

journey(async (t) => {
  const display = await t.display();
  // The web application of a signed-out user, which sends the program back to its sign-in page.
  const program = await t.start({ display, webApp: await t.webApp('signed_out_web_app.py') });
  await program.output(/\[Zelvo account\] no account, from signal: none/);
  const page = await program.page('zelvo://localhost/login.html');

  t.equal(
    'the object', await page.evaluate(() => window.ZelvoSkillRuntime && window.ZelvoSkillRuntime.protocolVersion), 1);
  t.equal('nobody signed in', await page.settle(() => window.ZelvoSkillRuntime.retain({ skills: [] })),
    { error: 'Skill execution requires a signed-in account' });
  t.equal("the program's refusal", await page.settle(() => {
    window.__zelvoAccountIdentity = { resolve: () => ({ userId: 'user-1' }) };
    return window.ZelvoSkillRuntime.retain({ skills: [] });
  }),
    { error: 'Skill cache account does not match the active account' });

  await program.stop();
  if (!t.failed) {
    console.log('main web view: ZelvoSkillRuntime present, its calls reach the program');
  }
});
