// Settings page: the one way its modules call the desktop side's commands, and the text of a failed call. The
// shell's own call (bridgeInvoke) is imported here alone, so that no command can go around what `invoke` records.

import {bridgeInvoke} from '../../shared/page-interface.js';
import {attemptConnected, attemptSent, connectionAttempt} from './state.js';

// Calls the command `cmd` with `args`; settles as bridgeInvoke does. "connect_connector" belongs to the connector's
// running attempt, when there is one: a cancelled attempt fails at once without reaching the desktop side;
// otherwise the call is marked sent and carries the attempt's id, and success marks the attempt connected.
export function invoke(cmd, args) {
  if (cmd !== 'connect_connector') {
    return bridgeInvoke(cmd, args);
  }
  const attempt = connectionAttempt(args.connectorId);
  if (attempt && attempt.cancelled) {
    return Promise.reject('authentication cancelled');
  }
  const sent = Object.assign({}, args);
  if (attempt) {
    attemptSent(attempt);
    sent.attemptId = attempt.id;
  }
  return bridgeInvoke(cmd, sent).then((result) => {
    if (attempt) {
      attemptConnected(attempt);
    }
    return result;
  });
}

// The text of a command's failure (the shell rejects with the error text; our own failures are Errors).
export function errorText(error) {
  if (typeof error === 'string') {
    return error;
  }
  if (error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}
