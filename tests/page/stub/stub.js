// The page tests' stand-in for the shell's bridge, injected at document start
// by the page host in place of the real one. It offers what the real bridge
// offers (invoke, convertFileSrc, the notification service) and models no back
// end: every call is recorded, checked against the application's command
// table (which the host writes in front of this script) and refused as the
// dispatcher refuses it, then answered by the route the test gave (a value, an
// error text, held until released, or late in fake time). A fake clock stands
// in for Date, the timers, animation frames and performance.now. The routes,
// the clock and the records survive location.reload() (sessionStorage), and
// the guards record every policy violation, uncaught exception and unhandled
// rejection from document start on. Object URLs made and revoked are counted.
import FakeTimers from '@sinonjs/fake-timers';

(() => {
  'use strict';
  const KEY = '__nimbrel_stub__';
  const contract = window.__nimbrelContract;
  delete window.__nimbrelContract;

  const fresh = () => ({
    routes: [],
    clock: null,
    shell: { notifications: 'granted' },
    webNotification: null,
    calls: [],
    faults: [],
    console: [],
    notifications: [],
    hooks: [],
    loads: 0,
  });

  let st;
  try {
    st = JSON.parse(sessionStorage.getItem(KEY)) || fresh();
  } catch (e) {
    st = fresh();
  }
  st.loads += 1;
  // A call whose arguments do not fit the session's storage (megabytes of
  // attachments) is kept whole in this load's memory and stored without them.
  const BIG_ARGS = 1 << 20;
  const save = () => {
    try {
      sessionStorage.setItem(KEY, JSON.stringify(st));
    } catch (e) {
      const calls = st.calls.map((c) => (JSON.stringify(c.args).length > BIG_ARGS ? { ...c, args: { tooLarge: true } } : c));
      sessionStorage.setItem(KEY, JSON.stringify({ ...st, calls }));
    }
  };
  save();
  // Raised by any hostile text of a test that runs as script.
  window.__hostileRan = 0;

  // Guards, from document start to the end of the test.
  const fault = (kind, detail) => {
    st.faults.push({ kind, detail: String(detail) });
    save();
  };
  document.addEventListener('securitypolicyviolation',
    (e) => fault('policy', e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => fault('exception', e.message + ' at ' + e.filename + ':' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    fault('rejection', r && r.stack ? r.stack : String(r));
  });
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      st.console.push({ level, text: args.map((a) => (a && a.stack) || String(a)).join(' ') });
      save();
      original(...args);
    };
  }

  // The fake clock; installed before any page script runs.
  let clock = null;
  // Set once a test has given the next load its own start: this load's clock
  // must not overwrite it as the page goes.
  let replaced = false;
  if (st.clock) {
    clock = FakeTimers.withGlobal(window).install({
      now: st.clock.now,
      toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date',
        'requestAnimationFrame', 'cancelAnimationFrame', 'performance'],
    });
    window.addEventListener('pagehide', () => {
      if (replaced) return;
      st.clock.now = clock.now;
      save();
    });
  }

  // The dispatcher's argument checks, with its texts.
  const WANTED = {
    text: 'a string', u64: 'u64', u32: 'u32', bool: 'a boolean',
    text_list: 'a sequence of strings', text_pairs: 'a sequence of string pairs',
  };
  const describe = (v) => {
    if (v === null) return 'null';
    if (typeof v === 'boolean') return 'boolean `' + v + '`';
    // A whole number in full digits, as the dispatcher writes it.
    if (typeof v === 'number') return Number.isInteger(v) ? 'integer `' + BigInt(v) + '`' : 'floating point `' + v + '`';
    if (typeof v === 'string') return 'string ' + JSON.stringify(v.length > 64 ? v.slice(0, 64) + '...' : v);
    if (Array.isArray(v)) return 'sequence';
    return 'map';
  };
  const wrongType = (v, wanted) => 'invalid type: ' + describe(v) + ', expected ' + wanted;
  function valueRefusal(v, type) {
    switch (type) {
      case 'text': return typeof v === 'string' ? null : wrongType(v, WANTED.text);
      case 'bool': return typeof v === 'boolean' ? null : wrongType(v, WANTED.bool);
      case 'u64':
      case 'u32': {
        if (typeof v !== 'number' || !Number.isInteger(v)) return wrongType(v, type);
        // The first whole number out of range (2^64 has no double below it).
        const past = type === 'u32' ? 2 ** 32 : 2 ** 64;
        if (v < 0 || v >= past) return 'invalid value: ' + describe(v) + ', expected ' + type;
        return null;
      }
      case 'text_list':
        if (!Array.isArray(v)) return wrongType(v, WANTED.text_list);
        for (const item of v) if (typeof item !== 'string') return wrongType(item, 'a string');
        return null;
      case 'text_pairs':
        if (!Array.isArray(v)) return wrongType(v, WANTED.text_pairs);
        for (const item of v) {
          if (!Array.isArray(item)) return wrongType(item, 'a pair of strings');
          if (item.length !== 2) return 'invalid type: sequence of ' + item.length + ' elements, expected a pair of strings';
          for (const part of item) if (typeof part !== 'string') return wrongType(part, 'a string');
        }
        return null;
      default:
        return null;
    }
  }
  function refusal(name, args) {
    const commands = contract.commands;
    if (!Object.prototype.hasOwnProperty.call(commands, name)) return 'Command ' + name + ' not found';
    const object = args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
    for (const p of commands[name]) {
      const present = Object.prototype.hasOwnProperty.call(object, p.key) && object[p.key] !== undefined;
      const v = present ? object[p.key] : undefined;
      let why = null;
      if (!present) {
        if (!p.optional) why = 'command ' + name + ' missing required key ' + p.key;
      } else if (v === null) {
        if (!p.optional) why = wrongType(v, WANTED[p.type]);
      } else {
        why = valueRefusal(v, p.type);
      }
      if (why) return 'invalid args `' + p.key + '` for command `' + name + '`: ' + why;
    }
    return null;
  }

  // Routes: the last one added whose `when` matches the arguments answers;
  // its answers are used in turn, the last one again and again.
  const matches = (when, args) => !when || Object.keys(when).every(
    (k) => JSON.stringify(args && args[k]) === JSON.stringify(when[k]));
  function nextAnswer(name, args) {
    for (let i = st.routes.length - 1; i >= 0; i--) {
      const r = st.routes[i];
      if (r.name !== name || !matches(r.when, args)) continue;
      const answer = r.answers[Math.min(r.used, r.answers.length - 1)];
      r.used += 1;
      return answer;
    }
    return null;
  }

  const held = [];
  let firstCallRootSize = null;
  const settle = (answer, resolve, reject) => {
    if ('error' in answer) reject(String(answer.error));
    else resolve(answer.value === undefined ? null : answer.value);
  };
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  function invoke(name, args) {
    const text = String(name);
    const given = args === undefined || args === null ? {} : args;
    const call = { name: text, args: copy(given), at: Date.now() };
    // The root font size when the page first called out (this load's).
    if (firstCallRootSize === null) firstCallRootSize = document.documentElement.style.fontSize;
    st.calls.push(call);
    const why = refusal(text, given);
    if (why) {
      call.refused = why;
      fault('contract', why);
      return Promise.reject(why);
    }
    const answer = nextAnswer(text, given);
    save();
    if (!answer) {
      call.unrouted = true;
      save();
      return Promise.reject('no route for ' + text);
    }
    return new Promise((resolve, reject) => {
      if (answer.held) {
        held.push({ name: text, resolve, reject });
      } else if (answer.afterMs) {
        setTimeout(() => settle(answer, resolve, reject), answer.afterMs);
      } else {
        settle(answer, resolve, reject);
      }
    });
  }

  // Object URLs the page makes and revokes, in order (this load's only).
  const objectUrls = { created: [], revoked: [] };
  const createObjectURL = URL.createObjectURL.bind(URL);
  const revokeObjectURL = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (object) => {
    const url = createObjectURL(object);
    objectUrls.created.push(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    objectUrls.revoked.push(String(url));
    revokeObjectURL(url);
  };

  function convertFileSrc(path) {
    return 'asset://localhost/' + encodeURIComponent(String(path));
  }

  // The shell's notification service, recorded. Its behaviour per test:
  // "granted", "ask-granted", "ask-denied", "failing", "no-removal", "absent".
  const mode = () => st.shell.notifications;
  const note = (op, args) => {
    st.notifications.push({ op, args: copy(args) });
    save();
  };
  const service = {
    isPermissionGranted() {
      note('isPermissionGranted', null);
      return Promise.resolve(mode() === 'granted' || mode() === 'no-removal' || mode() === 'failing');
    },
    requestPermission() {
      note('requestPermission', null);
      return Promise.resolve(mode() === 'ask-granted' ? 'granted' : 'denied');
    },
    sendNotification(options) {
      note('sendNotification', options);
      return mode() === 'failing' ? Promise.reject('the service failed') : Promise.resolve();
    },
    removeActive(list) {
      note('removeActive', list);
      return Promise.resolve();
    },
  };
  if (mode() === 'no-removal') delete service.removeActive;

  // The web view's own notifications, replaced when a test asks for them.
  if (st.webNotification) {
    const web = st.webNotification;
    const FakeNotification = function Notification(title, options) {
      note('web:show', { title, options: options || {} });
    };
    Object.defineProperty(FakeNotification, 'permission', { get: () => web.permission });
    FakeNotification.requestPermission = () => {
      note('web:requestPermission', null);
      web.permission = web.answer || 'denied';
      save();
      return Promise.resolve(web.permission);
    };
    window.Notification = FakeNotification;
  }

  const shell = { invoke, convertFileSrc };
  if (mode() !== 'absent') shell.notification = Object.freeze(service);
  Object.defineProperty(window, 'nimbrel', {
    value: Object.freeze(shell), writable: false, configurable: false, enumerable: false,
  });

  // The tests' side.
  window.__stub = {
    contract,
    // A new test: its routes, clock and services, then a reload by the test.
    setup(config) {
      replaced = true;
      st = fresh();
      st.routes = (config.routes || []).map((r) => ({ name: r.name, when: r.when || null, answers: r.answers, used: 0 }));
      st.clock = config.clockMs === undefined || config.clockMs === null ? null : { now: config.clockMs };
      if (config.shellNotifications) st.shell.notifications = config.shellNotifications;
      st.webNotification = config.webNotification || null;
      st.loads = 0;
      save();
    },
    route(name, answers, when) {
      st.routes.push({ name, when: when || null, answers: Array.isArray(answers) ? answers : [answers], used: 0 });
      save();
    },
    // Answers the oldest held call of `name`; false when none waits.
    release(name, answer) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      settle(answer, h.resolve, h.reject);
      return true;
    },
    heldCount: (name) => held.filter((h) => !name || h.name === name).length,
    async tick(ms) {
      await clock.tickAsync(ms);
      st.clock.now = clock.now;
      save();
      return clock.now;
    },
    // Moves the clock's time on by `ms` without running what falls due on
    // the way: each timer still fires after its own delay (long idle spans
    // without thousands of steps).
    jump(ms) {
      clock.setSystemTime(clock.now + ms);
      st.clock.now = clock.now;
      save();
      return clock.now;
    },
    // Lets answered promises and queued tasks run without moving the clock.
    async settle() {
      await clock.tickAsync(0);
    },
    now: () => (clock ? clock.now : Date.now()),
    calls: (name) => st.calls.filter((c) => !name || c.name === name),
    clearCalls() {
      st.calls = [];
      st.hooks = [];
      st.notifications = [];
      st.console = [];
      save();
    },
    // The runtime reports each hook it calls here.
    hookCalled(name, args) {
      st.hooks.push({ name, args: copy(args), at: Date.now() });
      save();
    },
    hooks: () => st.hooks,
    faults: () => st.faults,
    console: () => st.console,
    notifications: () => st.notifications,
    loads: () => st.loads,
    firstCallRootSize: () => firstCallRootSize,
    objectUrls: () => ({ created: [...objectUrls.created], revoked: [...objectUrls.revoked] }),
  };
})();
