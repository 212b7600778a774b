// The global page interface, injected at document start into every frame of every web view, before the page's
// own scripts. It is the only place that names the interface global.
//
// It takes the native binding that the web-process extension defined for this document (see
// bridge_protocol.h), removes it from the global object, and exposes a frozen, read-only interface object. The
// native side decides who is calling from the frame the call came from; nothing here can claim an identity.
// Replies and events arrive as JavaScript values made from JSON by the extension, never as script text.
(function() {
'use strict';

const INTERFACE_NAME = '__ZELVO__';
const global = globalThis;
const bridge = global.__zelvoBridge;
if (typeof bridge !== 'object' || bridge === null)
  return;
try {
  delete global.__zelvoBridge;
} catch (_) {
  // A non-configurable binding stays; it is bound to this frame all the same.
}
if (Object.prototype.hasOwnProperty.call(global, INTERFACE_NAME))
  return;

// Built-ins are captured now: page scripts that run later may replace the globals.
const post = bridge.post;
const connect = bridge.connect;
const stringify = JSON.stringify;
const PromiseCtor = Promise;
const freeze = Object.freeze;
const defineProperty = Object.defineProperty;
const createObject = Object.create;
const consoleError = console.error.bind(console);
const apply = Reflect.apply;

// Pending calls by call id; each is settled exactly once, by the reply of the native side.
const pending = createObject(null);
// Event name → array of handlers registered in this document.
const handlers = createObject(null);
let nextCallId = 1;

function receive(kind, first, second, third) {
  if (kind === 'reply') {
    const call = pending[first];
    if (call === undefined)
      return;
    delete pending[first];
    if (second === true)
      call.resolve(third);
    else
      call.reject(third);
  } else if (kind === 'event') {
    const list = handlers[first];
    if (list === undefined)
      return;
    const event = freeze({ event: first, payload: second });
    for (const handler of list.slice()) {
      try {
        apply(handler, undefined, [event]);
      } catch (error) {
        consoleError(error);
      }
    }
  }
}
connect(receive);

function invoke(cmd, args) {
  return new PromiseCtor(function(resolve, reject) {
    if (typeof cmd !== 'string' || cmd.length === 0) {
      reject('the command name must be a non-empty string');
      return;
    }
    let argsJson;
    try {
      argsJson = stringify(args === undefined ? {} : args);
    } catch (error) {
      reject('the arguments of ' + cmd + ' cannot be written as JSON');
      return;
    }
    if (argsJson === undefined) {
      reject('the arguments of ' + cmd + ' cannot be written as JSON');
      return;
    }
    const id = nextCallId++;
    pending[id] = { resolve: resolve, reject: reject };
    try {
      post(id, cmd, argsJson);
    } catch (error) {
      delete pending[id];
      reject(error instanceof Error ? error.message : String(error));
    }
  });
}

function listen(event, handler) {
  if (typeof event !== 'string' || event.length === 0 || typeof handler !== 'function')
    return PromiseCtor.reject('listen needs an event name and a handler function');
  // The native side's permission check decides whether this page may listen at all.
  return invoke('core.event.listen', { event: event }).then(function() {
    let list = handlers[event];
    if (list === undefined)
      list = handlers[event] = [];
    list.push(handler);
    let listening = true;
    return function unlisten() {
      if (!listening)
        return;
      listening = false;
      const current = handlers[event];
      if (current === undefined)
        return;
      const index = current.indexOf(handler);
      if (index >= 0)
        current.splice(index, 1);
      if (current.length === 0) {
        delete handlers[event];
        // The native side's own record; the page no longer listens whatever it answers.
        invoke('core.event.unlisten', { event: event }).catch(function() {});
      }
    };
  });
}

function emit(event, payload) {
  return invoke('core.event.emit', { event: event, payload: payload === undefined ? null : payload });
}

// The plug-ins' helpers: each is a named command of its plug-in, with the arguments the plug-in reads.
function command(name, build) {
  return function() {
    return invoke(name, apply(build, undefined, arguments));
  };
}
function messageArgs(message, options) {
  if (typeof options === 'string')
    options = { title: options };
  const args = { message: message };
  if (options !== null && typeof options === 'object') {
    for (const key of ['title', 'kind', 'okLabel', 'cancelLabel']) {
      if (options[key] !== undefined)
        args[key] = options[key];
    }
  }
  return args;
}
function optionsArgs(options) {
  return options !== null && typeof options === 'object' ? options : {};
}
function shortcutArgs(shortcut) {
  return { shortcut: shortcut };
}
function notificationArgs(options) {
  return typeof options === 'string' ? { title: options } : optionsArgs(options);
}
function logAt(level) {
  return command('log.write', function(message) {
    return { level: level, message: String(message) };
  });
}

const api = freeze({
  invoke: invoke,
  listen: listen,
  emit: emit,
  log: freeze({
    error: logAt('error'),
    warn: logAt('warn'),
    info: logAt('info'),
    debug: logAt('debug'),
    trace: logAt('trace'),
  }),
  dialog: freeze({
    message: command('dialog.message', messageArgs),
    ask: command('dialog.ask', messageArgs),
    confirm: command('dialog.confirm', messageArgs),
    open: command('dialog.open', optionsArgs),
    save: command('dialog.save', optionsArgs),
  }),
  globalShortcut: freeze({
    register: command('global-shortcut.register', shortcutArgs),
    unregister: command('global-shortcut.unregister', shortcutArgs),
    isRegistered: command('global-shortcut.is_registered', shortcutArgs),
  }),
  autostart: freeze({
    enable: command('autostart.enable', optionsArgs),
    disable: command('autostart.disable', optionsArgs),
    isEnabled: command('autostart.is_enabled', optionsArgs),
  }),
  deepLink: freeze({
    getCurrent: command('deep-link.get_current', optionsArgs),
  }),
  notification: freeze({
    isPermissionGranted: command('notification.is_permission_granted', optionsArgs),
    requestPermission: command('notification.request_permission', optionsArgs),
    sendNotification: command('notification.notify', notificationArgs),
  }),
  updater: freeze({
    check: command('updater.check', optionsArgs),
  }),
});

defineProperty(global, INTERFACE_NAME, { value: api, writable: false, enumerable: false, configurable: false });

// The public namespace: a plain, writable object on which the bridge scripts publish what the hosted web
// application may use (the connectors bridge's `external_tools`). Made empty here unless the page has one already.
const PUBLIC_NAMESPACE = 'ZelvoDesktop';
if (!Object.prototype.hasOwnProperty.call(global, PUBLIC_NAMESPACE))
  global[PUBLIC_NAMESPACE] = {};
})();
