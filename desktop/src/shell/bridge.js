// The command bridge of the embedded page, injected at document start into the
// app origin's top frame only. It offers window.nimbrel.invoke(name, args),
// which resolves with the command's value or rejects with its error text,
// convertFileSrc(path), the asset address of a local file, and notification,
// the shell's notification service (answered by the shell, not by a command).
(() => {
  'use strict';
  if (window.nimbrel) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.nimbrel;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);

  const kMaxDepth = 64;
  const kValuesAsText = 16;
  const canCheckText = typeof String.prototype.isWellFormed === 'function';
  const brokenText = (text) => canCheckText && !text.isWellFormed();

  // Why `value` cannot travel as JSON data, or null. Checked before posting:
  // a value the message channel cannot clone would never be answered. Marks
  // `found.broken` when some text holds a lone surrogate (a text cut inside a
  // character): the application would receive such text cut short there.
  function refusal(value, depth, found) {
    if (depth > kMaxDepth) return 'arguments nest too deeply';
    found.values += 1;
    const type = typeof value;
    if (type === 'string') {
      if (brokenText(value)) found.broken = true;
    } else if (type === 'function' || type === 'symbol' || type === 'bigint') {
      return 'arguments are not plain data';
    } else if (value !== null && type === 'object') {
      if (Array.isArray(value)) {
        for (const item of value) {
          const why = refusal(item, depth + 1, found);
          if (why) return why;
        }
      } else {
        for (const key of Object.keys(value)) {
          if (brokenText(key)) found.broken = true;
          const why = refusal(value[key], depth + 1, found);
          if (why) return why;
        }
      }
    }
    return null;
  }

  // A copy of checked data whose texts and keys are well formed: each lone
  // surrogate becomes U+FFFD, as a UTF-8 encoder writes it.
  function mended(value) {
    if (typeof value === 'string') return value.toWellFormed();
    if (value === null || typeof value !== 'object') return value;
    if (Array.isArray(value)) return value.map(mended);
    const out = {};
    for (const key of Object.keys(value)) {
      Object.defineProperty(out, key.toWellFormed(),
        { value: mended(value[key]), enumerable: true, writable: true, configurable: true });
    }
    return out;
  }

  // The bytes of raw binary arguments (an ArrayBuffer or any view of one),
  // or null. The message channel carries only plain data, so they travel
  // as a list of byte values beside the call, and the application answers
  // the call as a bytes payload.
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function invoke(name, args) {
    let payload = args === undefined || args === null ? {} : args;
    const bytes = bytesOf(payload);
    if (!bytes) {
      const found = { broken: false, values: 0 };
      const why = refusal(payload, 0, found);
      if (why) return Promise.reject(why);
      if (found.broken) payload = mended(payload);
      // Many values cross faster as one text: the message channel hands a
      // container over value by value. A text in the arguments' place is
      // always read as JSON, so arguments that are no object go as text too.
      if (found.values > kValuesAsText || typeof payload !== 'object') payload = JSON.stringify(payload);
    }
    let text = String(name);
    if (brokenText(text)) text = text.toWellFormed();
    let sent;
    try {
      sent = post(bytes ? [text, null, Array.from(bytes)] : [text, payload]);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    // An object or array answer arrives as its JSON text, the one item of
    // an array; single values as they are.
    return sent.then(
      (value) => (Array.isArray(value) ? JSON.parse(value[0]) : value),
      (error) => {
        throw error && typeof error.message === 'string' ? error.message : String(error);
      });
  }

  function convertFileSrc(path) {
    return 'asset://localhost/' + encodeURIComponent(String(path));
  }

  const notifyHandler = handlers.nimbrel_notify;

  function notifyCall(op, args) {
    if (!notifyHandler) return Promise.reject('notifications are not available');
    let sent;
    try {
      sent = notifyHandler.postMessage([op, args]);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return sent.then(
      () => undefined,
      (error) => {
        throw error && typeof error.message === 'string' ? error.message : String(error);
      });
  }

  // Permission is the application's own: always granted. A send whose id is
  // still shown replaces that notification; removal closes the ones named.
  const notification = Object.freeze({
    isPermissionGranted: () => Promise.resolve(true),
    requestPermission: () => Promise.resolve('granted'),
    sendNotification(options) {
      const o = options || {};
      return notifyCall('send', {
        id: o.id === undefined ? null : o.id,
        title: String(o.title ?? ''),
        body: String(o.body ?? ''),
      });
    },
    removeActive(list) {
      return notifyCall('remove', { ids: Array.from(list || [], (n) => (n ? n.id : null)) });
    },
  });

  Object.defineProperty(window, 'nimbrel', {
    value: Object.freeze({ invoke, convertFileSrc, notification }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
