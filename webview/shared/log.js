// Log forwarders: each writes one line to the page console at its level and hands the same line to the
// program's log files through the log plug-in's page call. Logging never disturbs the caller: a missing page
// interface or a failed forwarding is ignored (the console line is still written).

import {ZELVO} from './page-interface.js';

// One argument as text: a string as it is; an error as "name: message"; anything else as its JSON text, or its
// plain text form when it has none (undefined, functions, symbols) or cannot be written as JSON (cycles, BigInt).
function renderLogValue(value) {
  if (typeof value === 'string') {
    return value;
  }
  if (value instanceof Error || Object.prototype.toString.call(value) === '[object Error]') {
    return value.name + ': ' + value.message;
  }
  try {
    const json = JSON.stringify(value);
    if (typeof json === 'string') {
      return json;
    }
  } catch (_) {
    // Falls through to the plain text form.
  }
  try {
    return String(value);
  } catch (_) {
    return Object.prototype.toString.call(value);
  }
}

// The arguments of one log call as one line, joined by single blanks.
function renderLogLine(args) {
  return Array.prototype.map.call(args, renderLogValue).join(' ');
}

const LOG_CONSOLE_METHODS = {
  error: 'error',
  warn: 'warn',
  info: 'info',
  debug: 'debug'
};

function logAt(level, args) {
  const line = renderLogLine(args);
  console[LOG_CONSOLE_METHODS[level]](line);
  try {
    const zelvo = ZELVO();
    const forward = zelvo && zelvo.log && zelvo.log[level];
    if (typeof forward === 'function') {
      Promise.resolve(forward.call(zelvo.log, line)).catch(() => {});
    }
  } catch (_) {
    // Forwarding is best effort; the console already has the line.
  }
}

export function logError(...args) {
  logAt('error', args);
}

export function logWarn(...args) {
  logAt('warn', args);
}

export function logInfo(...args) {
  logAt('info', args);
}

export function logDebug(...args) {
  logAt('debug', args);
}
