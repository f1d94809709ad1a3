// The engagement bar's one page-wide click handler: the emoji picker,
// reactions and their pills, sharing, the comment thread, and editing and
// deleting one's own comments. The first matching case takes the click.
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { escapeHtml } from '../runtime/format.js';
import { EMOJI_SET } from './bar.js';
import { loadCommentThread, refreshPostEngagement, threadOf } from './thread.js';

export function closeEmojiPicker() {
  for (const picker of document.querySelectorAll('.emoji-picker')) picker.remove();
}

function openPicker(button) {
  closeEmojiPicker();
  const postId = escapeHtml(button.dataset.postId);
  const picker = document.createElement('div');
  picker.className = 'emoji-picker';
  picker.innerHTML = EMOJI_SET.map((emoji) => '<button class="emoji-pick" data-post-id="' + postId
    + '" data-emoji="' + escapeHtml(emoji) + '">' + escapeHtml(emoji) + '</button>').join('');
  (button.closest('.reaction-pills') || button.parentElement).appendChild(picker);
}

// Runs `work`; a failure shows its text.
async function reporting(work) {
  try {
    await work();
  } catch (e) {
    toast('Error: ' + e);
  }
}

const react = (postId, emoji) => invoke('react_to_post', { postId, emoji, private: false });

async function share(postId) {
  let link;
  try {
    link = await invoke('generate_share_link', { postIdHex: postId });
  } catch (e) {
    toast('Error: ' + e);
    return;
  }
  if (!link) {
    toast('Only public posts can be shared');
    return;
  }
  try {
    await navigator.clipboard.writeText(String(link));
    toast('Share link copied!');
  } catch (e) {
    window.prompt('Copy your share link:', String(link));
  }
}

function toggleThread(button) {
  const postId = String(button.dataset.postId ?? '');
  const container = threadOf(postId, button);
  if (!container) return;
  if (container.classList.contains('hidden')) {
    container.classList.remove('hidden');
    loadCommentThread(postId, container);
  } else {
    container.classList.add('hidden');
  }
}

async function send(button) {
  const postId = String(button.dataset.postId ?? '');
  const row = button.closest('.comment-compose');
  const input = row && row.querySelector('.comment-input');
  const content = input ? input.value.trim() : '';
  if (!content) return;
  const container = button.closest('.comment-thread');
  button.disabled = true;
  try {
    await invoke('comment_on_post', { postId, content });
    input.value = '';
    await loadCommentThread(postId, container);
    await refreshPostEngagement(postId);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

function startEdit(button) {
  const bubble = button.closest('.comment-bubble');
  const text = bubble && bubble.querySelector('.comment-text');
  if (!text || text.querySelector('.comment-edit-input')) return;
  const old = text.textContent;
  const postId = String(button.dataset.postId ?? '');
  const timestampMs = Number(button.dataset.ts);
  const container = button.closest('.comment-thread');
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'comment-edit-input';
  input.setAttribute('aria-label', 'Edit comment');
  input.value = old;
  let settled = false;
  const restore = () => {
    if (input.isConnected) text.textContent = old;
  };
  input.addEventListener('keydown', async (e) => {
    if (settled) return;
    if (e.key === 'Escape') {
      settled = true;
      restore();
      return;
    }
    if (e.key !== 'Enter') return;
    settled = true;
    const next = input.value.trim();
    if (!next || next === old) {
      restore();
      return;
    }
    try {
      await invoke('edit_comment', { postId, timestampMs, newContent: next });
    } catch (err) {
      toast('Error: ' + err);
      restore();
      return;
    }
    await loadCommentThread(postId, container);
    toast('Comment edited');
  });
  input.addEventListener('blur', () => {
    if (settled) return;
    settled = true;
    restore();
  });
  text.replaceChildren(input);
  input.focus();
}

async function deleteComment(button) {
  if (!window.confirm('Delete this comment?')) return;
  const postId = String(button.dataset.postId ?? '');
  const container = button.closest('.comment-thread');
  await reporting(async () => {
    await invoke('delete_comment', { postId, timestampMs: Number(button.dataset.ts) });
    await loadCommentThread(postId, container);
    await refreshPostEngagement(postId);
    toast('Comment deleted');
  });
}

document.addEventListener('click', (e) => {
  const target = e.target instanceof Element ? e.target : null;
  const on = (selector) => (target ? target.closest(selector) : null);
  const reactButton = on('.react-btn');
  if (reactButton) {
    openPicker(reactButton);
    return;
  }
  closeEmojiPicker();
  let el;
  if ((el = on('.emoji-pick'))) {
    const postId = String(el.dataset.postId ?? '');
    reporting(async () => {
      await react(postId, String(el.dataset.emoji ?? ''));
      await refreshPostEngagement(postId);
    });
  } else if ((el = on('.reaction-pill'))) {
    const postId = String(el.dataset.postId ?? '');
    const emoji = String(el.dataset.emoji ?? '');
    const mine = el.classList.contains('reacted');
    reporting(async () => {
      if (mine) await invoke('remove_reaction', { postId, emoji });
      else await react(postId, emoji);
      await refreshPostEngagement(postId);
    });
  } else if ((el = on('.share-btn'))) {
    share(String(el.dataset.postId ?? ''));
  } else if ((el = on('.comment-toggle-btn'))) {
    toggleThread(el);
  } else if ((el = on('.comment-send-btn'))) {
    send(el);
  } else if ((el = on('.comment-edit-btn'))) {
    startEdit(el);
  } else if ((el = on('.comment-delete-btn'))) {
    deleteComment(el);
  }
});
