// Runs a command on an Xvfb display of its own (the page driver's, 1280×800), so that GUI test programs run side by
// side without sharing a keyboard, a focus or a screen. Exits with the command's exit code.
//
//   node tests/app_gui/with_display.mjs COMMAND [ARGUMENT...]
//
// ctest starts each case of the GTK backend's test programs this way (tests/shell/gtk/CMakeLists.txt). Listing a
// test program's cases (--gtest_list_tests, as the build does to register them) needs no display and gets none; it
// loads nothing but Node's own modules either, so that a build never needs the tests' packages (tests/node_modules,
// which the page driver imports): the driver is loaded only to run a case.

import {spawn} from 'node:child_process';

const [command, ...args] = process.argv.slice(2);
if (!command) {
  console.error('usage: node with_display.mjs COMMAND [ARGUMENT...]');
  process.exit(2);
}

let outcome;
if (args.includes('--gtest_list_tests')) {
  outcome =
    await new Promise((done) => spawn(command, args, { stdio: 'inherit' }).once('close', (...end) => done(end)));
} else {
  const { Journey } = await import('./driver.mjs');
  const t = new Journey();
  const stop = (code) => async () => {
    await t.cleanUp();
    process.exit(code);
  };
  process.once('SIGINT', stop(130));
  process.once('SIGTERM', stop(143));
  try {
    const display = await t.display();
    const { exited } = t.spawn(command, args, { stdio: 'inherit', env: {...process.env, DISPLAY: display.name } });
    const { code, signal } = await exited;
    outcome = [code, signal];
  } catch (error) {
    console.error(`with_display: ${error.message}`);
    outcome = [1, null];
  }
  await t.cleanUp();
}
const [code, signal] = outcome;
process.exit(code ?? 128 + (signal === 'SIGKILL' ? 9 : signal === 'SIGTERM' ? 15 : 6));
