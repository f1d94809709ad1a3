// A post's comment thread below its card, and the refresh of one card's
// reactions and comment count after a change.
import { escapeHtml, relativeTime } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { state } from '../runtime/state.js';
import { commentLabel, renderReactButton, renderReactionPill } from './bar.js';

function renderComment(c) {
  const name = c.authorName || String(c.author ?? '').slice(0, 12);
  const data = ' data-post-id="' + escapeHtml(c.postId) + '" data-ts="' + escapeHtml(c.timestampMs) + '"';
  const own = c.author === state.myNodeId
    ? '<button class="comment-edit-btn" title="Edit"' + data + '>edit</button>'
      + '<button class="comment-delete-btn" title="Delete"' + data + '>del</button>'
    : '';
  return '<div class="comment-bubble"' + data + '>'
    + '<span class="comment-author">' + escapeHtml(name) + '</span>'
    + '<span class="comment-text">' + escapeHtml(c.content) + '</span>'
    + '<span class="comment-time">' + escapeHtml(relativeTime(Number(c.timestampMs) || 0)) + '</span>'
    + own + '</div>';
}

export async function loadCommentThread(postId, container) {
  if (!container) return;
  let comments;
  try {
    comments = (await invoke('get_comment_thread', { postId: String(postId) })) || [];
  } catch (e) {
    container.innerHTML = '<div class="thread-hint">Error loading comments</div>';
    return;
  }
  container.innerHTML = comments.map(renderComment).join('')
    + '<div class="comment-compose"><input type="text" class="comment-input" placeholder="Write a comment..."'
    + ' aria-label="Write a comment"><button class="btn btn-primary btn-sm comment-send-btn" data-post-id="'
    + escapeHtml(postId) + '">Send</button></div>';
  const input = container.querySelector('.comment-input');
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.ctrlKey) container.querySelector('.comment-send-btn').click();
  });
}

// The first card of the page showing `postId`.
export function findCard(postId) {
  return [...document.querySelectorAll('.post[data-post-id]')].find((c) => c.dataset.postId === postId) || null;
}

// The thread container of a post: in its card, else the page's one.
export function threadOf(postId, near) {
  const card = near && near.closest('.post');
  const inCard = card && card.querySelector('.comment-thread');
  return inCard || document.getElementById('comments-' + postId);
}

export async function refreshPostEngagement(postId) {
  let counts;
  let count;
  try {
    counts = (await invoke('get_reaction_counts', { postId })) || [];
    count = ((await invoke('get_comments', { postId })) || []).length;
  } catch (e) {
    return;
  }
  const card = findCard(postId);
  if (!card) return;
  const row = card.querySelector('.reaction-pills');
  if (row) row.innerHTML = counts.map((rc) => renderReactionPill(postId, rc)).join('') + renderReactButton(postId, '+');
  const button = card.querySelector('.comment-toggle-btn');
  if (button) button.textContent = commentLabel(count);
}
