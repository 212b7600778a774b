// A page written as modules, as webview/build.mjs bundles it: how the modules are linked and run, what the build
// refuses, and the settings page's one way to the shell's command call.

import assert from 'node:assert/strict';
import {mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {createContext, Script} from 'node:vm';
import {bundle, WEBVIEW_DIR} from '../../webview/build.mjs';
import {table, test} from './harness.mjs';

const WORDS = 'function shout(text) {\n  return text.toUpperCase();\n}\n\nconst LIMIT = 3;\nlet counter = 0;\n';

// Bundles `files` (path under a scratch webview/ directory → text) with `inputs` (the plain script and the entry by
// default) and returns the output's text; the directory goes away afterwards.
function bundleFiles(files, inputs = ['shared/words.js', { entry: 'page/main.js' }]) {
  const root = mkdtempSync(join(tmpdir(), 'zelvo-page-modules-'));
  try {
    for (const [path, text] of Object.entries(Object.assign({ 'shared/words.js': WORDS }, files))) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    return bundle(inputs, root);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test('bundle, modules: linked and run as ES modules, each seeing only what it imports', () => {
  const text = bundleFiles({
    'page/main.js': '// The entry.\n\n' +
      "import {LIMIT} from '../shared/words.js';\n" +
      "import {first as firstOne, LABEL} from './first.js';\n" +
      "import {second} from './second.js';\n\n" +
      "record('main', firstOne(), second(), LABEL, LIMIT, typeof shout, typeof hidden, typeof first);\n" +
      "try {\n  LIMIT = 4;\n} catch (error) {\n  record('assigned', error.name);\n}\n",
    'page/first.js': "import {shout} from '../shared/words.js';\nimport {second} from './second.js';\n\n" +
      "export const LABEL = 'label';\n\n" +
      "export function first() {\n  return shout('first') + '+' + second();\n}\n\n" +
      "record('first', LABEL);\n",
    // Runs before first.js (each imports the other; main.js reaches first.js first), and calls it all the same.
    'page/second.js': "import {first} from './first.js';\n\n" +
      "export function second() {\n  return 'second';\n}\n\n" +
      'function hidden() {}\n\n' +
      "record('second', first(), typeof LABEL);\n",
  });
  const records = [];
  new Script(text).runInContext(createContext({ record: (...values) => records.push(values) }));
  assert.deepEqual(records, [
    ['second', 'FIRST+second', 'undefined'],
    ['first', 'label'],
    ['main', 'FIRST+second', 'second', 'label', 3, 'undefined', 'undefined', 'undefined'],
    ['assigned', 'TypeError'],
  ]);
});

table(
  'bundle, modules: refused',
  [
    {
      name: 'a name the module does not export',
      files:
        { 'page/main.js': "import {missing} from './other.js';\n", 'page/other.js': 'export function here() {}\n' },
      error: /webview\/page\/main\.js imports missing from webview\/page\/other\.js, which does not export it/,
    },
    {
      name: 'a name the script does not declare',
      files: { 'page/main.js': "import {whisper} from '../shared/words.js';\n" },
      error: /imports whisper from webview\/shared\/words\.js, which does not declare it/,
    },
    {
      name: "a script's variable",
      files: { 'page/main.js': "import {counter} from '../shared/words.js';\n" },
      error: /imports counter from webview\/shared\/words\.js, where it is a variable/,
    },
    {
      name: 'a constant of a module that runs later',
      files: {
        'page/main.js': "import {ONE} from './one.js';\n",
        'page/one.js': "import {TWO} from './two.js';\n\nexport const ONE = 1;\n",
        'page/two.js': "import {ONE} from './one.js';\n\nexport const TWO = ONE + 1;\n",
      },
      error: /webview\/page\/two\.js imports ONE from webview\/page\/one\.js, a constant of a module that runs later/,
    },
    {
      name: 'a variable at the top level',
      files: { 'page/main.js': 'let shown = false;\n' },
      error: /webview\/page\/main\.js: contains a variable at its top level/,
    },
    {
      name: 'another form of export',
      files: { 'page/main.js': 'export default function main() {}\n' },
      error: /"export default function main\(\) \{\}" is no export of the form/,
    },
    {
      name: 'another form of import',
      files: { 'page/main.js': "import * as words from '../shared/words.js';\n" },
      error: /is no import of the form/,
    },
    {
      name: 'a line that only begins an import',
      files: { 'page/main.js': "import {shout} from '../shared/words.js';\nimport\n" },
      error: /is no import of the form/,
    },
    {
      name: 'an import after code',
      files: { 'page/main.js': "const early = 1;\nimport {shout} from '../shared/words.js';\n" },
      error: /webview\/page\/main\.js: its imports come before anything else/,
    },
    {
      name: 'a bare specifier',
      files: { 'page/main.js': "import {shout} from 'words';\n" },
      error: /imports 'words': a path relative to the file/,
    },
    {
      name: 'a path outside webview/',
      files: { 'page/main.js': "import {shout} from '../../words.js';\n" },
      error: /imports '\.\.\/\.\.\/words\.js', which is outside webview\//,
    },
    {
      name: 'generated data the output does not have',
      files: { 'page/main.js': "import {ICONS} from 'build:icons';\n" },
      error: /imports 'build:icons', which is no generated input of its output/,
    },
    {
      name: 'eval in a module',
      files: { 'page/main.js': "eval('1');\n" },
      error: /webview\/page\/main\.js: contains eval/,
    },
    {
      name: 'a module statement in a plain script',
      files: { 'page/plain.js': "import {shout} from '../shared/words.js';\n" },
      inputs: ['shared/words.js', 'page/plain.js'],
      error: /webview\/page\/plain\.js contains a module statement/,
    },
  ],
  (row) => assert.throws(() => bundleFiles(row.files, row.inputs), row.error));

test("bundle, modules: the settings page calls the shell's commands through its commands module alone", () => {
  const dir = join(WEBVIEW_DIR, 'pages', 'settings');
  const importers = readdirSync(dir).filter(
    (file) => /^import\s*\{[^}]*\bbridgeInvoke\b[^}]*\}/m.test(readFileSync(join(dir, file), 'utf8')));
  assert.deepEqual(importers, ['commands.js']);
});
