// The engagement bar at the foot of every post card: the reaction pills with
// their summary and react button, the comment button and, for public posts,
// the share button. Pure markup; the handlers live in handlers.js.
import { escapeHtml } from '../runtime/format.js';

// The picker's emoji, in order.
export const EMOJI_SET = ['👍', '❤️', '😂', '😢', '🔥', '👏', '🎉', '💯', '🤔', '👎'];

// How many pills a freshly drawn card shows.
const MAX_PILLS = 5;

// The react button's face: a white smiling face.
export const REACT_FACE = '\u263A';

export function renderReactionPill(postId, rc) {
  const cls = rc.reactedByMe ? 'reaction-pill reacted' : 'reaction-pill';
  return '<button class="' + cls + '" data-post-id="' + escapeHtml(postId) + '" data-emoji="'
    + escapeHtml(rc.emoji) + '">' + escapeHtml(rc.emoji) + ' ' + escapeHtml(rc.count) + '</button>';
}

export function renderReactButton(postId, face) {
  return '<button class="react-btn" title="React" aria-label="React" data-post-id="' + escapeHtml(postId) + '">'
    + escapeHtml(face) + '</button>';
}

export function commentLabel(count) {
  return count > 0 ? 'Comment (' + count + ')' : 'Comment';
}

// The counts largest first (ties keep their order in the record).
export function sortedCounts(counts) {
  return (counts || []).map((rc, i) => ({ rc, i }))
    .sort((a, b) => (Number(b.rc.count) || 0) - (Number(a.rc.count) || 0) || a.i - b.i)
    .map((x) => x.rc);
}

export function renderEngagementBar(post) {
  const id = post.id;
  const counts = post.reactionCounts || [];
  const pills = sortedCounts(counts).slice(0, MAX_PILLS).map((rc) => renderReactionPill(id, rc)).join('');
  const total = counts.reduce((sum, rc) => sum + (Number(rc.count) || 0), 0);
  const summary = total > 0
    ? '<span class="reaction-summary">' + total + (total === 1 ? ' response' : ' responses') + '</span>'
    : '';
  const share = post.visibility === 'public'
    ? '<button class="share-btn" title="Copy share link" data-post-id="' + escapeHtml(id) + '">Share</button>'
    : '';
  return '<div class="engagement-bar">'
    + '<div class="reaction-pills">' + pills + summary + renderReactButton(id, REACT_FACE) + '</div>'
    + '<div class="engagement-right">'
    + '<button class="comment-toggle-btn" data-post-id="' + escapeHtml(id) + '">'
    + commentLabel(Number(post.commentCount) || 0) + '</button>'
    + share + '</div></div>';
}
