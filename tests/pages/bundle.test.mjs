// The committed scripts in dist/scripts are what webview/build.mjs makes from the sources, and what the build
// refuses to make.

import assert from 'node:assert/strict';
import {mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {Script} from 'node:vm';
import {bundle, bundleAll, staleOutputs, WEBVIEW_DIR} from '../../webview/build.mjs';
import {table, test} from './harness.mjs';

test('bundle: dist/scripts matches the sources under webview/', async () => {
  assert.deepEqual(await staleOutputs(), [], 'stale files in dist/scripts: run node webview/build.mjs and commit them');
});

test('bundle: every output is one strict-mode function that runs at once and compiles', async () => {
  for (const [name, text] of Object.entries(await bundleAll())) {
    // Compiling only: strict-mode-only errors fail here. Nothing stands outside the function, so that a bridge
    // script declares nothing in the global scope of the page it is injected into.
    assert.doesNotThrow(() => new Script(text, { filename: name }), name);
    assert.match(text, /^(\/\/[^\n]*\n)*'use strict';\n\(\(\) => \{\n/, `${name} starts strict`);
    assert.match(text, /\n\}\)\(\);\n$/, `${name} ends by running its function`);
  }
});

// Bundles the module page/main.js of `files` (path under a scratch webview/ directory → text); the directory goes
// away afterwards.
async function bundleFiles(files) {
  const root = join(mkdtempSync(join(tmpdir(), 'zelvo-bundle-')), 'webview');
  try {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    return await bundle('page/main.js', root);
  } finally {
    rmSync(dirname(root), { recursive: true, force: true });
  }
}

table('bundle: refused',
  [
    {
      name: 'two modules that import each other',
      files: {
        'page/main.js': "import {one} from './one.js';\n\none();\n",
        'page/one.js': "import {two} from './two.js';\n\nexport function one() {\n  return two();\n}\n",
        'page/two.js': "import {one} from './one.js';\n\nexport function two() {\n  return one;\n}\n",
      },
      error: /modules import each other: (webview\/page\/(one|two)\.js → ){2}webview\/page\/(one|two)\.js$/m,
    },
    {
      name: 'a module that imports itself back through others',
      files: {
        'page/main.js': "import {one} from './one.js';\n\nexport function start() {\n  one();\n}\n",
        'page/one.js': "import {two} from './two.js';\n\nexport function one() {\n  return two();\n}\n",
        'page/two.js': "import {three} from './three.js';\n\nexport function two() {\n  return three();\n}\n",
        'page/three.js': "import {start} from './main.js';\n\nexport function three() {\n  return start;\n}\n",
      },
      error: /modules import each other: (webview\/page\/(main|one|two|three)\.js → ){4}webview\/page\/\w+\.js$/m,
    },
    {
      name: 'eval',
      files: { 'page/main.js': "window.value = eval('1');\n" },
      error: /eval/,
    },
    {
      name: 'eval called indirectly',
      files: { 'page/main.js': "window.value = (0, window.eval)('1');\n" },
      error: /the bundle contains eval/,
    },
    {
      name: 'new Function in an imported module',
      files: {
        'page/main.js': "import {make} from './make.js';\n\nwindow.value = make();\n",
        'page/make.js': "export function make() {\n  return new Function('return 1');\n}\n",
      },
      error: /the bundle contains new Function/,
    },
  ],
  (row) => assert.rejects(bundleFiles(row.files), row.error));

test("bundle: the settings page calls the shell's commands through its commands module alone", () => {
  const dir = join(WEBVIEW_DIR, 'pages', 'settings');
  const importers = readdirSync(dir).filter(
    (file) => /^import\s*\{[^}]*\bbridgeInvoke\b[^}]*\}/m.test(readFileSync(join(dir, file), 'utf8')));
  assert.deepEqual(importers, ['commands.js']);
});
