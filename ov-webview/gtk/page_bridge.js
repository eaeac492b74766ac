// The command bridge of a page, injected by the desktop backend before any
// script of the page runs. It gives the page window.__ovBridge (invoke,
// listen) and the core window.__ovHost, through which the core's answers and
// events arrive: the core evaluates calls of it in this window.
//
// Calls leave through this window's own message handler as JSON text:
//   {"page": <token>, "id": <n>, "cmd": <name>, "args": {...}}
// The token names this page instance, so that an answer meant for a page that
// has since been reloaded never settles a call of the new one. The engine's
// reports of refused content leave the same way:
//   {"page": <token>, "violation": {"directive": ..., "blocked": ...}}
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovBridge;
  if (!handler) return;
  // Captured now: later page script cannot redirect what the bridge uses.
  const postMessage = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const randomValues = crypto.getRandomValues.bind(crypto);
  const clone = typeof structuredClone === "function" ? structuredClone : (v) => JSON.parse(stringify(v));
  const validEvent = /^[A-Za-z0-9\-\/:_]+$/;

  const token = Array.from(randomValues(new Uint32Array(4)), (n) => n.toString(16).padStart(8, "0")).join("");
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const send = (message) => postMessage(stringify({ page: token, ...message }));

  const settle = (page, id, ok, value) => {
    if (page !== token) return;
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  };

  const bridge = Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          send({ id, cmd: String(name), args: args === undefined || args === null ? {} : args });
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err.message : String(err));
        }
      });
    },
    listen(event, handler) {
      if (typeof event !== "string" || !validEvent.test(event)) {
        return Promise.reject(`invalid event name "${String(event)}"`);
      }
      if (typeof handler !== "function") return Promise.reject("the listener is not a function");
      const entry = { handler };
      let list = listeners.get(event);
      if (!list) listeners.set(event, (list = []));
      list.push(entry);
      return Promise.resolve(() => {
        const current = listeners.get(event);
        const at = current ? current.indexOf(entry) : -1;
        if (at >= 0) current.splice(at, 1);
      });
    },
  });

  const host = Object.freeze({
    answer(page, id, ok, value) {
      settle(page, id, ok, value);
    },
    answerBytes(page, id, base64) {
      const text = atob(base64);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      settle(page, id, true, bytes.buffer);
    },
    emit(event, payload) {
      const list = listeners.get(event);
      if (!list) return 0;
      const handlers = list.slice();
      for (const { handler } of handlers) {
        // Each listener gets its own copy; one that throws does not stop the others.
        try {
          handler(handlers.length > 1 ? clone(payload) : payload);
        } catch (err) {
          setTimeout(() => {
            throw err;
          });
        }
      }
      return handlers.length;
    },
  });

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__ovBridge", { value: bridge, ...fixed });
  Object.defineProperty(window, "__ovHost", { value: host, ...fixed });

  document.addEventListener("securitypolicyviolation", (e) => {
    send({ violation: { directive: String(e.violatedDirective), blocked: String(e.blockedURI) } });
  });
})();
