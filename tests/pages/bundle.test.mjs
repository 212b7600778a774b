// The committed scripts in dist/scripts are what webview/build.mjs makes from the sources.

import assert from 'node:assert/strict';
import {Script} from 'node:vm';
import {bundleAll, staleOutputs} from '../../webview/build.mjs';
import {test} from './harness.mjs';

test('bundle: dist/scripts matches the sources under webview/', () => {
  assert.deepEqual(staleOutputs(), [], 'stale files in dist/scripts: run node webview/build.mjs and commit them');
});

test('bundle: every output is one strict-mode script that compiles', () => {
  for (const [name, text] of Object.entries(bundleAll())) {
    // Compiling only: a duplicate declaration between two inputs, or strict-mode-only errors, fail here.
    assert.doesNotThrow(() => new Script(text, { filename: name }), name);
    assert.match(text, /^(\/\/[^\n]*\n)*\(function \(\) \{\n'use strict';\n/, `${name} starts strict`);
    assert.match(text, /\}\)\(\);\n$/, `${name} ends by running its function`);
  }
});
