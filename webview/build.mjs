// Bundles the page scripts into dist/scripts/.
//
// Each output is self-contained: the shared page functions it uses, then its own source, in the order listed
// below, inside one strict-mode function that runs at once. A page of several files is written as modules instead,
// which the output takes from its entry module on (see "Modules" below). The output is one classic script all the
// same: no module loading, no network, no eval: the web views load these files under a content security policy that
// allows 'self' scripts only, and the main window injects the bridge scripts as plain text. The outputs are
// committed, so building the program needs no JavaScript tooling; the page tests fail when they differ from what
// the sources give.
//
//   node webview/build.mjs           writes every output (each file whole: temporary file, then rename)
//   node webview/build.mjs --check   writes nothing; lists the stale outputs and exits 1 when there are any

import {existsSync, readFileSync, readdirSync, writeFileSync, renameSync, rmSync} from 'node:fs';
import {dirname, join, posix, relative} from 'node:path';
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
  specifier: 'build:connector-catalog-data', // what a module imports it by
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

// The settings page: its start-up module, and through its imports every other module of the page.
const SETTINGS_PAGE = {
  entry: 'pages/settings/main.js'
};

// Output file in dist/scripts → its inputs under webview/, in order: plain scripts (a path, or generated data), and
// last, for a page written as modules, its entry module ({ entry: path }).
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
  'settings.js': [PAGE_INTERFACE, LISTEN, LOG, CATALOG_DATA, CATALOG, SETTINGS_PAGE],
  'notifications.js': [PAGE_INTERFACE, 'bridges/notifications.js'],
  'download-feedback.js': [PAGE_INTERFACE, 'bridges/download-feedback.js'],
};

// Sources are plain scripts that share one function scope once bundled; these would break that or the policy.
const UNSAFE = [
  [/\beval\s*\(/, 'eval'],
  [/\bnew\s+Function\b/, 'new Function'],
  [/^\s*['"]use strict['"]/m, "its own 'use strict' (the bundle adds one)"],
];
const FORBIDDEN = [[/^\s*(import|export)\b/m, 'a module statement'], ...UNSAFE];

// The text of one output, from the inputs listed for it (see OUTPUTS). Throws on an unknown input, a forbidden
// construct, or a module that cannot be linked. `root` is the directory the paths are under (webview/).
export function bundle(inputs, root = WEBVIEW_DIR) {
  const last = inputs[inputs.length - 1];
  const entry = last !== null && typeof last === 'object' && typeof last.entry === 'string' ? last.entry : null;
  const scripts = entry === null ? inputs : inputs.slice(0, -1);
  // Each script's text, read (or generated) once: the bundle holds it and the linker reads its declarations.
  const texts = new Map();
  const parts = scripts.map((input) => {
    if (typeof input !== 'string') {
      if (typeof input.text !== 'function') {
        throw new Error('an entry module comes last among the inputs of its output');
      }
      const text = input.text();
      texts.set(input.specifier, text);
      return `// ---- generated: ${input.name}\n\n${text.trimEnd()}\n`;
    }
    const text = readFileSync(join(root, input), 'utf8');
    for (const [pattern, what] of FORBIDDEN) {
      if (pattern.test(text)) {
        throw new Error(`webview/${input} contains ${what}`);
      }
    }
    texts.set(input, text);
    return `// ---- webview/${input}\n\n${text.trimEnd()}\n`;
  });
  const names = scripts.map((input) => typeof input === 'string' ? `webview/${input}` : input.name);
  if (entry === null) {
    return bundleHead(names) + parts.join('\n') + '})();\n';
  }
  const modules = linkModules(entry, scripts, texts, root);
  return bundleHead(names.concat(modules.map((module) => `webview/${module.path}`))) + modulesBody(parts, modules) +
    '})();\n';
}

function bundleHead(names) {
  return `// Generated by webview/build.mjs from ${names.join(', ')}.\n` +
    '// Do not edit: change the sources and run `node webview/build.mjs`.\n' +
    "(function () {\n'use strict';\n\n";
}

// ---- Modules
//
// A page of several files is written as modules. Each file names what it takes from the others,
// `import {name, other as local} from './file.js';` (the path relative to the file), and what it offers,
// `export function name(…)` or `export const NAME = …`. No JavaScript tooling reads them: this file does, line by
// line, so those are the forms there are; each statement starts at the beginning of a line, and the imports come
// before anything else. A module's top level declares functions and constants only (no `let` or `var`): what
// changes lives in the object of the one module that owns it and changes through that module's functions.
//
// A module imports from another module, or from one of the plain scripts listed before the entry in its output: a
// name that script declares at its top level (a function, constant or class), by the script's path; generated data
// by its `specifier` ("build:…").
//
// In the output the plain scripts share one function scope of their own, and each module is a generator function
// of its own, so a module sees what it declares and what it imports and nothing else. They are linked as ES modules
// are, in three steps (each a step of every generator): each module hands over its exports, its functions at once
// and its constants as getters that answer once it has run; each takes the functions it imports, and what it
// imports from the scripts, which have run by then; then the modules run in import order, each after the modules
// it imports (the entry last; of two modules that import each other, the one reached second runs first), and each
// takes the constants it imports as it starts. A function can so be imported from any module and called at any
// time; a constant only from a module that runs before the importer: the build refuses the other case, which would
// fail at run time.

const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;
const IMPORT_STATEMENT = /^import\s*\{([^}]*)\}\s*from\s*'([^'\n]+)';[ \t]*$/gm;
const EXPORTED = [
  [/^export\s+((?:async\s+)?function\b\s*\*?\s*([A-Za-z_$][\w$]*))/, 'function'],
  [/^export\s+(const\s+([A-Za-z_$][\w$]*)\s*=)/, 'const'],
];
const MODULE_FORBIDDEN = [
  ...UNSAFE,
  [/^(let|var)\b/m, 'a variable at its top level (a module declares functions and constants only)'],
];
// A plain script's top-level declarations (its unindented lines, as the formatter leaves them).
const TOP_LEVEL_DECLARATION =
  /^(?:(?:async\s+)?function\b\s*\*?\s*([A-Za-z_$][\w$]*)|(const|let|var|class)\s+([A-Za-z_$][\w$]*))/gm;
const COMMENTS = /\/\*[\s\S]*?\*\/|^[ \t]*\/\/.*$/gm;

function topLevelDeclarations(text) {
  const declared = new Map();
  for (const match of text.matchAll(TOP_LEVEL_DECLARATION)) {
    declared.set(match[1] || match[3], match[1] ? 'function' : match[2]);
  }
  return declared;
}

// One module's source taken apart: { path, text, imports: [{ specifier, names: [[imported, local]], start, end }],
// exports: Map name → 'function' | 'const' }.
function readModule(path, root) {
  let text;
  try {
    text = readFileSync(join(root, path), 'utf8');
  } catch (error) {
    throw new Error(`cannot read the module webview/${path}: ${error.message}`);
  }
  const fail = (what) => {
    throw new Error(`webview/${path}: ${what}`);
  };
  for (const [pattern, what] of MODULE_FORBIDDEN) {
    if (pattern.test(text)) {
      fail(`contains ${what}`);
    }
  }
  const imports = [...text.matchAll(IMPORT_STATEMENT)].map((match) => ({
    specifier: match[2],
    start: match.index,
    end: match.index + match[0].length,
    names: match[1].split(',').map((name) => name.trim()).filter((name) => name !== '').map((name) => {
      const parts = name.split(/\s+as\s+/);
      if (parts.length > 2 || !parts.every((part) => IDENTIFIER.test(part))) {
        fail(`cannot read the import of "${name}" from '${match[2]}'`);
      }
      return [parts[0], parts[parts.length - 1]];
    }),
  }));
  const exports = new Map();
  for (const line of text.split('\n')) {
    if (/^\s*import\b/.test(line) &&
      !imports.some((entry) => text.slice(entry.start, entry.end).split('\n')[0] === line)) {
      fail(`"${line.trim()}" is no import of the form \`import {name, other as local} from './file.js';\``);
    }
    if (/^\s*export\b/.test(line)) {
      const form = EXPORTED.find(([pattern]) => pattern.test(line));
      if (!form) {
        fail(`"${line.trim()}" is no export of the form \`export function name\` or \`export const NAME =\``);
      }
      exports.set(line.match(form[0])[2], form[1]);
    }
  }
  if (imports.length > 0) {
    const head = text.slice(0, imports[imports.length - 1].end);
    let rest = head;
    for (const entry of imports.slice().reverse()) {
      rest = rest.slice(0, entry.start) + rest.slice(entry.end);
    }
    if (rest.replace(COMMENTS, '').trim() !== '') {
      fail('its imports come before anything else');
    }
  }
  return { path, text, imports, exports };
}

function shownPath(path) {
  return path.startsWith('build:') ? path : 'webview/' + path;
}

// What a specifier of the module at `from` names: { kind: 'module' | 'script', path }. Scripts are the plain inputs
// of the output, by path or by their generated data's specifier.
function resolveSpecifier(from, specifier, scripts) {
  if (specifier.startsWith('build:')) {
    if (!scripts.some((input) => typeof input !== 'string' && input.specifier === specifier)) {
      throw new Error(`webview/${from} imports '${specifier}', which is no generated input of its output`);
    }
    return { kind: 'script', path: specifier };
  }
  if (!specifier.startsWith('./') && !specifier.startsWith('../')) {
    throw new Error(`webview/${from} imports '${specifier}': a path relative to the file ('./…', '../…') or build:…`);
  }
  const path = posix.normalize(posix.join(posix.dirname(from), specifier));
  if (path.startsWith('../')) {
    throw new Error(`webview/${from} imports '${specifier}', which is outside webview/`);
  }
  return { kind: scripts.includes(path) ? 'script' : 'module', path };
}

// The modules of `entry`, in the order they run, each with its imports resolved and checked against what they name.
// `texts` holds each script's text by its path (a generated one's by its specifier).
function linkModules(entry, scripts, texts, root) {
  const modules = new Map();
  const order = [];
  const visit = (path) => {
    if (modules.has(path)) {
      return;
    }
    const module = readModule(path, root);
    modules.set(path, module);
    for (const statement of module.imports) {
      statement.target = resolveSpecifier(path, statement.specifier, scripts);
      if (statement.target.kind === 'module') {
        visit(statement.target.path);
      }
    }
    order.push(module);
  };
  visit(entry);

  const declaredByScript = new Map([...texts].map(([key, text]) => [key, topLevelDeclarations(text)]));
  const position = new Map(order.map((module, index) => [module.path, index]));
  for (const module of order) {
    for (const statement of module.imports) {
      const { target, names } = statement;
      // The names bound when the modules are linked (functions, and whatever the scripts declare: they have run by
      // then), and those bound as the module starts to run (constants of modules).
      statement.atLink = [];
      statement.atStart = [];
      for (const binding of names) {
        const where = `webview/${module.path} imports ${binding[0]} from ${shownPath(target.path)}`;
        if (target.kind === 'script') {
          const kind = declaredByScript.get(target.path).get(binding[0]);
          if (kind === undefined) {
            throw new Error(`${where}, which does not declare it at its top level`);
          }
          if (kind === 'let' || kind === 'var') {
            throw new Error(`${where}, where it is a variable: a module would keep the value it had at start-up`);
          }
          statement.atLink.push(binding);
          continue;
        }
        const kind = modules.get(target.path).exports.get(binding[0]);
        if (kind === undefined) {
          throw new Error(`${where}, which does not export it`);
        }
        if (kind === 'const' && position.get(target.path) > position.get(module.path)) {
          throw new Error(`${where}, a constant of a module that runs later (they import each other); move the ` +
            'constant to a module that both import');
        }
        (kind === 'function' ? statement.atLink : statement.atStart).push(binding);
      }
    }
  }
  return order;
}

// The body of an output of modules: the plain scripts in their own scope, the modules, and their linking.
function modulesBody(scriptParts, modules) {
  const fromScripts = new Map();
  for (const module of modules) {
    for (const { target, names } of module.imports) {
      if (target.kind === 'script') {
        const taken = fromScripts.get(target.path) || new Set();
        names.forEach(([name]) => taken.add(name));
        fromScripts.set(target.path, taken);
      }
    }
  }
  const scriptExports = [...fromScripts].map(([path, names]) => `  '${path}': { ${[...names].join(', ')} },\n`);
  const scriptsScope =
    '// ---- the plain scripts, in a scope of their own: a module takes from them what it imports\n' +
    'const $scripts = (function () {\n\n' + scriptParts.join('\n') + '\nreturn {\n' + scriptExports.join('') +
    '};\n})();\n';
  return scriptsScope + '\nconst $modules = [];\n\n' + modules.map(moduleFunction).join('\n') + '\n' + LINKING;
}

// One module as the generator function that links it: it hands over its exports, takes its imports of functions
// and of the scripts' names, then its imports of constants, and runs its own code.
function moduleFunction(module) {
  const bindings = (which) =>
    module.imports.filter((statement) => statement[which].length > 0)
      .map((statement) => {
        const names = statement[which].map(([name, local]) => name === local ? name : `${name}: ${local}`);
        return `const { ${names.join(', ')} } = $linked['${statement.target.path}'];\n`;
      })
      .join('');
  const exports = [...module.exports].map(
    ([name, kind]) => kind === 'function' ? `  ${name},\n` : `  get ${name}() {\n    return ${name};\n  },\n`);
  const imports = module.imports;
  const text = imports.length === 0
    ? module.text
    : module.text.slice(0, imports[0].start) + module.text.slice(imports[imports.length - 1].end).replace(/^\n+/, '');
  return `// ---- webview/${module.path}\n\n` +
    `$modules.push(['${module.path}', function* () {\n` +
    `const $linked = yield {\n${exports.join('')}};\n` + bindings('atLink') + 'yield;\n' + bindings('atStart') + '\n' +
    text.replace(/^export\s+/gm, '').trimEnd() + '\n}]);\n';
}

const LINKING =
  '// ---- linking: every module hands over its exports; every module takes the functions it imports; then\n' +
  '// the modules run, in the order above, each taking the constants it imports as it starts\n' +
  '{\n' +
  '  const linked = $scripts;\n' +
  '  const started = $modules.map(([path, module]) => {\n' +
  '    const running = module();\n' +
  '    linked[path] = running.next().value;\n' +
  '    return running;\n' +
  '  });\n' +
  '  for (const running of started) {\n' +
  '    running.next(linked);\n' +
  '  }\n' +
  '  for (const running of started) {\n' +
  '    running.next();\n' +
  '  }\n' +
  '}\n';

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
