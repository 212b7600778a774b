// The page driver of the whole-program GUI tests: every journey under tests/app_gui starts the program, waits and
// acts through this one module, in one process with one inspector connection per web view. A journey is a Node
// script that ctest runs as
//
//   node tests/app_gui/<journey>.mjs <zelvo-desktop test harness> [output folder]
//
// (the harness is tests/app_gui/desktop_harness.cpp: the product's start-up on GTK with a stand-in web
// application), written as
//
//   import {journey} from './driver.mjs';
//
//   journey(async (t) => {
//     const display = await t.display();
//     const program = await t.start({ display, webApp: await t.webApp('web_app.py', log) });
//     const page = await program.page((url) => url.startsWith('http://127.0.0.1:'));
//     await page.waitFor(() => document.readyState === 'complete');
//     t.equal('the version global', await page.evaluate(() => typeof window.zelvoDesktopVersion), 'string');
//   });
//
// Every wait has a safety limit (a minute unless a call says otherwise), never a measure of speed: the journeys
// run side by side, on a loaded machine too.
//
// The journey (t):
//   t.program, t.out             the harness and the output folder (made when named) from the command line
//   t.display({ width, height }) an Xvfb display of the journey's own, 1280×800 unless asked otherwise (-displayfd:
//                                the server takes a free number itself, so journeys run side by side)
//   t.twoMonitorDisplay()        Xorg with the dummy driver and two monitors side by side: left 1280×800 at 0,0
//                                (the primary), right 1024×768 at 1280,100; skips the journey where this machine
//                                cannot start Xorg
//   t.webApp(script, ...args)    starts a stand-in web application of this folder (a page_server.py script); its
//                                address
//   t.keyring()                  a D-Bus session of the journey's own whose Secret Service is a new unlocked keyring
//                                (tests/support/with-keyring.sh); its bus address
//   t.spawn(command, args, options)
//                                starts a child (node:child_process options); { child, exited (a promise of
//                                { code, signal }) }
//   t.started(command, args, { ready, env })
//                                starts a child (a peer; env is its whole environment, the journey's by default) and
//                                waits for a line of its standard output matching the RegExp ready; the match's
//                                groups (the whole line when it has none)
//   t.peer(command, args, { env }) starts a child as t.started does and gives the lines of its standard output (a
//                                Lines), for a peer that reports what it sees line by line
//   t.home()                     a folder of the test's own: { root, run (0700), config, data, bin }
//   t.start({ display, webApp, home, bus, env })
//                                starts the harness on display (a GuiProgram): in home (a new one unless given) with
//                                HOME and the XDG folders there and home.bin first on PATH (for stand-in commands),
//                                the web application's address in ZELVO_TEST_WEB_APP, the bus (an address) in
//                                DBUS_SESSION_BUS_ADDRESS, without the test-mode, theme, browser and desktop
//                                variables of the caller, then env (a value of undefined unsets a variable)
//   t.until(what, probe, { timeout })
//                                for what lies outside the pages (windows, files, servers): calls probe (it may be
//                                async) until it gives a truthy value and returns that value; throws "<what>: ..."
//                                at the limit
//   t.check(what, ok, detail), t.equal(what, got, expected), t.fail(text)
//                                record a failure and go on (equal compares deeply); the first failure shows the
//                                ends of each program's output
//   t.skip(text)                 ends the journey as skipped
// A thrown error ends the journey as failed. Whatever the journey started is stopped at its end (children with
// SIGTERM, then awaited; the inspector connections closed) and its folders are removed. The exit code is 0, 1 (a
// failure) or 77 (skipped).
//
// The program (GuiProgram):
//   program.home, program.display, program.stdout, program.stderr (what it has written so far), program.running
//   program.output(pattern, { stream, timeout })
//                                waits for a line of its standard output ("stdout", the default), its error output
//                                ("stderr") or either ("both") that matches the RegExp; the match
//   program.page(url, { timeout })
//                                waits until one of its web views shows url (a text, a RegExp or a predicate of the
//                                URL, from the inspector's list of web views) and connects to that web view; a Page.
//                                The inspector takes one connection per web view (it closes a second one: close
//                                the first with page.close()), and says nothing more on a connection whose web view
//                                lost its web process: close that one and connect anew
//   program.window(title, { timeout })
//                                waits for a visible window whose title matches the RegExp; its id
//   program.webProcesses()       the process ids of its WebKit web processes (its children of that name)
//   program.stop()               ends it (SIGTERM) and waits; { code, signal }
//   program.exited               a promise of { code, signal }
//
// The lines of a child (Lines):
//   lines.next(pattern, { timeout })
//                                waits for the first line not taken yet that matches the RegExp (the lines before it
//                                are taken too, so each line answers once) and gives the match's groups (the whole
//                                line when it has none); one wait at a time
//
// The page (Page): one connection to WebKitGTK's remote inspector, kept while its web view navigates.
//   page.evaluate(fn, ...args)   runs fn(...args) in the top document and gives its value, a promise awaited in the
//                                page; fn is a function (its text is sent, so it sees only its arguments, passed as
//                                JSON) or an expression's text. A throw or rejection fails with PageError (its
//                                text), a navigation before the promise settles with Navigated, no answer within a
//                                minute with a plain Error
//   page.settle(fn, ...args)     the same outcome as { ok: value } or { error: the rejection's message }
//   page.waitFor(fn, { args, timeout })
//                                awaits, in the page, a promise that resolves once fn(...args) gives a truthy
//                                value (a throw counts as not yet), begun again in each new document while the page
//                                navigates; that value
//   page.frames()                the frames below the top frame, as the inspector's resource tree shows them now:
//                                { id, parent, url } each (a frame whose load was refused shows its earlier document's)
//   page.evaluateInFrame(url, fn, ...args)
//                                as evaluate, in the document of the first frame below the top whose URL is url (a
//                                text, a RegExp or a predicate of the URL); fails when no such frame has a document
//   page.close()
//
// The display (Display):
//   display.name                 ":N", for DISPLAY
//   display.run(command, ...args) runs an X client on this display; its standard output
//   display.xdotool(...args)     keys, typing, the pointer and window moves through XTest
//   display.windows(title, { visible })
//                                the ids of the windows whose title matches the RegExp
//   display.geometry(window)     { x, y, width, height } (xwininfo)
//   display.screenshot(window, file) the window's picture (ImageMagick's import)
//   display.close(window)        asks the window to close as a window manager does (close_window.py)
// recordShadowRoots, for page.evaluate: from then on the page keeps every shadow root it attaches, closed ones too,
// in window.__shadowRoots (the download cards live in a closed one).
// pixel(file, x, y) and colours(file, { top }) read a picture: one pixel ("srgb(r,g,b)"), its distinct colours
// ("#RRGGBB"; below its first `top` rows when given).

import {execFile, spawn} from 'node:child_process';
import {chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import {isDeepStrictEqual, promisify} from 'node:util';
import WebSocket from 'ws';

export const HERE = dirname(fileURLToPath(import.meta.url));
export const TESTS_DIR = resolve(HERE, '..');

const WAIT_LIMIT_MS = 60000;
const EVALUATE_LIMIT_MS = 60000;
// How often the driver looks again at what sends no event: windows, files, the inspector's list of web views; and
// how often a page's own wait looks at its condition.
const LOOK_AGAIN_MS = 100;

const execFileAsync = promisify(execFile);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

class Skip extends Error {}

// Runs body(t) as the journey of this process, then exits with its outcome.
export async function journey(body) {
  const t = new Journey(process.argv[2], process.argv[3]);
  const interrupted = (code) => async () => {
    await t.cleanUp();
    process.exit(code);
  };
  process.once('SIGINT', interrupted(130));
  process.once('SIGTERM', interrupted(143));
  let code;
  try {
    await body(t);
    code = t.failed ? 1 : 0;
  } catch (error) {
    if (error instanceof Skip) {
      console.log(`skipped: ${error.message}`);
      code = 77;
    } else {
      t.fail(error instanceof Error ? error.stack : String(error));
      code = 1;
    }
  }
  await t.cleanUp();
  process.exit(code);
}

export class Journey {
  constructor(program, out) {
    this.program = program;
    this.out = out;
    if (out) {
      mkdirSync(out, { recursive: true });
    }
    this.failed = false;
    this.programs = [];
    this.stops = []; // what to undo at the end, the last first
  }

  fail(text) {
    console.log(text);
    if (!this.failed) {
      for (const program of this.programs) {
        console.log(`--- stdout\n${tail(program.stdout)}--- stderr\n${tail(program.stderr)}---`);
      }
    }
    this.failed = true;
  }

  check(what, ok, detail = '') {
    if (!ok) {
      this.fail(detail ? `${what}: ${detail}` : what);
    }
    return !!ok;
  }

  equal(what, got, expected) {
    return this.check(
      what, isDeepStrictEqual(got, expected), `expected ${JSON.stringify(expected)}, saw ${clip(JSON.stringify(got))}`);
  }

  skip(text) {
    throw new Skip(text);
  }

  async until(what, probe, { timeout = WAIT_LIMIT_MS } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      let problem = '';
      try {
        const value = await probe();
        if (value) {
          return value;
        }
      } catch (error) {
        problem = ` (${error.message})`;
      }
      if (Date.now() >= end) {
        throw new Error(`${what}: not within ${timeout} ms${problem}`);
      }
      await pause(LOOK_AGAIN_MS);
    }
  }

  home() {
    const root = mkdtempSync(join(tmpdir(), 'zelvo-gui-'));
    const home = { root };
    for (const name of ['run', 'config', 'data', 'bin']) {
      mkdirSync((home[name] = join(root, name)));
    }
    chmodSync(home.run, 0o700);
    this.stops.push(() => rmSync(root, { recursive: true, force: true }));
    return home;
  }

  // Starts a child that the journey ends with SIGTERM, and awaits, at its end.
  spawn(command, args, options = {}) {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    const exited = new Promise((done) => child.once('close', (code, signal) => done({ code, signal })));
    child.once('error', () => {}); // a command that cannot start ends as "close" with a code
    this.stops.push(async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
      }
      await exited;
    });
    return { child, exited };
  }

  async started(command, args, { ready, env } = {}) {
    return this.peer(command, args, { env }).next(ready);
  }

  peer(command, args, { env } = {}) {
    const { child, exited } = this.spawn(command, args, env ? { env } : {});
    return new Lines(child.stdout, exited, command, child.stderr);
  }

  async display({ width = 1280, height = 800 } = {}) {
    const { child, exited } =
      this.spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
        { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    const [number] = await lineOf(child.stdio[3], /^\d+$/, exited, 'Xvfb', child.stderr);
    return new Display(`:${number}`);
  }

  async twoMonitorDisplay() {
    const dir = this.home().root;
    mkdirSync(join(dir, 'xorg.conf.d'));
    // No input devices of the machine's own: the journeys type and move the pointer through XTest.
    writeFileSync(join(dir, 'xorg.conf'), `Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2304 900
  EndSubSection
EndSection
`);
    // Xvfb cannot serve this: it has a single RandR output, and GTK lists only monitors that carry an output
    // (monitors made with `xrandr --setmonitor … none` are skipped). Xorg with the dummy video driver has sixteen
    // virtual outputs, two of which xrandr switches on here.
    const { child, exited } = this.spawn('Xorg',
      [
        '-displayfd', '3', '-config', join(dir, 'xorg.conf'), '-configdir', join(dir, 'xorg.conf.d'), '-noreset',
        '-nolisten', 'tcp', '-logfile', join(dir, 'xorg.log')
      ],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let number;
    try {
      [number] = await lineOf(child.stdio[3], /^\d+$/, exited, 'Xorg');
    } catch (error) {
      // Xorg needs root and a virtual console (and xserver-xorg-video-dummy).
      this.skip(`this machine cannot start an X server with two monitors (${error.message})`);
    }
    const display = new Display(`:${number}`);
    const xrandr = (...args) => display.run('xrandr', ...args);
    await xrandr('--newmode', 'zelvo-1280x800', '83.50', '1280', '1352', '1480', '1680', '800', '803', '809', '831',
      '-hsync', '+vsync');
    await xrandr('--addmode', 'DUMMY0', 'zelvo-1280x800');
    await xrandr('--addmode', 'DUMMY1', '1024x768');
    await xrandr('--output', 'DUMMY0', '--mode', 'zelvo-1280x800', '--pos', '0x0', '--primary', '--output', 'DUMMY1',
      '--mode', '1024x768', '--pos', '1280x100');
    const monitors = await xrandr('--listmonitors');
    if (!/DUMMY0 1280\/\d+x800\/\d+\+0\+0/.test(monitors) || !/DUMMY1 1024\/\d+x768\/\d+\+1280\+100/.test(monitors)) {
      throw new Error(`two monitors: unexpected layout\n${monitors}`);
    }
    return display;
  }

  async webApp(script, ...args) {
    const [port] = await this.started('python3', [join(HERE, script), ...args], { ready: /^\d+$/});
    return `http://127.0.0.1:${port}`;
  }

  async keyring() {
    // The session lasts as long as its `cat`, which ends when the journey closes its standard input.
    const { child, exited } = this.spawn('sh',
      [
        join(TESTS_DIR, 'support', 'with-keyring.sh'), 'sh', '-c',
        'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'
      ],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stops.push(() => child.stdin.end());
    const [address] = await lineOf(child.stdout, /^\S+$/, exited, 'with-keyring.sh', child.stderr);
    return address;
  }

  async start({ display, webApp, home = this.home(), bus, env = {} }) {
    const inspector = await freePort();
    const variables = {...process.env };
    for (const name of ['ZELVO_E2E_TESTING', 'LOCALAPPDATA', 'GTK_THEME', 'BROWSER', 'XDG_CURRENT_DESKTOP']) {
      delete variables[name];
    }
    Object.assign(variables, {
      DISPLAY: display.name,
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}`,
      HOME: home.root,
      XDG_CONFIG_HOME: home.config,
      XDG_DATA_HOME: home.data,
      XDG_RUNTIME_DIR: home.run,
      PATH: `${home.bin}:${process.env.PATH}`,
      // The start-up update check finds a closed loopback port (no test can bind port 1) and the window comes up
      // at once, without reaching the network; a journey of the updater passes its own server.
      ZELVO_UPDATE_MANIFEST_URL: 'http://127.0.0.1:1/desktop/linux/latest.json',
    });
    if (webApp) {
      variables.ZELVO_TEST_WEB_APP = webApp;
    }
    if (bus) {
      variables.DBUS_SESSION_BUS_ADDRESS = bus;
    }
    for (const [name, value] of Object.entries(env)) {
      if (value === undefined) {
        delete variables[name];
      } else {
        variables[name] = value;
      }
    }
    const { child, exited } = this.spawn(this.program, [], { env: variables });
    const program = new GuiProgram(this, child, exited, { display, home, inspector });
    this.programs.push(program);
    return program;
  }

  async cleanUp() {
    while (this.stops.length > 0) {
      try {
        await this.stops.pop()();
      } catch (error) {
        console.log(`clean-up: ${error.message}`);
      }
    }
  }
}

export class GuiProgram {
  constructor(t, child, exited, { display, home, inspector }) {
    this.t = t;
    this.child = child;
    this.exited = exited;
    this.display = display;
    this.home = home;
    this.inspector = inspector;
    this.stdout = '';
    this.stderr = '';
    this.listeners = new Set(); // called on each piece of output and at the end
    for (const stream of ['stdout', 'stderr']) {
      child[stream].setEncoding('utf8');
      child[stream].on('data', (chunk) => {
        this[stream] += chunk;
        for (const listener of this.listeners) {
          listener();
        }
      });
    }
    exited.then(() => {
      for (const listener of this.listeners) {
        listener();
      }
    });
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  output(pattern, { stream = 'stdout', timeout = WAIT_LIMIT_MS } = {}) {
    const streams = stream === 'both' ? ['stdout', 'stderr'] : [stream];
    return new Promise((done, failed) => {
      const finish = (outcome) => {
        clearTimeout(timer);
        this.listeners.delete(look);
        outcome();
      };
      const look = () => {
        const lines = streams.flatMap((name) => this[name].split('\n'));
        const found = lines.map((line) => line.match(pattern)).find(Boolean);
        if (found) {
          finish(() => done(found));
        } else if (!this.running) {
          finish(() => failed(new Error(`no output line matching ${pattern}: the program ended`)));
        }
      };
      const timer = setTimeout(
        () => finish(() => failed(new Error(`no output line matching ${pattern} within ${timeout} ms`))), timeout);
      this.listeners.add(look);
      look();
    });
  }

  window(title, { timeout = WAIT_LIMIT_MS } = {}) {
    return this.t.until(`a visible window titled ${title}`,
      async () => (await this.display.windows(title, { visible: true }))[0], { timeout });
  }

  async page(url, { timeout = WAIT_LIMIT_MS } = {}) {
    const matches = urlMatcher(url);
    const path = await this.t.until(`a web view showing ${url}`, async () => {
      if (!this.running) {
        throw new Error('the program ended');
      }
      return (await inspectorTargets(this.inspector)).find((target) => matches(target.url))?.path;
    }, { timeout });
    const page = new Page(`ws://127.0.0.1:${this.inspector}${path}`);
    this.t.stops.push(() => page.close());
    await page.opened;
    return page;
  }

  async webProcesses() {
    // pgrep ends with 1 when it finds none; the kernel cuts a process's name to 15 characters.
    const found =
      await execFileAsync('pgrep', ['-x', '-P', String(this.child.pid), 'WebKitWebProces']).catch((error) => error);
    return (found.stdout ?? '').split('\n').filter(Boolean).map(Number);
  }

  async stop() {
    if (this.running) {
      this.child.kill('SIGTERM');
    }
    return this.exited;
  }
}

// The web views the inspector offers, { url, path } each, from its list page: the inspector has no other list.
async function inspectorTargets(port) {
  const listing = await (await fetch(`http://127.0.0.1:${port}/`)).text();
  const targets = [];
  for (const [, row] of listing.matchAll(/<tr>(.*?)<\/tr>/gs)) {
    const url = row.match(/class="targeturl">(.*?)<\/div>/s);
    const path = row.match(/window\.location\.host \+ '(\/socket\/[^']+)'/);
    if (url && path) {
      targets.push({ url: unescapeHtml(url[1]), path: path[1] });
    }
  }
  return targets;
}

function unescapeHtml(text) {
  const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  return text.replace(/&(#x[0-9a-f]+|#\d+|\w+);/gi, (whole, name) => {
    if (name[0] !== '#') {
      return named[name] ?? whole;
    }
    return String.fromCodePoint(name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : +name.slice(1));
  });
}

export class Page {
  constructor(address) {
    this.socket = new WebSocket(address);
    this.nextId = 1;
    this.replies = new Map();
    // The page target (replaced when a navigation moves the web view to another web process), its top frame, and
    // the execution context of the top frame's document. A promise of an older document is never answered, so
    // the awaits on one are failed when its document goes.
    this.target = null;
    this.mainFrame = null;
    this.context = null;
    this.frameContexts = new Map(); // frame id → the execution context of its document, for every frame
    this.awaiting = new Set();
    this.documentListeners = new Set();
    this.closed = false;
    this.opened = new Promise((done, failed) => {
      this.targetKnown = done;
      this.notOpened = failed;
      this.socket.once('error', failed);
    });
    this.socket.on('message', (data) => this.receive(JSON.parse(data.toString())));
    this.socket.on('close', () => {
      this.closed = true;
      const closed = new Error('the inspector closed the connection');
      this.notOpened(closed); // nothing once the page's target was known
      for (const { failed } of this.replies.values()) {
        failed(closed);
      }
      this.replies.clear();
      for (const entry of this.awaiting) {
        entry.failed(closed);
      }
    });
  }

  // Commands for the page travel wrapped in Target.sendMessageToTarget; their replies and the page's events come
  // back in Target.dispatchMessageFromTarget.
  receive(message) {
    if (message.method === 'Target.targetCreated') {
      const info = message.params.targetInfo;
      if (info.type === 'page' && !info.isProvisional) {
        this.useTarget(info.targetId);
      }
    } else if (message.method === 'Target.didCommitProvisionalTarget') {
      this.useTarget(message.params.newTargetId);
    } else if (message.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(message.params.message);
      if (inner.id !== undefined) {
        const reply = this.replies.get(inner.id);
        this.replies.delete(inner.id);
        if (inner.error) {
          reply?.failed(new Error(`the inspector refused: ${JSON.stringify(inner.error)}`));
        } else {
          reply?.done(inner.result);
        }
      } else if (message.params.targetId === this.target) {
        this.event(inner);
      }
    }
  }

  useTarget(target) {
    this.target = target;
    this.mainFrame = null;
    this.frameContexts.clear();
    this.newDocument(null);
    this.send('Page.enable')
      .then(() => this.send('Page.getResourceTree'))
      .then((tree) => {
        this.mainFrame = tree.frameTree.frame.id;
        return this.send('Runtime.enable'); // reports the contexts there are, then each new one
      })
      .catch(() => {})
      .finally(() => this.targetKnown());
  }

  event(message) {
    if (message.method === 'Page.frameNavigated' && !message.params.frame.parentId) {
      this.mainFrame = message.params.frame.id;
    } else if (message.method === 'Runtime.executionContextCreated') {
      const context = message.params.context;
      if (context.type === 'normal') {
        this.frameContexts.set(context.frameId, context.id);
      }
      if (context.type === 'normal' && context.frameId === this.mainFrame) {
        this.newDocument(context.id);
      }
    }
  }

  newDocument(context) {
    this.context = context;
    for (const entry of this.awaiting) {
      if (entry.context !== context) {
        entry.failed(new Navigated());
      }
    }
    for (const listener of this.documentListeners) {
      listener();
    }
  }

  send(method, params = {}) {
    if (this.closed) {
      return Promise.reject(new Error('the inspector connection is closed'));
    }
    const id = this.nextId++;
    const reply = new Promise((done, failed) => this.replies.set(id, { done, failed }));
    this.socket.send(JSON.stringify({
      id,
      method: 'Target.sendMessageToTarget',
      params: { targetId: this.target, message: JSON.stringify({ id, method, params }) }
    }));
    return reply;
  }

  // The value of expression in the top document (or in the document of a frame's execution context), a promise
  // awaited in the page.
  async value(expression, frameContext = undefined) {
    const evaluated = await this.send('Runtime.evaluate', {
      expression: `Promise.resolve(${expression})`,
      ...(frameContext === undefined ? {} : { contextId: frameContext })
    });
    if (evaluated.wasThrown) {
      throw new PageError(evaluated.result);
    }
    const promise = evaluated.result.objectId;
    const context = JSON.parse(promise).injectedScriptId; // the execution context's id
    if (context !== (frameContext ?? this.context)) {
      throw new Navigated();
    }
    let entry;
    let timer;
    const ended = new Promise((_, failed) => {
      entry = { context, failed };
      this.awaiting.add(entry);
      timer = setTimeout(() => failed(new Error(`no answer within ${EVALUATE_LIMIT_MS} ms`)), EVALUATE_LIMIT_MS);
    });
    try {
      const awaited = await Promise.race(
        [ended, this.send('Runtime.awaitPromise', { promiseObjectId: promise, returnByValue: true })]);
      if (awaited.wasThrown) {
        throw new PageError(awaited.result);
      }
      return awaited.result.value === undefined ? null : awaited.result.value;
    } finally {
      clearTimeout(timer);
      this.awaiting.delete(entry);
    }
  }

  evaluate(fn, ...args) {
    return this.value(call(fn, args));
  }

  async frames() {
    const frames = [];
    const add = (tree) => {
      for (const child of tree.childFrames ?? []) {
        frames.push({ id: child.frame.id, parent: child.frame.parentId, url: child.frame.url });
        add(child);
      }
    };
    add((await this.send('Page.getResourceTree')).frameTree);
    return frames;
  }

  async evaluateInFrame(url, fn, ...args) {
    const matches = urlMatcher(url);
    const frame = (await this.frames()).find((seen) => matches(seen.url));
    const context = frame && this.frameContexts.get(frame.id);
    if (context === undefined) {
      throw new Error(`no frame showing ${url} has a document`);
    }
    return this.value(call(fn, args), context);
  }

  settle(fn, ...args) {
    return this.value(`Promise.resolve().then(() => ${call(fn, args)}).then(
      (value) => ({ ok: value === undefined ? null : value }),
      (e) => ({ error: String(e instanceof Error ? e.message : e) }))`);
  }

  waitFor(fn, { args = [], timeout = WAIT_LIMIT_MS } = {}) {
    const expression = `new Promise((resolve) => {
      const look = () => {
        let value;
        try { value = ${call(fn, args)}; } catch (_) {}
        Promise.resolve(value).then((got) => got ? resolve(got) : setTimeout(look, ${LOOK_AGAIN_MS}),
          () => setTimeout(look, ${LOOK_AGAIN_MS}));
      };
      look();
    })`;
    return new Promise((done, failed) => {
      let finished = false;
      let lastError = null;
      const finish = (outcome) => {
        if (finished) {
          return;
        }
        finished = true;
        clearTimeout(timer);
        this.documentListeners.delete(begin);
        outcome();
      };
      const begin = () => {
        this.value(expression).then((value) => finish(() => done(value)), (error) => {
          // A mistake in the expression fails at once; anything else waits for the next document.
          if (error instanceof PageError || this.closed) {
            finish(() => failed(error));
          } else if (!(error instanceof Navigated)) {
            lastError = error;
          }
        });
      };
      const timer = setTimeout(() => finish(() => failed(new Error(`the page did not come to ${clip(String(fn))} ` +
                                              `within ${timeout} ms` + (lastError ? ` (${lastError.message})` : '')))),
        timeout);
      this.documentListeners.add(begin);
      begin();
    });
  }

  close() {
    this.closed = true;
    this.socket.close();
  }
}

// A throw or rejection of the page's own; the message is its text.
export class PageError extends Error {
  constructor(remote) {
    super(remote.description ?? String(remote.value));
  }
}

// The page's document went away before a promise of it settled.
export class Navigated extends Error {
  constructor() {
    super('the page navigated away');
  }
}

// A test of a URL: url is a text (equal), a RegExp or a predicate.
function urlMatcher(url) {
  return typeof url === 'function' ? url : url instanceof RegExp ? (seen) => url.test(seen) : (seen) => seen === url;
}

// The expression that calls fn with args (as JSON); an expression's text stays as it is.
function call(fn, args) {
  return typeof fn === 'function' ? `(${fn})(${args.map((arg) => JSON.stringify(arg)).join(', ')})` : `(${fn})`;
}

export class Display {
  constructor(name) {
    this.name = name;
  }

  async run(command, ...args) {
    const { stdout } = await execFileAsync(command, args, { env: {...process.env, DISPLAY: this.name } });
    return stdout;
  }

  xdotool(...args) {
    return this.run('xdotool', ...args);
  }

  async windows(title, { visible = false } = {}) {
    try {
      return (await this.xdotool('search', ...(visible ? ['--onlyvisible'] : []), '--name', title.source))
        .split('\n')
        .filter(Boolean);
    } catch (error) {
      if (error.code === 1) {
        return []; // none found
      }
      throw error;
    }
  }

  async geometry(window) {
    const info = await this.run('xwininfo', '-id', window);
    const number = (label) => Number(info.match(new RegExp(`^ *${label}: *(-?\\d+)`, 'm'))[1]);
    return {
      x: number('Absolute upper-left X'),
      y: number('Absolute upper-left Y'),
      width: number('Width'),
      height: number('Height')
    };
  }

  async screenshot(window, file) {
    await this.run('import', '-window', window, file);
    return file;
  }

  close(window) {
    return this.run('python3', join(HERE, 'close_window.py'), window);
  }
}

export async function pixel(file, x, y) {
  return (await execFileAsync('convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:'])).stdout;
}

export async function colours(file, {top = 0} = {}) {
  const crop = top > 0 ? ['-crop', `+0+${top}`, '+repage'] : [];
  const { stdout } =
    await execFileAsync('convert', [file, ...crop, '-unique-colors', '-depth', '8', 'txt:-'], { maxBuffer: 1 << 26 });
  return [...stdout.matchAll(/#[0-9A-F]{6}/g)].map((found) => found[0]);
}

// A loopback port free now. The program binds it soon after; the system hands out free ports in a random order,
// so another process taking this one in between is unlikely.
// A loopback port that nothing listens on, for the program's inspector to bind. It is taken below the kernel's
// range of ephemeral ports: a port of that range, once closed here, could become the local port of any outgoing
// loopback connection (the journeys running beside this one make many) before the program binds it. Journeys
// pick at random, and a port is tried by listening on it first.
function freePort() {
  let first = 32768;
  try {
    first = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    // Not Linux's proc: the usual range's start.
  }
  const low = 10000;
  const high = first - 1;
  if (!(high > low + 1000)) {
    return listenOn(0);
  }
  const attempt = async (left) => {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    try {
      return await listenOn(port);
    } catch (error) {
      if (left <= 1) {
        throw error;
      }
      return attempt(left - 1);
    }
  };
  return attempt(50);
}

// Listens on `port` of 127.0.0.1 (0: any), closes, and gives the port.
function listenOn(port) {
  return new Promise((done, failed) => {
    const server = createServer();
    server.once('error', failed);
    server.listen(port, '127.0.0.1', () => {
      const { port: bound } = server.address();
      server.close(() => done(bound));
    });
  });
}

// The lines a child writes to `stream`, in order; next() fails when the child ends first, or after the safety
// limit. What the child says on `errors` (its error output) goes into the failure.
class Lines {
  constructor(stream, exited, who, errors) {
    this.who = who;
    this.said = '';
    this.lines = []; // whole lines not taken yet
    this.partial = '';
    this.ended = null;
    this.look = () => {};
    errors?.setEncoding('utf8');
    errors?.on('data', (chunk) => (this.said += chunk));
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      const pieces = (this.partial + chunk).split('\n');
      this.partial = pieces.pop();
      this.lines.push(...pieces.map((line) => line.trim()));
      this.look();
    });
    // "close" comes after the last of the output.
    exited.then((outcome) => {
      this.ended = outcome;
      this.look();
    });
  }

  next(pattern, { timeout = WAIT_LIMIT_MS } = {}) {
    return new Promise((done, failed) => {
      const finish = (outcome) => {
        clearTimeout(timer);
        this.look = () => {};
        outcome();
      };
      this.look = () => {
        while (this.lines.length > 0) {
          const found = this.lines.shift().match(pattern);
          if (found) {
            finish(() => done(found.length > 1 ? found.slice(1) : found));
            return;
          }
        }
        if (this.ended) {
          const { code, signal } = this.ended;
          finish(() => failed(
                   new Error(`${this.who} ended (${signal ?? code}) before a line matching ${pattern} ` + this.said)));
        }
      };
      const timer = setTimeout(
        () =>
          finish(() => failed(new Error(`${this.who}: no line matching ${pattern} within ${timeout} ms ` + this.said))),
        timeout);
      this.look();
    });
  }
}

// The match of the first line on stream that matches pattern.
function lineOf(stream, pattern, exited, who, errors) {
  return new Lines(stream, exited, who, errors).next(pattern);
}

function tail(text, lines = 20) {
  const all = text.split('\n');
  if (all[all.length - 1] === '') {
    all.pop();
  }
  return all.slice(-lines).map((line) => line + '\n').join('');
}

function clip(text, length = 800) {
  return text === undefined ? 'nothing' : text.length > length ? text.slice(0, length) + '…' : text;
}

export function recordShadowRoots() {
  const attach = Element.prototype.attachShadow;
  window.__shadowRoots = [];
  Element.prototype.attachShadow = function(init) {
    const root = attach.call(this, init);
    window.__shadowRoots.push(root);
    return root;
  };
}
