// The native shell's page interface and the command call every page script uses.
//
// The shell defines window.__ZELVO__ at document start, before any page script: { invoke(cmd, args) -> Promise
// (rejected with the error text), listen(event, handler) -> Promise<unlisten>, log.{error,warn,info,debug}(text) }.
// Among the page scripts its name is written here alone; it is read at call time, so a script bundled with this file
// works whichever order the shell injects them in.
const ZELVO = () => window.__ZELVO__;

// The shell's public namespace: a plain object (not frozen) on which bridge scripts publish what the hosted web
// application may use, such as `external_tools`. The shell creates it empty at document start; it is made here when
// missing, and kept when the page already has one. Its name is written here and in the shell's page-interface
// script alone.
const ZELVO_PUBLIC_NAMESPACE = 'ZelvoDesktop';

function publicNamespace() {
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
function bridgeInvoke(cmd, args) {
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
