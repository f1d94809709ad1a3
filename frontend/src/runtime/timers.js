// The page's periodic work: the refresh, badge and message timers and the
// arming of notifications. They run for the life of the page.
import { refreshBadges } from './badges.js';
import { checkDuplicate } from './duplicate.js';
import { updateNetworkIndicator } from './indicator.js';
import { callHook, runMessageTicks } from './registry.js';
import { state } from './state.js';

export const REFRESH_MS = 10000;
export const BADGE_MS = 30000;
export const MESSAGE_TICK_MS = 5000;
export const NOTIF_ARMING_MS = 6000;
// Refreshes in this long after start are forced.
export const FORCED_REFRESH_MS = 30000;

function refresh() {
  const forced = Date.now() - state.startedAtMs < FORCED_REFRESH_MS;
  if (state.currentTab === 'feed') callHook('reloadFeed', forced);
  else if (state.currentTab === 'myposts') callHook('reloadMyPosts', forced);
  else if (state.currentTab === 'people') callHook('reloadFollows');
  updateNetworkIndicator();
  checkDuplicate();
}

export function armNotifications() {
  setTimeout(() => {
    state._notifReady = true;
  }, NOTIF_ARMING_MS);
}

export function startTimers() {
  setInterval(refresh, REFRESH_MS);
  setInterval(refreshBadges, BADGE_MS);
  setInterval(runMessageTicks, MESSAGE_TICK_MS);
}
