// System notifications: through the shell's notification service when there
// is one, else the web view's own, else the application's send_notification.
// Every failure on the way is ignored; the next road is taken instead.
import { hashCode } from './format.js';
import { invoke, shellNotifications } from './invoke.js';
import { showTicker } from './notices.js';
import { state } from './state.js';

async function throughShell(title, body, tag) {
  const service = shellNotifications();
  if (!service) return false;
  try {
    let granted = await service.isPermissionGranted();
    if (!granted) granted = (await service.requestPermission()) === 'granted';
    if (!granted) return false;
    const options = { title, body, channelId: 'default' };
    if (tag) options.id = hashCode(tag);
    await service.sendNotification(options);
    if (tag) state._activeNotificationIds.add(tag);
    return true;
  } catch (e) {
    return false;
  }
}

async function throughWebView(title, body, tag) {
  if (typeof Notification === 'undefined' || Notification.permission === 'denied') return false;
  try {
    let permission = Notification.permission;
    if (permission === 'default') permission = await Notification.requestPermission();
    if (permission !== 'granted') return false;
    new Notification(title, { body, tag, silent: false });
    return true;
  } catch (e) {
    return false;
  }
}

export async function maybeNotify(title, body, tag) {
  showTicker(title);
  if (await throughShell(title, body, tag)) return;
  if (await throughWebView(title, body, tag)) return;
  try {
    await invoke('send_notification', { title, body });
  } catch (e) {
    // nothing further to try
  }
}

// Removes the shell's notifications whose tags start with `tagPrefix`.
export async function clearNotifications(tagPrefix) {
  const service = shellNotifications();
  if (!service || typeof service.removeActive !== 'function') return;
  for (const tag of [...state._activeNotificationIds]) {
    if (!tag.startsWith(tagPrefix)) continue;
    try {
      await service.removeActive([{ id: hashCode(tag) }]);
    } catch (e) {
      // removed from the set all the same
    }
    state._activeNotificationIds.delete(tag);
  }
}
