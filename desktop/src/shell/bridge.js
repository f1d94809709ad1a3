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

  function invoke(name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return post([String(name), text === undefined ? '{}' : text]).then(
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
