// Discover People: named peers we do not follow, with their reach, drawn
// each time the section is opened.
import { escapeHtml, renderEmptyState } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { state } from '../runtime/state.js';
import { attachNameLinks, loadPeerBios, peerCard, reachBadge } from './cards.js';
import { attachCardHandlers, attachFollowHandlers } from './follow.js';

export async function loadDiscoverPeople() {
  const list = document.getElementById('discover-list');
  let peers;
  let follows;
  try {
    [peers, follows] = await Promise.all([invoke('list_peers'), invoke('list_follows')]);
  } catch (e) {
    list.innerHTML = '<p class="empty-hint">' + escapeHtml('Error: ' + e) + '</p>';
    return;
  }
  const followed = new Set((follows || []).map((f) => f.nodeId));
  const people = (peers || []).filter((p) => p.displayName && !followed.has(p.nodeId) && p.nodeId !== state.myNodeId);
  if (people.length === 0) {
    list.innerHTML = renderEmptyState('No new people found', 'Connect to more peers to discover people on the network.');
    return;
  }
  list.innerHTML = people.map((p) => {
    const id = escapeHtml(p.nodeId);
    return peerCard(p.nodeId, p.displayName, {
      badges: reachBadge(p.reach),
      buttons: '<button class="btn btn-primary btn-sm follow-btn" data-node-id="' + id + '">Follow</button>'
        + '<button class="btn btn-ghost btn-sm msg-btn" title="Send message" data-node-id="' + id + '">msg</button>',
    });
  }).join('');
  attachFollowHandlers(list);
  attachCardHandlers(list);
  attachNameLinks(list);
  await loadPeerBios(list);
}

const toggle = document.getElementById('discover-toggle');
toggle.addEventListener('click', () => {
  const body = document.getElementById('discover-body');
  const opening = body.classList.contains('hidden');
  body.classList.toggle('hidden', !opening);
  toggle.textContent = opening ? 'Hide Discover' : 'Discover People';
  if (opening) loadDiscoverPeople();
});
