// Peer cards, shared by the Following card, the offline dialog, Discover
// People and the diagnostics' connections: the card's markup, its bio line
// filled one card after another, and the name link that toggles the bio.
import { escapeHtml, peerLabel } from '../runtime/format.js';
import { generateIdenticon } from '../pictures/identicon.js';
import { invoke } from '../runtime/invoke.js';
import { state } from '../runtime/state.js';

const REACH_BADGES = { mesh: 'Mesh', n1: 'N1', n2: 'N2', n3: 'N3' };

export function reachBadge(reach) {
  const text = Object.prototype.hasOwnProperty.call(REACH_BADGES, reach) ? REACH_BADGES[reach] : null;
  return text ? '<span class="reach-badge reach-' + reach + '">' + text + '</span>' : '';
}

// A card: `name` (plain text) as the name link, `badges` and `lines` markup,
// `buttons` markup for the button row.
export function peerCard(nodeId, name, { badges = '', lines = '', buttons = '' } = {}) {
  const id = escapeHtml(nodeId);
  return '<div class="peer-card" data-node-id="' + id + '">'
    + '<div class="peer-row">' + generateIdenticon(nodeId, 18)
    + '<a href="#" class="peer-name" data-node-id="' + id + '">' + escapeHtml(name) + '</a>' + badges + '</div>'
    + lines
    + '<div class="peer-bio" data-node-id="' + id + '"></div>'
    + (buttons ? '<div class="peer-buttons">' + buttons + '</div>' : '')
    + '</div>';
}

export function followCardButtons(nodeId) {
  const id = escapeHtml(nodeId);
  return '<button class="btn btn-ghost btn-sm sync-btn" title="Sync posts from this peer" data-node-id="' + id
    + '">Sync</button><button class="btn btn-ghost btn-sm msg-btn" title="Send message" data-node-id="' + id
    + '">msg</button><button class="btn btn-ghost btn-sm unfollow-btn" data-node-id="' + id + '">Unfollow</button>';
}

export function followLabel(follow) {
  return peerLabel(follow.nodeId, follow.displayName);
}

async function bioOf(nodeId) {
  const answer = await invoke('resolve_display', { nodeIdHex: nodeId });
  return (answer && answer.bio) || '';
}

// One resolve_display per card, one card after another, our own skipped.
export async function loadPeerBios(container) {
  if (!container) return;
  for (const card of container.querySelectorAll('.peer-card[data-node-id]')) {
    const nodeId = card.dataset.nodeId;
    if (nodeId === state.myNodeId) continue;
    const line = card.querySelector('.peer-bio');
    try {
      const bio = await bioOf(nodeId);
      if (bio && line) line.textContent = bio;
    } catch (e) {
      // the line stays empty
    }
  }
}

async function toggleBio(link) {
  const card = link.closest('.peer-card');
  const line = card && card.querySelector('.peer-bio');
  if (!line) return;
  if (line.classList.contains('bio-expanded')) {
    line.classList.remove('bio-expanded');
    return;
  }
  if (line.textContent === '') {
    let bio = '';
    try {
      bio = await bioOf(card.dataset.nodeId);
    } catch (e) {
      bio = '';
    }
    line.textContent = bio || '(no bio)';
  }
  line.classList.add('bio-expanded');
}

export function attachNameLinks(container) {
  for (const link of container.querySelectorAll('.peer-name')) {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      toggleBio(link);
    });
  }
}
