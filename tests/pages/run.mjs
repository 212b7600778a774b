// Page tests: the local pages and bridge scripts in headless Chromium against a stand-in for the shell's page
// interface, served from a loopback HTTP server. Runs every test (or those whose name contains one of the
// command-line words), one after another, and ends with the line "pages: N passed, N failed"; exits 1 when a
// test failed or the run could not start.
//
//   node tests/pages/run.mjs [word ...]
//
// Needs `npm ci` in tests/ (playwright-core) and Debian's chromium. Screenshots go to test-output/pages/.

import {mkdirSync} from 'node:fs';
import {OUTPUT_DIR, launchBrowser, registeredTests, startServer} from './harness.mjs';

import './bundle.test.mjs';
import './shared.test.mjs';
import './account_identity.test.mjs';
import './theme.test.mjs';
import './theme_reporter.test.mjs';
import './schedules.test.mjs';
import './sign_in.test.mjs';
import './connectors.test.mjs';
import './skills.test.mjs';
import './settings_hotkey.test.mjs';
import './quick_ask.test.mjs';
import './search.test.mjs';
import './settings_general.test.mjs';
import './settings_connectors.test.mjs';
import './settings_forms.test.mjs';
import './settings_add_server.test.mjs';
import './settings_server_forms.test.mjs';
import './notifications.test.mjs';
import './download_feedback.test.mjs';

// A test that hangs (a page that never answers) fails instead of stopping the run.
const TEST_TIME_LIMIT_MS = 60000;

function withTimeLimit(promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no result within ${TEST_TIME_LIMIT_MS} ms`)), TEST_TIME_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function main() {
  const words = process.argv.slice(2);
  const tests = registeredTests().filter(
    (entry) => words.length === 0 || words.some((word) => entry.name.includes(word)),
  );
  mkdirSync(OUTPUT_DIR, { recursive: true });

  let passed = 0;
  let failed = 0;
  let server;
  let browser;
  try {
    server = await startServer();
    browser = await launchBrowser();
  } catch (error) {
    console.log(`could not start: ${error.stack || error}`);
    await server?.close();
    console.log(`pages: 0 passed, ${Math.max(tests.length, 1)} failed`);
    return 1;
  }

  for (const entry of tests) {
    const env = { browser, server, contexts: [] };
    try {
      await withTimeLimit(entry.fn(env));
      passed += 1;
      console.log(`ok - ${entry.name}`);
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${entry.name}`);
      console.log(String(error.stack || error).replace(/^/gm, '    '));
    } finally {
      for (const context of env.contexts) {
        await context.close().catch(() => {});
      }
    }
  }

  await browser.close();
  await server.close();
  console.log(`pages: ${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
