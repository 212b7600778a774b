// A start of the real program throws no exception, from its first line to the heap trim that ends start-up (once
// the web application has loaded and quick ask is prepared): a throw reads the program's unwind tables, most of a
// megabyte of its file that a start otherwise never touches. The program runs with an unlocked keyring, as a
// user's session has one, and with the throw recorder preloaded (tests/support/preload/throw_recorder.cpp), which
// notes each process's first exception and each heap trim in a file. No page is looked at: the program runs
// without WebKit's remote inspector (see below).
// Usage: node start_up_throws_nothing.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {existsSync, readFileSync} from 'node:fs';
import {dirname, join} from 'node:path';

import {journey} from './driver.mjs';

journey(async (t) => {
  const home = t.home();
  const record = join(home.root, 'throws.txt');
  const display = await t.display();
  const bus = await t.keyring();
  const webApp = await t.webApp('web_app.py', join(home.root, 'requests'));
  const program = await t.start({
    display,
    webApp,
    home,
    bus,
    env: {
      LD_PRELOAD: join(dirname(t.program), 'libzv_throw_recorder.so'),
      ZELVO_THROW_RECORD: record,
      // Under the address sanitizer the recorder stands before its run time in the list of libraries.
      ASAN_OPTIONS: 'verify_asan_link_order=0',
      WEBKIT_INSPECTOR_HTTP_SERVER: undefined,
    },
  });
  const pid = program.child.pid;
  const recorded = () => (existsSync(record) ? readFileSync(record, 'utf8') : '');
  await program.output(/quick-ask window prepared/);
  await t.until('the heap trim that ends start-up', () => recorded().includes(`malloc_trim ${pid} `));

  // Each process's record: "throw PID PROGRAM TYPE" and its frames, up to an empty line. The program's own process
  // and the child that sends the update check's request count; WebKit's processes do not: its network process
  // throws and catches inside libproxy (GIO's proxy look-up of each page load), which is none of the program's
  // code. The journey starts the program without WebKit's remote inspector, whose connection in the program's own
  // process would go through that look-up too.
  const throws = recorded().split('\n\n').filter((block) => block.startsWith('throw '));
  t.equal('exceptions of the program during start-up', throws.filter((block) => block.startsWith(`throw ${pid} `)), []);
  t.equal('exceptions of the update check\'s child',
          throws.filter((block) => / zelvo-fetch /.test(block.split('\n')[0])), []);
});
