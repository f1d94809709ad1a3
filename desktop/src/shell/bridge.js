// The command bridge of the embedded page, injected at document start into the
// app origin's top frame only. It offers window.nimbrel.invoke(name, args),
// which resolves with the command's value or rejects with its error text, and
// convertFileSrc(path), the asset address of a local file.
(() => {
  'use strict';
  if (window.nimbrel) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.nimbrel;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);

  const kMaxDepth = 64;

  // Why `value` cannot travel as JSON data, or null. Checked before posting:
  // a value the message channel cannot clone would never be answered.
  function refusal(value, depth) {
    if (depth > kMaxDepth) return 'arguments nest too deeply';
    const type = typeof value;
    if (type === 'function' || type === 'symbol' || type === 'bigint') return 'arguments are not plain data';
    if (value !== null && type === 'object') {
      if (Array.isArray(value)) {
        for (const item of value) {
          const why = refusal(item, depth + 1);
          if (why) return why;
        }
      } else {
        for (const key of Object.keys(value)) {
          const why = refusal(value[key], depth + 1);
          if (why) return why;
        }
      }
    }
    return null;
  }

  function invoke(name, args) {
    const payload = args === undefined || args === null ? {} : args;
    const why = refusal(payload, 0);
    if (why) return Promise.reject(why);
    let sent;
    try {
      sent = post([String(name), payload]);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return sent.then(
      (value) => value,
      (error) => {
        throw error && typeof error.message === 'string' ? error.message : String(error);
      });
  }

  function convertFileSrc(path) {
    return 'asset://localhost/' + encodeURIComponent(String(path));
  }

  Object.defineProperty(window, 'nimbrel', {
    value: Object.freeze({ invoke, convertFileSrc }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
