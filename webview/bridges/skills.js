// Skills: gives the hosted web application the object window.ZelvoSkillRuntime, through which it caches skill
// bundles on this computer ("skill_sync_bundle"), runs their scripts ("skill_execute_script") and says which
// skills to keep ("skill_cache_retain").
//
// Every call carries the account the page is signed in as, read from the account-identity bridge's resolver
// (window.__zelvoAccountIdentity, read at call time): without one the call is refused before anything is sent,
// and an answer that arrives after the page's account changed is refused too ("Account changed"), since it
// belongs to the other account. Command errors reach the web application unchanged.
//
// Runs at every document creation in the main web view, before the page's own scripts, only in the top-level
// frame and only where the program's page interface exists.

import {bridgeInvoke, ZELVO} from '../shared/page-interface.js';

const SKILL_PROTOCOL_VERSION = 1;
// Bytes per string-building call when encoding a file: keeps the argument count of each call bounded.
const ENCODE_SLICE_BYTES = 8192;

// The signed-in account's id, or null (no resolver, or nobody signed in).
function signedInUserId() {
  const identity = window.__zelvoAccountIdentity;
  if (!identity || typeof identity.resolve !== 'function') {
    return null;
  }
  const resolved = identity.resolve();
  const userId = resolved ? resolved.userId : null;
  return typeof userId === 'string' && userId !== '' ? userId : null;
}

// Calls `cmd` with `args` and the signed-in account's id; settles with the command's result, or rejects with
// the command's error as the page interface delivers it.
async function invokeForAccount(cmd, args) {
  const userId = signedInUserId();
  if (userId === null) {
    throw new Error('Skill execution requires a signed-in account');
  }
  const result = await bridgeInvoke(cmd, {...args, userId });
  if (signedInUserId() !== userId) {
    throw new Error('Account changed');
  }
  return result;
}

function asBytes(data) {
  if (data instanceof Uint8Array) {
    return data;
  }
  if (data instanceof ArrayBuffer) {
    return new Uint8Array(data);
  }
  if (ArrayBuffer.isView(data)) {
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  }
  return Uint8Array.from(data);
}

// Standard base64 with "=" padding, built from one-character-per-byte strings of bounded slices.
function encodeBase64(data) {
  const bytes = asBytes(data);
  const slices = [];
  for (let start = 0; start < bytes.length; start += ENCODE_SLICE_BYTES) {
    slices.push(String.fromCharCode.apply(null, bytes.subarray(start, start + ENCODE_SLICE_BYTES)));
  }
  return btoa(slices.join(''));
}

async function syncBundle(bundle) {
  const files = bundle.files.map((file) => ({ path: file.path, data: encodeBase64(file.data) }));
  return invokeForAccount('skill_sync_bundle', {...bundle, files });
}

async function executeScript(request) {
  return invokeForAccount('skill_execute_script', { request });
}

async function retain(input) {
  return invokeForAccount('skill_cache_retain', {...input });
}

function start() {
  if (window.top !== window.self) {
    return;
  }
  const zelvo = ZELVO();
  if (!zelvo || typeof zelvo.invoke !== 'function') {
    return;
  }
  window.ZelvoSkillRuntime = Object.freeze({
    protocolVersion: SKILL_PROTOCOL_VERSION,
    syncBundle,
    executeScript,
    retain,
  });
}

start();
