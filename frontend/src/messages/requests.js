// The message requests: incoming direct messages of people we do not follow,
// each drawn as a post card with a "Follow to accept" button.
import { renderPost } from '../posts/card.js';
import { escapeHtml } from '../runtime/format.js';
import { attachFollowHandlers } from '../people/follow.js';

// A post as the post cards draw it, with the follow button when asked.
export function renderMessage(post, index, showFollowBtn) {
  let html = renderPost(post, index);
  if (showFollowBtn) {
    html += '<div class="request-follow"><button class="btn btn-primary btn-sm follow-btn" data-node-id="'
      + escapeHtml(post.author) + '">Follow to accept</button></div>';
  }
  return html;
}

export function drawRequests(requests) {
  const list = document.getElementById('message-requests-list');
  if (requests.length === 0) {
    list.innerHTML = '<p class="empty-hint">No pending requests</p>';
    return;
  }
  list.innerHTML = requests.map((p, i) => renderMessage(p, i, true)).join('');
  attachFollowHandlers(list);
}
