// The native shell's page interface and the command call every page script uses.
//
// The shell defines window.__ZELVO__ at document start, before any page script: { invoke(cmd, args) -> Promise
// (rejected with the error text), listen(event, handler) -> Promise<unlisten>, log.{error,warn,info,debug}(text) }.
// Among the page scripts its name is written here alone.
//
// The interface is taken once, when the bundle runs, and kept: `window` is the frame's window proxy, which after a
// navigation leads to the next document's globals, so a promise chain of this document that goes on running after
// the navigation would otherwise reach the next document's interface and register its event handlers there (each
// event of that document then relayed twice). Kept, this document's interface refuses every call once the document
// is no longer shown. Only when there was none at that moment is it read at call time, so a script bundled with
// this file still works when it runs before the interface exists (pages outside the program, tests).
const ZELVO_OF_THIS_DOCUMENT = window.__ZELVO__;
export const ZELVO = () => ZELVO_OF_THIS_DOCUMENT || window.__ZELVO__;

// The shell's public namespace: a plain object (not frozen) on which bridge scripts publish what the hosted web
// application may use, such as `external_tools`. The shell creates it empty at document start; it is made here when
// missing, and kept when the page already has one. Its name is written here and in the shell's page-interface
// script alone.
const ZELVO_PUBLIC_NAMESPACE = 'ZelvoDesktop';

export function publicNamespace() {
  let namespace = window[ZELVO_PUBLIC_NAMESPACE];
  if (namespace === null || (typeof namespace !== 'object' && typeof namespace !== 'function')) {
    namespace = {};
    window[ZELVO_PUBLIC_NAMESPACE] = namespace;
  }
  return namespace;
}

// Calls the command `cmd` with the argument object `args` (an empty object when absent).
// Always returns a promise and never throws: without a page interface (a page opened outside the program) it
// rejects with an Error of ours; otherwise it settles as the shell's call does (rejecting with the error text).
export function bridgeInvoke(cmd, args) {
  const zelvo = ZELVO();
  if (!zelvo || typeof zelvo.invoke !== 'function') {
    return Promise.reject(new Error('the Zelvo page interface is missing; cannot call ' + cmd));
  }
  try {
    return Promise.resolve(zelvo.invoke(cmd, args === undefined ? {} : args));
  } catch (error) {
    return Promise.reject(error);
  }
}
