// Account identity: finds the account that the hosted web application has signed in, from the web
// application's own page state, and reports it to the program ("set_active_account" / "clear_active_account").
//
// Runs at every document creation in the main web view, before the page's own scripts, and only in the
// top-level frame. It reads, never writes, the page's path and local storage:
//   path "/u/<digits>" followed by "/" or the end    the session slot this page shows
//   local storage "ps-<digits>" (the whole key)      JSON of that slot's session; its UserID is the account id
//   local storage "llid"                             the slot the web application used last
// A load reports once, without waiting for the answer; for a short time afterwards a watch notices a
// single-page switch to another signed-in account and reports that once. The resolver is published as
// window.__zelvoAccountIdentity for the other bridge scripts, which read it at call time.

import {logError, logInfo} from '../shared/log.js';
import {bridgeInvoke} from '../shared/page-interface.js';

const WATCH_INTERVAL_MS = 250;
const WATCH_WINDOW_MS = 10000;
const WATCH_ATTEMPTS = Math.ceil(WATCH_WINDOW_MS / WATCH_INTERVAL_MS);

// Host names that never show the web application: loopback, and the host of the program's own local pages
// (zelvo://localhost/..., whose scheme already fails the http test).
const LOCAL_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];

// Stands for a missing "llid" in the watch's fingerprint; local storage never yields it as a value.
const LLID_MISSING = '\u0000';

const SLOT_PATH = /^\/?u\/(\d+)(?:\/|$)/;
const SESSION_KEY = /^ps-(\d+)$/;

// One local-storage value; null when the key is missing or storage is blocked (any exception).
function readItem(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function slotFromPath(pathname) {
  const match = SLOT_PATH.exec(String(pathname));
  return match ? Number(match[1]) : null;
}

// "llid" read as a decimal integer from its start ("3x" gives 3); only a slot of 0 or more counts.
function slotFromLastUsed() {
  const text = readItem('llid');
  if (text === null) {
    return null;
  }
  const slot = parseInt(text, 10);
  return Number.isInteger(slot) && slot >= 0 ? slot + 0 : null;
}

// The slot of the only stored session key; none, several, or storage that cannot list its keys give null.
function onlyStoredSlot() {
  try {
    const storage = window.localStorage;
    const slots = [];
    for (let index = 0; index < storage.length; index += 1) {
      const match = SESSION_KEY.exec(storage.key(index));
      if (match) {
        slots.push(Number(match[1]));
      }
    }
    return slots.length === 1 ? slots[0] : null;
  } catch (_) {
    return null;
  }
}

// The account id stored for `slot`: the session's UserID when it is a non-empty string, else null.
function userIdInSlot(slot) {
  const text = readItem('ps-' + slot);
  if (!text) {
    return null;
  }
  let session;
  try {
    session = JSON.parse(text);
  } catch (_) {
    return null;
  }
  if (session === null || typeof session !== 'object') {
    return null;
  }
  const userId = session.UserID;
  return typeof userId === 'string' && userId !== '' ? userId : null;
}

// Which account the page at `pathname` shows: { userId, signal, slot }. The first source that names a slot
// decides alone, even when that slot holds no usable session. Only reads: no command, no log.
function resolve(pathname = window.location.pathname) {
  const candidates = [
    ['path', () => slotFromPath(pathname)],
    ['llid', slotFromLastUsed],
    ['single-session', onlyStoredSlot],
  ];
  for (const [signal, find] of candidates) {
    const slot = find();
    if (slot !== null) {
      return { userId: userIdInSlot(slot), signal, slot };
    }
  }
  return { userId: null, signal: 'none', slot: null };
}

function isAccountId(value) {
  return typeof value === 'string' && value !== '';
}

// Reports an account id, or no account for anything else. Not awaited by callers; a refusal is logged and
// dropped, never retried.
function report(userId) {
  if (isAccountId(userId)) {
    bridgeInvoke('set_active_account', { userId }).catch((error) => {
      logError('[Zelvo account] set_active_account failed', error);
    });
  } else {
    bridgeInvoke('clear_active_account').catch((error) => {
      logError('[Zelvo account] clear_active_account failed', error);
    });
  }
}

// Only pages of the web application can hold a session: http(s) and not a loopback or local-page host.
function couldHoldSession() {
  const { protocol, hostname } = window.location;
  return protocol.startsWith('http') && !LOCAL_HOSTS.includes(hostname);
}

function fingerprint() {
  const llid = readItem('llid');
  return window.location.pathname + '|' + (llid === null ? LLID_MISSING : llid);
}

// For WATCH_WINDOW_MS after the load, looks every WATCH_INTERVAL_MS whether the path or "llid" changed to name
// an account other than `reportedId` (the one reported at load, never updated). Reports at most once and never
// reports a sign-out.
function watchForAccountChange(reportedId) {
  let attempts = 0;
  let previous = fingerprint();
  const timer = setInterval(() => {
    attempts += 1;
    const current = fingerprint();
    let result = null;
    if (current !== previous) {
      previous = current;
      result = resolve(window.location.pathname);
    }
    if (result && isAccountId(result.userId) && result.userId !== reportedId) {
      clearInterval(timer);
      logInfo(
        `[Zelvo account] resolved ${result.userId} from ${result.signal} (slot ${result.slot}) ` +
          `${attempts * WATCH_INTERVAL_MS}ms after load`,
      );
      report(result.userId);
      return;
    }
    if (attempts >= WATCH_ATTEMPTS) {
      clearInterval(timer);
      logInfo(`[Zelvo account] account unchanged within ${WATCH_WINDOW_MS}ms, stopped watching`);
    }
  }, WATCH_INTERVAL_MS);
}

function start() {
  if (window.top !== window.self) {
    return;
  }
  window.__zelvoAccountIdentity = { resolve };
  const result = resolve(window.location.pathname);
  if (isAccountId(result.userId)) {
    logInfo(`[Zelvo account] resolved ${result.userId} from ${result.signal} (slot ${result.slot})`);
  } else {
    logInfo(`[Zelvo account] no account, from signal: ${result.signal}`);
  }
  report(result.userId);
  if (couldHoldSession()) {
    watchForAccountChange(result.userId);
  }
}

start();
