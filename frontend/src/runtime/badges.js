// The count badges on the tabs, and the badge timer's work.
import { invoke } from './invoke.js';
import { state } from './state.js';

export const TAB_BASE_LABELS = {
  feed: 'Feed',
  myposts: 'My Posts',
  people: 'People',
  messages: 'Messages',
  settings: 'Settings',
};

export function updateTabBadge(tabName, count) {
  const tab = document.querySelector('.tab[data-tab="' + tabName + '"]');
  if (!tab) return;
  const label = tab.querySelector('.tab-label');
  if (label) label.textContent = TAB_BASE_LABELS[tabName];
  let badge = tab.querySelector('.tab-badge');
  if (count > 0) {
    if (!badge) {
      badge = document.createElement('span');
      badge.className = 'tab-badge';
      tab.appendChild(badge);
    }
    badge.textContent = String(count);
  } else if (badge) {
    badge.remove();
  }
}

// Every 30 s: the Feed and My Posts badges, except on the screen shown.
export async function refreshBadges() {
  let counts;
  try {
    counts = await invoke('get_badge_counts', { lastFeedViewMs: state._lastFeedViewMs });
  } catch (e) {
    return;
  }
  if (!counts) return;
  if (state.currentTab !== 'feed') updateTabBadge('feed', counts.newFeed || 0);
  if (state.currentTab !== 'myposts') updateTabBadge('myposts', counts.newEngagement || 0);
}
