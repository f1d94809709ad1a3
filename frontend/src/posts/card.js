// The post card: one post drawn as markup, the same on the Feed, on My
// Posts and in message lists. Every text of the record is escaped.
import { generateIdenticon } from '../pictures/identicon.js';
import { renderEngagementBar } from '../engagement/bar.js';
import { escapeHtml, relativeTime } from '../runtime/format.js';

const DELAY_STEP_S = 0.04;
const DELAY_MAX_S = 0.6;

export function authorName(post) {
  return post.authorName || String(post.author ?? '').slice(0, 12);
}

function renderAuthor(post) {
  const name = escapeHtml(authorName(post));
  let label;
  if (post.isMe) {
    const persona = post.asPersona
      ? ' <span class="as-persona">as ' + escapeHtml(post.asPersona) + '</span>'
      : '';
    label = '<span class="author-me post-author-label">' + name + ' (you)' + persona + '</span>';
  } else {
    label = '<a href="#" class="post-author-link post-author-label" title="View in People tab" data-node-id="'
      + escapeHtml(post.author) + '">' + name + '</a>';
  }
  let badge = '';
  if (post.visibility === 'encrypted-for-me') badge = ' <span class="vis-badge vis-encrypted-mine">encrypted</span>';
  else if (post.visibility === 'encrypted') badge = ' <span class="vis-badge vis-encrypted">encrypted</span>';
  return '<span class="post-author">' + generateIdenticon(post.author, 22) + label + badge + '</span>';
}

function renderContent(post) {
  if (post.visibility === 'encrypted' && post.decryptedContent == null) {
    return '<div class="post-content"><span class="encrypted-placeholder">(encrypted)</span></div>';
  }
  const text = post.decryptedContent != null ? post.decryptedContent : post.content;
  return '<div class="post-content">' + escapeHtml(text) + '</div>';
}

// The extension a file chip shows and names its download by.
export function fileExtension(mimeType) {
  const mime = String(mimeType ?? '');
  return mime.slice(mime.lastIndexOf('/') + 1) || 'file';
}

function mediaData(a, postId) {
  return ' data-cid="' + escapeHtml(a.cid) + '" data-post-id="' + escapeHtml(postId) + '" data-mime="'
    + escapeHtml(a.mimeType) + '"';
}

function renderAttachment(a, postId) {
  const mime = String(a.mimeType ?? '');
  const data = mediaData(a, postId);
  if (mime.startsWith('image/')) return '<img class="post-image" alt="attachment"' + data + '>';
  if (mime.startsWith('video/')) {
    return '<div class="video-wrap"><video class="post-video" controls preload="none"' + data + '></video>'
      + '<button class="video-download" title="Download video" data-cid="' + escapeHtml(a.cid) + '" data-mime="'
      + escapeHtml(a.mimeType) + '">Download</button></div>';
  }
  if (mime.startsWith('audio/')) return '<audio class="post-audio" controls preload="none"' + data + '></audio>';
  const ext = fileExtension(mime);
  const kb = Math.round((Number(a.sizeBytes) || 0) / 1024);
  return '<button class="post-file file-download" title="Download"' + data + ' data-ext="' + escapeHtml(ext) + '">'
    + escapeHtml(ext.toUpperCase()) + ' (' + kb + ' KB)</button>';
}

const GROUPS = ['image/', 'video/', 'audio/'];

function groupOf(a) {
  const mime = String(a.mimeType ?? '');
  const i = GROUPS.findIndex((g) => mime.startsWith(g));
  return i < 0 ? GROUPS.length : i;
}

function renderAttachments(post) {
  const list = post.attachments || [];
  if (list.length === 0) return '';
  const ordered = list.map((a, i) => ({ a, i, g: groupOf(a) }))
    .sort((x, y) => x.g - y.g || x.i - y.i);
  return '<div class="post-attachments">' + ordered.map((x) => renderAttachment(x.a, post.id)).join('') + '</div>';
}

// The card of `post`; `index` is its place in the batch being drawn.
export function renderPost(post, index = 0) {
  const id = escapeHtml(post.id);
  const delay = Math.min((Number(index) || 0) * DELAY_STEP_S, DELAY_MAX_S);
  const ts = Number(post.timestampMs) || 0;
  const del = post.isMe
    ? '<button class="delete-post-btn" title="Delete post" aria-label="Delete post" data-post-id="' + id + '">x</button>'
    : '';
  return '<div class="post post-card" data-post-id="' + id + '" data-author="' + escapeHtml(post.author)
    + '" data-recipients="' + escapeHtml((post.recipients || []).join(',')) + '" style="animation-delay: '
    + Number(delay.toFixed(2)) + 's">'
    + '<div class="post-meta">' + renderAuthor(post)
    + '<span class="post-meta-right"><span class="post-time" title="' + escapeHtml(new Date(ts).toLocaleString())
    + '">' + escapeHtml(relativeTime(ts)) + '</span>' + del + '</span></div>'
    + renderContent(post)
    + renderAttachments(post)
    + renderEngagementBar(post)
    + '<div class="comment-thread hidden" id="comments-' + id + '"></div>'
    + '<div class="post-id">' + escapeHtml(String(post.id ?? '').slice(0, 16)) + '</div>'
    + '</div>';
}
