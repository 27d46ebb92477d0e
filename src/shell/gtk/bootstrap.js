// The page side of the shell's bridge. It is injected at document start into
// every frame of a view and switches itself on only in frames of our own
// origins (the backend also limits the injection to them). The backend
// appends "(config)" to this function expression, with
//   config = {label, token, origins, handler, settings}
// label: the view's window label; token: the view's secret, sent with every
// call; origins: the origins where the bridge may run; handler: the name of
// the script message handler; settings: what the application hands the pages
// (addresses of the maker's services, the signing constant, links).
//
// This object is the whole contract with the pages' typed client
// (web/src/shell/global.ts mirrors it): the facilities are reached through
// core.invoke("plugin:<facility>|<command>"), events through `event`, the
// caller's window through `metadata`, the start-up settings through
// `settings`. Nothing else is defined here.
//
// What pages get:
//   window.__KESTRO__.core.invoke(cmd, args = {}) -> Promise
//       resolves with the command's JSON result, rejects with its error text.
//   window.__KESTRO__.event.listen(event, handler, {target}) -> Promise<unlisten>
//       "plugin:event|listen" {event, target, handler: a callback number};
//       the answer is the listener id. target: {kind: "Any"} by default,
//       a label text means {kind: "AnyLabel", label}, an object is sent as is.
//       handler receives {event, id, payload}.
//   window.__KESTRO__.event.once(...)      the same, for one delivery
//   window.__KESTRO__.event.emit(event, payload)            "plugin:event|emit"
//   window.__KESTRO__.event.emitTo(label, event, payload)   "plugin:event|emit_to"
//   window.__KESTRO__.metadata.currentWindow.label (and currentWebview.label)
//   window.__KESTRO__.settings   a deep-frozen copy of config.settings
//
// What the shell calls:
//   window.__KESTRO_INTERNALS__.deliver(listenerId, event, payload, callback)
//       callback: the number the page sent as `handler` when it listened
//       (0 when the listener has none).
//
// Wire format: postMessage(JSON text {cmd, args, token}) answers a JSON text,
// [true, result] or [false, error text]. Byte buffers in arguments travel as
// arrays of numbers.
(function (config) {
  "use strict";
  if (!config.origins.includes(window.location.origin)) return;
  if (Object.prototype.hasOwnProperty.call(window, "__KESTRO_INTERNALS__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[config.handler];
  if (!channel) return;
  // Taken now, before any script of the page runs, so nothing the page does
  // later can redirect the calls.
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function wire(key, value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    return value;
  }

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token: config.token }, wire);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(
      (answer) => {
        const [ok, value] = parse(answer);
        if (ok) return value;
        throw value;
      },
      (failure) => {
        throw failure && failure.message ? failure.message : String(failure);
      },
    );
  }

  const callbacks = new Map();   // callback number -> handler
  const byListener = new Map();  // listener id -> callback number
  // Deliveries without a callback number that overtook the answer to their
  // listen call, kept a short while.
  const early = [];
  const earlyLimit = 64;
  let nextCallback = 1;

  function deliver(id, event, payload, callback) {
    const number = callback || byListener.get(id);
    const handler = number === undefined ? undefined : callbacks.get(number);
    if (handler) {
      handler({ event, id, payload });
      return;
    }
    if (callback) return;  // a listener this page has dropped
    early.push({ id, event, payload });
    if (early.length > earlyLimit) early.shift();
  }

  function targetOf(options) {
    const t = options ? options.target : undefined;
    if (t === undefined || t === null) return { kind: "Any" };
    if (typeof t === "string") return { kind: "AnyLabel", label: t };
    return t;
  }

  function unlisten(event, id) {
    callbacks.delete(byListener.get(id));
    byListener.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  }

  async function listen(event, handler, options) {
    // Registered before the call, so a delivery that comes before the answer
    // still finds its handler by the callback number it carries.
    const number = nextCallback++;
    callbacks.set(number, handler);
    let id;
    try {
      id = await invoke("plugin:event|listen", { event, target: targetOf(options), handler: number });
    } catch (e) {
      callbacks.delete(number);
      throw e;
    }
    byListener.set(id, number);
    for (let i = 0; i < early.length;) {
      if (early[i].id === id) {
        const d = early.splice(i, 1)[0];
        if (callbacks.get(number) === handler) handler({ event: d.event, id, payload: d.payload });
      } else {
        i++;
      }
    }
    return () => unlisten(event, id);
  }

  async function once(event, handler, options) {
    let stop = null;
    let fired = false;
    stop = await listen(
      event,
      (e) => {
        if (fired) return;
        fired = true;
        if (stop) stop();
        handler(e);
      },
      options,
    );
    if (fired) stop();
    return stop;
  }

  function deepFreeze(value) {
    if (value && typeof value === "object") {
      for (const key of Object.keys(value)) deepFreeze(value[key]);
      Object.freeze(value);
    }
    return value;
  }

  const label = config.label;
  const api = {
    core: { invoke },
    event: {
      listen,
      once,
      emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
      emitTo: (to, event, payload) =>
        invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label: to }, event, payload }),
    },
    metadata: Object.freeze({ currentWindow: Object.freeze({ label }), currentWebview: Object.freeze({ label }) }),
    settings: deepFreeze(config.settings && typeof config.settings === "object" ? config.settings : {}),
  };
  Object.freeze(api.core);
  Object.freeze(api.event);
  Object.freeze(api);
  Object.defineProperty(window, "__KESTRO__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__KESTRO_INTERNALS__", {
    value: Object.freeze({ label, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
