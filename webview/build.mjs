// Bundles the page scripts into dist/scripts/.
//
// Each output is self-contained: the shared page functions it uses, then its own source, in the order listed
// below, inside one strict-mode function that runs at once. No modules, no network, no eval: the web views load
// these files under a content security policy that allows 'self' scripts only, and the main window injects the
// bridge scripts as plain text. The outputs are committed, so building the program needs no JavaScript tooling;
// the page tests fail when they differ from what the sources give.
//
//   node webview/build.mjs           writes every output (each file whole: temporary file, then rename)
//   node webview/build.mjs --check   writes nothing; lists the stale outputs and exits 1 when there are any

import {existsSync, readFileSync, readdirSync, writeFileSync, renameSync, rmSync} from 'node:fs';
import {dirname, join, relative} from 'node:path';
import {fileURLToPath} from 'node:url';

export const WEBVIEW_DIR = dirname(fileURLToPath(import.meta.url));
export const ROOT_DIR = dirname(WEBVIEW_DIR);
export const OUTPUT_DIR = join(ROOT_DIR, 'dist', 'scripts');

const PAGE_INTERFACE = 'shared/page-interface.js'; // ZELVO, bridgeInvoke
const LISTEN = 'shared/listen.js'; // bridgeListen (needs PAGE_INTERFACE)
const LOG = 'shared/log.js'; // logError, logWarn, logInfo, logDebug (needs PAGE_INTERFACE)
const CATALOG = 'shared/connector-catalog.js'; // the connector catalogue (needs CATALOG_DATA)

// The data the catalogue reads, written at build time: the experimental preset ids (the JSON file the native
// side embeds too) and the connector icons of dist/images/connectors/ as data URLs, by their catalogue key.
const CATALOG_DATA = {
  name: 'the experimental presets and the connector icons',
  text() {
    const presets =
      JSON.parse(readFileSync(join(WEBVIEW_DIR, 'shared', 'experimental-connector-presets.json'), 'utf8'));
    const iconsDir = join(ROOT_DIR, 'dist', 'images', 'connectors');
    const icons = {};
    if (existsSync(iconsDir)) {
      for (const file of readdirSync(iconsDir).filter((name) => name.endsWith('.svg')).sort()) {
        const data = readFileSync(join(iconsDir, file)).toString('base64');
        icons['images/connectors/' + file] = 'data:image/svg+xml;base64,' + data;
      }
    }
    return `const EXPERIMENTAL_CONNECTOR_PRESETS = ${JSON.stringify(presets)};\n` +
      `const CONNECTOR_ICONS = ${JSON.stringify(icons, null, 2)};\n`;
  },
};

// The settings page's own sources, in order: state and the command wrapper first, start-up last.
const SETTINGS_PAGE = [
  'state.js', 'general.js', 'connector-status.js', 'mcp-setup.js', 'connector-list.js', 'connector-dialog.js',
  'forms.js', 'builtin-forms.js', 'server-forms.js', 'add-server.js', 'main.js'
].map((file) => 'pages/settings/' + file);

// Output file in dist/scripts → its inputs under webview/, in order.
export const OUTPUTS = {
  'connectors.js': [PAGE_INTERFACE, LISTEN, LOG, CATALOG_DATA, CATALOG, 'bridges/connectors.js'],
  'account-identity.js': [PAGE_INTERFACE, LOG, 'bridges/account-identity.js'],
  'schedules.js': [PAGE_INTERFACE, LISTEN, LOG, 'bridges/schedules.js'],
  'theme-reporter.js': [PAGE_INTERFACE, LOG, 'bridges/theme-reporter.js'],
  'theme.js': [PAGE_INTERFACE, LISTEN, 'pages/theme.js'],
  'login.js': [PAGE_INTERFACE, LOG, 'pages/login.js'],
  'skills.js': [PAGE_INTERFACE, 'bridges/skills.js'],
  'settings-hotkey.js': [PAGE_INTERFACE, LOG, 'bridges/settings-hotkey.js'],
  'quick-ask.js': [PAGE_INTERFACE, LOG, 'bridges/quick-ask.js'],
  'search.js': [PAGE_INTERFACE, LOG, 'pages/search.js'],
  'settings.js': [PAGE_INTERFACE, LISTEN, LOG, CATALOG_DATA, CATALOG, ...SETTINGS_PAGE],
  'notifications.js': [PAGE_INTERFACE, 'bridges/notifications.js'],
  'download-feedback.js': [PAGE_INTERFACE, 'bridges/download-feedback.js'],
};

// Sources are plain scripts that share one function scope once bundled; these would break that or the policy.
const FORBIDDEN = [
  [/^\s*(import|export)\b/m, 'a module statement'],
  [/\beval\s*\(/, 'eval'],
  [/\bnew\s+Function\b/, 'new Function'],
  [/^\s*['"]use strict['"]/m, "its own 'use strict' (the bundle adds one)"],
];

// The text of one output, from the sources listed for it (a path under webview/, or generated data with a name and
// a text function). Throws on an unknown input or a forbidden construct.
export function bundle(inputs) {
  const parts = inputs.map((input) => {
    if (typeof input !== 'string') {
      return `// ---- generated: ${input.name}\n\n${input.text().trimEnd()}\n`;
    }
    const text = readFileSync(join(WEBVIEW_DIR, input), 'utf8');
    for (const [pattern, what] of FORBIDDEN) {
      if (pattern.test(text)) {
        throw new Error(`webview/${input} contains ${what}`);
      }
    }
    return `// ---- webview/${input}\n\n${text.trimEnd()}\n`;
  });
  const list = inputs.map((input) => typeof input === 'string' ? `webview/${input}` : input.name).join(', ');
  const head = `// Generated by webview/build.mjs from ${list}.\n` +
    '// Do not edit: change the sources and run `node webview/build.mjs`.\n' +
    "(function () {\n'use strict';\n\n";
  return head + parts.join('\n') + '})();\n';
}

// Every output's expected text, by file name.
export function bundleAll() {
  return Object.fromEntries(Object.entries(OUTPUTS).map(([name, inputs]) => [name, bundle(inputs)]));
}

// Names of the outputs whose file in dist/scripts is missing or differs from what the sources give.
export function staleOutputs() {
  return Object.entries(bundleAll())
    .filter(([name, text]) => {
      try {
        return readFileSync(join(OUTPUT_DIR, name), 'utf8') !== text;
      } catch (_) {
        return true;
      }
    })
    .map(([name]) => name);
}

function writeWhole(path, text) {
  const temporary = `${path}.${process.pid}.tmp`;
  try {
    writeFileSync(temporary, text);
    renameSync(temporary, path);
  } catch (error) {
    rmSync(temporary, { force: true });
    throw error;
  }
}

function main(argv) {
  if (argv.includes('--check')) {
    const stale = staleOutputs();
    for (const name of stale) {
      console.error(`stale: ${relative(ROOT_DIR, join(OUTPUT_DIR, name))} (run node webview/build.mjs)`);
    }
    return stale.length === 0 ? 0 : 1;
  }
  for (const [name, text] of Object.entries(bundleAll())) {
    writeWhole(join(OUTPUT_DIR, name), text);
  }
  return 0;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`webview/build.mjs: ${error.message}`);
    process.exitCode = 1;
  }
}
