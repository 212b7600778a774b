import {ZELVO} from './page-interface.js';

// Listens for the shell event `event`; `handler` receives the event object { event, payload }.
// Resolves with the function that stops listening. Never throws: without a page interface it rejects with an
// Error of ours, as bridgeInvoke does.
export function bridgeListen(event, handler) {
  const zelvo = ZELVO();
  if (!zelvo || typeof zelvo.listen !== 'function') {
    return Promise.reject(new Error('the Zelvo page interface is missing; cannot listen for ' + event));
  }
  try {
    return Promise.resolve(zelvo.listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}
