// Small rendering helpers every screen uses: escaping, ages of timestamps,
// peer labels, the empty and loading states, and the notification id hash.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text made safe for element text and attribute values alike.
export function escapeHtml(str) {
  return String(str ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// The age of a timestamp, for posts and messages.
export function relativeTime(timestampMs) {
  const age = Date.now() - timestampMs;
  if (age < MINUTE) return 'just now';
  if (age < HOUR) return Math.floor(age / MINUTE) + 'm ago';
  if (age < DAY) return Math.floor(age / HOUR) + 'h ago';
  const days = Math.floor(age / DAY);
  if (days === 1) return 'yesterday';
  if (days < 7) return days + 'd ago';
  return new Date(timestampMs).toLocaleDateString();
}

// The age of a timestamp for lists of peers, connections and events.
export function formatTimeAgo(timestampMs) {
  const age = Date.now() - timestampMs;
  if (!timestampMs || age < 0) return 'unknown';
  if (age < MINUTE) return 'just now';
  if (age < HOUR) return Math.floor(age / MINUTE) + 'm ago';
  if (age < DAY) return Math.floor(age / HOUR) + 'h ago';
  const days = Math.floor(age / DAY);
  if (days < 30) return days + 'd ago';
  return Math.floor(days / 30) + 'mo ago';
}

// "Ann (ab12cd)", or "ab12cd34ef56..." without a name. Plain text.
export function peerLabel(nodeId, displayName) {
  const id = String(nodeId ?? '');
  if (displayName) return displayName + ' (' + id.slice(0, 6) + ')';
  return id.slice(0, 12) + '...';
}

export function renderEmptyState(message, hint) {
  return '<div class="empty-state"><div class="empty-state-icon"></div>'
    + '<div class="empty-state-message">' + escapeHtml(message) + '</div>'
    + (hint ? '<div class="empty-state-hint">' + escapeHtml(hint) + '</div>' : '')
    + '</div>';
}

export function renderLoading() {
  return '<div class="loading-state"><span></span><span></span><span></span></div>';
}

// The notification id of a tag: h = h * 31 + code unit over the text's UTF-16
// code units, kept to a signed 32-bit integer, then its absolute value.
export function hashCode(str) {
  let h = 0;
  const text = String(str);
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  }
  return Math.abs(h);
}
