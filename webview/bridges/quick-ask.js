// Quick-ask bridge: window.ZelvoQuickAsk.take(nonce) redeems the one-time code that the quick-ask window put in
// the URL's query ("?quickask=<nonce>") and resolves to the question, or null when the code is wrong, used or
// older than a minute. Installed in the top-level document only, and only when the program's page interface is
// there.

import {bridgeInvoke, ZELVO} from '../shared/page-interface.js';

if (window.top === window && ZELVO() && typeof ZELVO().invoke === 'function') {
  const take = (nonce) => bridgeInvoke('take_quick_ask',
    { nonce:
        String(nonce) }).then((question) => (typeof question === 'string' ? question : null));
  Object.defineProperty(window, 'ZelvoQuickAsk', {
    value: Object.freeze({ take }),
    writable: false,
    configurable: false,
  });
}
