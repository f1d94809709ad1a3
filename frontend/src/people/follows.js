// The Following card of the People screen: online follows drawn, offline ones
// behind their header and its dialog, and the People tab badge.
import { updateTabBadge } from '../runtime/badges.js';
import { escapeHtml, formatTimeAgo, renderEmptyState } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { setHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';
import { attachNameLinks, followCardButtons, followLabel, loadPeerBios, peerCard } from './cards.js';
import { attachCardHandlers, attachFollowHandlers } from './follow.js';

const ONLINE_WINDOW_MS = 5 * 60 * 1000;

export function isOnline(follow, nowMs) {
  if (follow.isOnline === true) return true;
  const last = follow.lastActivityMs || 0;
  return last > 0 && nowMs - last < ONLINE_WINDOW_MS;
}

function followCard(follow, offline) {
  const last = offline && follow.lastActivityMs > 0
    ? '<div class="peer-last-online">Last online: ' + escapeHtml(formatTimeAgo(follow.lastActivityMs)) + '</div>'
    : '';
  return peerCard(follow.nodeId, followLabel(follow), { lines: last, buttons: followCardButtons(follow.nodeId) });
}

function wireCards(container) {
  attachFollowHandlers(container);
  attachCardHandlers(container);
  attachNameLinks(container);
}

function openOfflineDialog(offline) {
  for (const old of document.querySelectorAll('.offline-lightbox')) old.remove();
  const title = 'Following: Offline (' + offline.length + ')';
  const layer = document.createElement('div');
  layer.className = 'offline-lightbox';
  layer.innerHTML = '<div class="offline-box" role="dialog" aria-modal="true" aria-labelledby="offline-title">'
    + '<div class="offline-head"><span id="offline-title" class="offline-title">' + escapeHtml(title) + '</span>'
    + '<button class="offline-close" aria-label="Close">x</button></div>'
    + '<div class="offline-list">' + offline.map((f) => followCard(f, true)).join('') + '</div></div>';
  layer.addEventListener('click', (e) => {
    if (e.target === layer) layer.remove();
  });
  layer.querySelector('.offline-close').addEventListener('click', () => layer.remove());
  wireCards(layer);
  document.body.appendChild(layer);
}

export async function loadFollows() {
  const list = document.getElementById('follows-list');
  let follows;
  try {
    follows = (await invoke('list_follows')) || [];
  } catch (e) {
    list.innerHTML = '<p class="empty-hint">' + escapeHtml('Error: ' + e) + '</p>';
    return;
  }
  follows = follows.filter((f) => f.nodeId !== state.myNodeId);
  if (follows.length === 0) {
    list.innerHTML = renderEmptyState('Not following anyone', 'Follow suggested peers or connect manually.');
    return;
  }
  const now = Date.now();
  const online = follows.filter((f) => isOnline(f, now));
  const offline = follows.filter((f) => !isOnline(f, now));
  updateTabBadge('people', online.length);
  let html = '';
  if (online.length > 0) {
    html += '<div class="follow-header">Following: Online (' + online.length + ')</div>'
      + online.map((f) => followCard(f, false)).join('');
  }
  if (offline.length > 0) {
    html += '<a href="#" class="follow-header offline-header">Following: Offline (' + offline.length + ')</a>';
  }
  list.innerHTML = html;
  const header = list.querySelector('.offline-header');
  if (header) {
    header.addEventListener('click', (e) => {
      e.preventDefault();
      openOfflineDialog(offline);
    });
  }
  wireCards(list);
  await loadPeerBios(list);
}

setHook('reloadFollows', loadFollows);
