// Host bridge of the desktop window, injected before any page script.
(() => {
  if (window.__GYM_HOST__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.gym;
  if (!handler) return;
  const callbacks = new Map();
  let nextId = 1;

  const transformCallback = (fn, once = false) => {
    const id = nextId++;
    callbacks.set(id, { fn, once });
    return id;
  };
  const unregisterCallback = (id) => {
    callbacks.delete(id);
  };

  const invoke = (cmd, args = {}, options) => {
    const message = { cmd, args };
    if (typeof args === 'string' || args instanceof Uint8Array || args instanceof ArrayBuffer) {
      // A raw body (file text) travels beside an empty argument record.
      message.args = {};
      message.body = typeof args === 'string' ? args : new TextDecoder().decode(args);
    }
    if (options && options.headers) message.headers = options.headers;
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.result === undefined ? null : answer.result;
      throw answer.error;
    });
  };

  const deliver = (id, payload) => {
    const cb = callbacks.get(id);
    if (!cb) return;
    if (cb.once) callbacks.delete(id);
    cb.fn(payload);
  };

  const host = { invoke, transformCallback, unregisterCallback, windowLabel: 'main' };
  Object.defineProperty(host, '__deliver', { value: deliver });
  Object.defineProperty(window, '__GYM_HOST__', { value: Object.freeze(host), configurable: false, writable: false });
})();
