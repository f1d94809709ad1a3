// What the Messages screen makes of the stored posts: which posts are direct
// messages, the message requests apart from the conversations, each
// conversation's partner and name, the fingerprint of a drawn state, the
// receipt a sent message shows and the poll interval. Pure functions.

// A direct message: of audience "direct", or stored before audiences were
// recorded and either encrypted for us (theirs) or sent to someone (ours).
export function isDirectMessage(post) {
  if (post.intentKind === 'direct') return true;
  if (post.intentKind !== 'unknown') return false;
  if (!post.isMe) return post.visibility === 'encrypted-for-me';
  return Array.isArray(post.recipients) && post.recipients.length > 0;
}

export function isEncrypted(post) {
  return post.visibility === 'encrypted-for-me' || (Array.isArray(post.recipients) && post.recipients.length > 0);
}

// The text a message shows: its decrypted text, else its content.
export function messageText(post) {
  return post.decryptedContent || post.content || '';
}

// Our message's partner is the first recipient that is not us (else the
// first); theirs is its author. Null without one.
export function partnerOf(post, myNodeId) {
  if (!post.isMe) return post.author || null;
  const recipients = Array.isArray(post.recipients) ? post.recipients : [];
  const other = recipients.find((r) => r !== myNodeId);
  if (other !== undefined) return other;
  return recipients.length > 0 ? recipients[0] : null;
}

// Splits the posts into message requests (theirs, author not followed) and
// conversations, newest conversation first, each one's messages oldest first.
export function buildMessages(posts, follows, myNodeId) {
  const followed = new Map();
  for (const f of follows || []) followed.set(f.nodeId, f);
  const requests = [];
  const byPartner = new Map();
  for (const post of posts || []) {
    if (!isDirectMessage(post)) continue;
    if (!post.isMe && !followed.has(post.author)) {
      requests.push(post);
      continue;
    }
    const partner = partnerOf(post, myNodeId);
    if (!partner) continue;
    if (!byPartner.has(partner)) byPartner.set(partner, []);
    byPartner.get(partner).push(post);
  }
  const conversations = [];
  for (const [partner, messages] of byPartner) {
    messages.sort((a, b) => a.timestampMs - b.timestampMs);
    const theirs = messages.find((m) => !m.isMe && m.author === partner && m.authorName);
    const follow = followed.get(partner);
    const name = (theirs && theirs.authorName) || (follow && follow.displayName) || null;
    conversations.push({ partner, messages, name, newest: messages[messages.length - 1] });
  }
  conversations.sort((a, b) => b.newest.timestampMs - a.newest.timestampMs);
  return { requests, conversations };
}

export function fingerprint(conversations, requests) {
  return conversations.map((c) => c.partner + ':' + c.messages.length + ':' + c.newest.timestampMs).join('|')
    + '|req:' + requests.map((r) => r.id).join(',');
}

// The first `n` characters of a text, a character being a code point, so
// that a surrogate pair is never cut in two.
export function firstChars(text, n) {
  return Array.from(String(text)).slice(0, n).join('');
}

export function charCount(text) {
  return Array.from(String(text)).length;
}

// What a sent message's receipts show: only other nodes' receipts count; the
// first "reacted" decides, else "seen", else "delivered", else nothing.
export function receiptSummary(receipts, myNodeId) {
  const others = (receipts || []).filter((r) => r && r.nodeId && r.nodeId !== myNodeId);
  const reacted = others.find((r) => r.state === 'reacted');
  if (reacted) return { state: 'reacted', emoji: reacted.emoji || null };
  if (others.some((r) => r.state === 'seen')) return { state: 'seen' };
  if (others.some((r) => r.state === 'delivered')) return { state: 'delivered' };
  return null;
}

const HOUR_MS = 3600 * 1000;
const DAY_MS = 24 * HOUR_MS;

// How long the conversation poll waits, by the screen shown and the age of
// the newest conversation message (0 when there is none).
export function pollInterval(messagesShown, nowMs, lastMsgTimestamp) {
  if (messagesShown) return 5000;
  const age = nowMs - lastMsgTimestamp;
  if (age < 4 * HOUR_MS) return 5 * 60 * 1000;
  if (age < 3 * DAY_MS) return 15 * 60 * 1000;
  if (age < 30 * DAY_MS) return 4 * HOUR_MS;
  return DAY_MS;
}
