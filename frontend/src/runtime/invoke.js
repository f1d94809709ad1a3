// The page's road to the application: the shell's command bridge, whose
// invoke is taken once when the script starts. The shell's optional services
// (notifications, local file addresses) are looked up at each use, since the
// page works without them.
const bridge = window.nimbrel;

export const invoke = bridge && typeof bridge.invoke === 'function'
  ? bridge.invoke
  : () => Promise.reject('the command bridge is missing');

// The shell's notification service, or null.
export function shellNotifications() {
  const shell = window.nimbrel;
  return (shell && shell.notification) || null;
}

// The address under which the shell serves a local file, or null without one.
export function convertFileSrc(path) {
  const shell = window.nimbrel;
  return shell && typeof shell.convertFileSrc === 'function' ? shell.convertFileSrc(path) : null;
}
