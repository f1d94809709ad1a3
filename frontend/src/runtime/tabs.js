// Switching screens: by a tab click, and from the welcome screen's ready button.
import { updateTabBadge } from './badges.js';
import { removeAllLayers } from './layers.js';
import { clearNotifications } from './notifications.js';
import { closePopover } from './popover.js';
import { callHook, runTabLoads } from './registry.js';
import { renderLoading } from './format.js';
import { state, stopDiagnosticsTimers } from './state.js';

function dotsIfEmpty(id) {
  const list = document.getElementById(id);
  if (list && list.children.length === 0) list.innerHTML = renderLoading();
}

// The runtime's part of entering a screen, then the screen's own loads.
function enterScreen(tab) {
  switch (tab) {
    case 'feed':
      state._lastFeedViewMs = Date.now();
      updateTabBadge('feed', 0);
      dotsIfEmpty('feed-list');
      callHook('reloadFeed', true);
      break;
    case 'myposts':
      updateTabBadge('myposts', 0);
      callHook('reloadMyPosts', true);
      break;
    case 'people':
      dotsIfEmpty('follows-list');
      callHook('reloadFollows');
      break;
    case 'messages':
      dotsIfEmpty('conversations-list');
      callHook('reloadMessages', true);
      clearNotifications('msg-');
      break;
    default:
      break;
  }
  runTabLoads(tab);
}

export function switchTab(tab) {
  if (tab === state.currentTab) return;
  const next = document.getElementById('view-' + tab);
  if (!next) return;
  removeAllLayers();
  closePopover();
  for (const t of document.querySelectorAll('.tab')) t.classList.remove('active');
  const old = document.querySelector('.view.active');
  if (old) {
    old.classList.remove('active');
    old.classList.add('view-exit');
  }
  const clicked = document.querySelector('.tab[data-tab="' + tab + '"]');
  if (clicked) clicked.classList.add('active');
  stopDiagnosticsTimers();
  requestAnimationFrame(() => {
    if (old) old.classList.remove('view-exit');
    next.classList.add('active');
    state.currentTab = tab;
    enterScreen(tab);
  });
}

// The ready button: straight to the Feed, without the switch's frame.
export function openFeedFromWelcome() {
  for (const el of document.querySelectorAll('.tab, .view')) el.classList.remove('active');
  document.querySelector('.tab[data-tab="feed"]').classList.add('active');
  document.getElementById('view-feed').classList.add('active');
  state.currentTab = 'feed';
  callHook('reloadFeed', true);
  state._lastFeedViewMs = Date.now();
  updateTabBadge('feed', 0);
}

export function attachTabHandlers() {
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => switchTab(tab.dataset.tab));
  }
}
