// Where the screens plug into the runtime, so that the runtime imports no
// screen. A screen names its loads here when its module is evaluated; the
// runtime calls them on tab entry, on its timers and at start-up. Every hook
// does nothing until a screen sets it.
const noop = () => {};

// Named entry points one screen offers the others and the runtime.
export const hooks = {
  reloadFeed: noop, // (forceRefresh)
  reloadMyPosts: noop, // (forceRefresh)
  reloadMessages: noop, // (forceRefresh)
  reloadFollows: noop, // ()
  jumpToPerson: noop, // (nodeId)
  openDmWith: noop, // (nodeId)
  loadPersonas: noop, // ()
  showCharCount: noop, // () the composer's count, shown once at start-up
  openDiagnostics: noop, // () the network indicator was clicked
  forgetDiagnostics: noop, // () the popover closed: drop what the diagnostics built
};

export function setHook(name, fn) {
  if (!(name in hooks)) throw new Error('unknown hook ' + name);
  hooks[name] = fn;
}

const tabLoads = new Map();
const readyLoads = [];
const messageTicks = [];

// `fn` runs each time screen `tab` is entered, after the runtime's own loads.
export function onTabShown(tab, fn) {
  if (!tabLoads.has(tab)) tabLoads.set(tab, []);
  tabLoads.get(tab).push(fn);
}

// `fn` runs once the application first answered (start-up, not awaited).
export function onReady(fn) {
  readyLoads.push(fn);
}

// `fn` runs on each message tick (every 5 s).
export function onMessageTick(fn) {
  messageTicks.push(fn);
}

// Runs each function; one that throws is reported as uncaught after the
// others ran, so one screen's fault never stops another's load.
function runAll(fns) {
  for (const fn of fns) {
    try {
      fn();
    } catch (e) {
      queueMicrotask(() => {
        throw e;
      });
    }
  }
}

// The page tests' stand-in bridge records which hooks and registered loads
// the runtime ran (window.__stub); the application's bridge offers nothing of
// the kind, and nothing else is done with it. Registered loads are reported
// under "@" names.
function report(name, args) {
  const probe = window.__stub && window.__stub.hookCalled;
  if (typeof probe === 'function') probe(name, args);
}

export function runTabLoads(tab) {
  report('@tabLoads', [tab]);
  runAll(tabLoads.get(tab) || []);
}

export function runReadyLoads() {
  report('@readyLoads', []);
  runAll(readyLoads);
}

export function runMessageTicks() {
  report('@messageTick', []);
  runAll(messageTicks);
}

export function callHook(name, ...args) {
  report(name, args);
  runAll([() => hooks[name](...args)]);
}
