// Shared pieces of the page tests: the list of tests, a loopback HTTP server for the pages, the browser, and
// a recording stand-in for the native shell's page interface.

import {createServer} from 'node:http';
import {readFile} from 'node:fs/promises';
import {dirname, extname, join, resolve, sep} from 'node:path';
import {fileURLToPath} from 'node:url';
import {createRequire} from 'node:module';

export const ROOT_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST_DIR = join(ROOT_DIR, 'dist');
export const OUTPUT_DIR = join(ROOT_DIR, 'test-output', 'pages');

// playwright-core is installed by `npm ci` in tests/.
const { chromium } = createRequire(join(ROOT_DIR, 'tests', 'package.json'))('playwright-core');

// A host name that Chromium resolves to 127.0.0.1 (see launchBrowser): pages served under it look like the
// hosted web application (http, not a loopback name) while every request stays on this machine.
export const WEB_APP_HOST = 'zelvo.test';

// ---- tests

const registered = [];

export function test(name, fn) {
  registered.push({ name, fn });
}

// One test per row, named after the row, so a failure says which case broke.
export function table(prefix, rows, fn) {
  for (const row of rows) {
    test(`${prefix}: ${row.name}`, (env) => fn(row, env));
  }
}

export function registeredTests() {
  return registered;
}

// ---- the loopback server

// The content security policy under which the shell serves the local pages (without the script hashes it adds,
// which only matter for injected scripts): no inline script or style, everything from the page's own origin.
export const LOCAL_PAGE_POLICY =
  "base-uri 'none'; connect-src zelvo-ipc: http://zelvo-ipc.localhost; default-src 'self'; form-action 'none'; " +
  "frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; script-src 'self'; style-src 'self'";

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// A page of the hosted web application as the bridge scripts see it: an ordinary document. With the query
// "frame" it holds a child frame of the same origin; with "theme=dark" or "theme=light" it carries the web
// application's theme marker from the start.
function webAppPage(url) {
  const frame = url.searchParams.has('frame') ? '<iframe src="/u/0/inner"></iframe>' : '';
  const theme = url.searchParams.get('theme');
  const marker = theme === 'dark' || theme === 'light' ? `<div id="zelvo-${theme}-theme"></div>` : '';
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Zelvo web app</title></head>` +
    `<body>${marker}<div id="app"></div>${frame}</body></html>`;
}

// Serves dist/ (files with an extension) under the local-page policy, and a web-app page for any other path.
// Listens on 127.0.0.1 at a port the system picks.
export async function startServer() {
  const server = createServer(async (request, response) => {
    try {
      const url = new URL(request.url, 'http://server.invalid');
      const path = decodeURIComponent(url.pathname);
      const type = CONTENT_TYPES[extname(path)];
      if (type === undefined) {
        response.writeHead(200, { 'content-type': CONTENT_TYPES['.html'], 'cache-control': 'no-store' });
        response.end(webAppPage(url));
        return;
      }
      const file = resolve(DIST_DIR, '.' + path);
      if (!file.startsWith(DIST_DIR + sep)) {
        response.writeHead(403).end();
        return;
      }
      const body = await readFile(file);
      const headers = { 'content-type': type, 'cache-control': 'no-store' };
      if (extname(path) === '.html') {
        headers['content-security-policy'] = LOCAL_PAGE_POLICY;
      }
      response.writeHead(200, headers);
      response.end(body);
    } catch (error) {
      response.writeHead(error.code === 'ENOENT' ? 404 : 500).end();
    }
  });
  await new Promise((resolveListen, rejectListen) => {
    server.once('error', rejectListen);
    server.listen(0, '127.0.0.1', resolveListen);
  });
  const port = server.address().port;
  return {
    port,
    // A page of the local pages' kind (loopback host).
    local: (path, host = '127.0.0.1') => `http://${host}:${port}${path}`,
    // A page of the hosted web application's kind.
    webApp: (path) => `http://${WEB_APP_HOST}:${port}${path}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

// ---- the browser

// Debian's Chromium, headless. Playwright gives the browser a fresh temporary profile and removes it on close.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      '--no-proxy-server',
      `--host-resolver-rules=MAP ${WEB_APP_HOST} 127.0.0.1`,
    ],
  });
}

// ---- the page interface stand-in

// Installed before any page script, in every frame. Records each command call ({ cmd, args }) and each log
// forwarding ({ level, message }) in window.__stub; answers commands by `config.replies`:
//   absent               resolve with null
//   { resolve: value }   resolve with value
//   { reject: text }     reject with text (the real interface rejects with the error text)
//   'hold'               stay open until the test calls window.__stub.settle(index, ok, value)
// `config.log` is 'resolve' (default), 'reject' or 'throw', for the log plug-in's page call.
// `config.refusedListens` (default 0): that many first listen calls reject with "listening refused".
// window.__stub.emit(event, payload) delivers an event as the shell does: handler({ event, payload }).
function installStub(config) {
  const calls = [];
  const logs = [];
  const listeners = {};
  const pending = [];
  const replies = config.replies || {};
  let refusedListens = config.refusedListens || 0;

  function answer(cmd) {
    const rule = replies[cmd];
    if (rule === undefined) {
      return Promise.resolve(null);
    }
    if (rule === 'hold') {
      return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
    }
    if ('reject' in rule) {
      return Promise.reject(rule.reject);
    }
    return Promise.resolve(rule.resolve);
  }

  function forward(level) {
    return (message) => {
      logs.push({ level, message });
      if (config.log === 'throw') {
        throw new Error('log plug-in broke');
      }
      return config.log === 'reject' ? Promise.reject('log plug-in refused') : Promise.resolve(null);
    };
  }

  const zelvo = Object.freeze({
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? '(undefined)' : JSON.parse(JSON.stringify(args)) });
      return answer(cmd);
    },
    listen(event, handler) {
      if (refusedListens > 0) {
        refusedListens -= 1;
        return Promise.reject('listening refused');
      }
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((entry) => entry !== handler);
      });
    },
    log: Object.freeze({
      error: forward('error'),
      warn: forward('warn'),
      info: forward('info'),
      debug: forward('debug'),
    }),
  });
  Object.defineProperty(window, '__ZELVO__', { value: zelvo, writable: false, configurable: false });

  window.__stub = {
    calls,
    logs,
    pending,
    emit(event, payload) {
      for (const handler of (listeners[event] || []).slice()) {
        handler(Object.freeze({ event, payload }));
      }
    },
    listening: (event) => (listeners[event] || []).length,
    settle(index, ok, value) {
      const call = pending[index];
      if (ok) {
        call.resolve(value);
      } else {
        call.reject(value);
      }
    },
  };
}

function fillStorage(entries) {
  try {
    window.localStorage.clear();
    for (const [key, value] of Object.entries(entries)) {
      window.localStorage.setItem(key, value);
    }
  } catch (_) {
    // The initial about:blank document has no storage of its own.
  }
}

function blockStorage() {
  Object.defineProperty(window, 'localStorage', {
    configurable: true,
    get() {
      throw new DOMException('The operation is insecure.', 'SecurityError');
    },
  });
}

// Opens a page in a fresh browser context. Options:
// A new context and its first page: most of a short test's time goes into making them (a renderer process each),
// so the next one is always being made while a test runs. Each test still gets a context of its own, with the
// defaults below; openPage applies a test's own colour scheme and viewport to the page.
const DEFAULT_COLOR_SCHEME = 'light';
const DEFAULT_VIEWPORT = {
  width: 900,
  height: 640
};
let spare = null;

function makeFreshPage(browser) {
  const made = browser.newContext({ colorScheme: DEFAULT_COLOR_SCHEME, viewport: DEFAULT_VIEWPORT })
                 .then(async (context) => ({ context, page: await context.newPage() }));
  made.catch(() => {}); // a spare the run never takes (the browser closed) fails unseen
  return made;
}

function takeFreshPage(browser) {
  const made = spare?.browser === browser ? spare.made : makeFreshPage(browser);
  spare = { browser, made: makeFreshPage(browser) };
  return made;
}

//   stub: false | config of installStub (default {})      storage: local-storage entries set before scripts run
//   blockStorage: true to make every local-storage access throw
//   inject: scripts to run at document creation, as the main window injects the bridge scripts: a file name in
//           dist/scripts, or { content }
//   clock: true to install Playwright's clock, paused, before the page loads (advance with page.clock.runFor)
//   colorScheme, viewport: applied to the page (the defaults: light, 900×640)
//   routes: [pattern, handler] pairs routed in the context before the page loads (Playwright's context.route)
// Returns { page, context, console } where console collects { type, text } of every console message and page
// error ("pageerror").
export async function openPage(env, url, options = {}) {
  const { context, page } = await takeFreshPage(env.browser);
  env.contexts.push(context);
  if (options.colorScheme && options.colorScheme !== DEFAULT_COLOR_SCHEME) {
    await page.emulateMedia({ colorScheme: options.colorScheme });
  }
  if (options.viewport) {
    await page.setViewportSize(options.viewport);
  }
  for (const [pattern, handler] of options.routes || []) {
    await context.route(pattern, handler);
  }
  const console = [];
  page.on('console', (message) => console.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => console.push({ type: 'pageerror', text: String(error) }));
  if (options.clock) {
    // The installed clock runs until it is paused, and pausing at a time already passed fails; an hour leaves room
    // for a busy machine between the two calls (tests only count time from the load).
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(60 * 60 * 1000);
  }
  if (options.stub !== false) {
    await page.addInitScript(installStub, options.stub || {});
  }
  if (options.storage) {
    await page.addInitScript(fillStorage, options.storage);
  }
  if (options.blockStorage) {
    await page.addInitScript(blockStorage);
  }
  for (const script of options.inject || []) {
    await page.addInitScript(
      typeof script === 'string' ? { path: join(DIST_DIR, 'scripts', script) } : { content: script.content },
    );
  }
  await page.goto(url);
  return { page, context, console };
}

// The stub's records in `frame` (a page or a frame).
export function stubCalls(frame) {
  return frame.evaluate(() => window.__stub.calls.slice());
}

export function stubLogs(frame) {
  return frame.evaluate(() => window.__stub.logs.slice());
}

// Lets every promise reaction already queued in the page run: waits for one task posted through a message
// channel, which Playwright's clock does not hold back as it holds timers.
export function settleMicrotasks(frame) {
  return frame.evaluate(
    () => new Promise((done) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done();
      channel.port2.postMessage(null);
    }),
  );
}
