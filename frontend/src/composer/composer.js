// The composer above My Posts: the character counter, the growing text area,
// the audience with its circle choice, and posting with the attachments,
// the persona and the comment and react permissions.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { callHook, setHook } from '../runtime/registry.js';
import { bytesToBase64, clearAttachments, selectedFiles } from './attachments.js';
import { personasCache } from './personas.js';

export const POST_MAX_CHARS = 500;
const WARN_ABOVE = 450;
const MIN_HEIGHT_PX = 60;
// The audience words the application takes; "public" is sent as no word.
const AUDIENCE_WORDS = { public: null, friends: 'friends', circle: 'circle' };

const $ = (id) => document.getElementById(id);

export function updateCharCount() {
  const length = $('post-content').value.length;
  const counter = $('char-count');
  counter.textContent = length + '/' + POST_MAX_CHARS;
  counter.classList.toggle('char-warn', length > WARN_ABOVE);
  counter.classList.toggle('char-over', length >= POST_MAX_CHARS);
}

export function autoGrow(el) {
  el.style.height = 'auto';
  el.style.height = Math.max(el.scrollHeight, MIN_HEIGHT_PX) + 'px';
}

export function updateVisibilityUI() {
  $('circle-select').classList.toggle('hidden', $('visibility-select').value !== 'circle');
}

export async function loadCircleOptions() {
  const select = $('circle-select');
  let circles;
  try {
    circles = (await invoke('list_circles')) || [];
  } catch (e) {
    select.innerHTML = '<option value="">Error</option>';
    return;
  }
  select.innerHTML = circles.length === 0
    ? '<option value="">(no circles)</option>'
    : circles.map((c) => '<option value="' + escapeHtml(c.name) + '">' + escapeHtml(c.name) + ' ('
      + (c.members || []).length + ')</option>').join('');
}

// The persona id to send: none for the default persona.
function postingId() {
  const select = $('persona-select');
  if (select.classList.contains('hidden') || !select.value) return null;
  const byDefault = personasCache().find((p) => p.isDefault);
  return byDefault && byDefault.nodeId === select.value ? null : select.value;
}

function postArgs(content) {
  const audience = $('visibility-select').value;
  if (!Object.prototype.hasOwnProperty.call(AUDIENCE_WORDS, audience)) return null;
  const args = { content };
  if (AUDIENCE_WORDS[audience]) args.visibility = AUDIENCE_WORDS[audience];
  if (audience === 'circle') {
    const circle = $('circle-select').value;
    if (!circle) {
      toast('Select a circle first');
      return null;
    }
    args.circleName = circle;
  }
  const persona = postingId();
  if (persona) args.postingIdHex = persona;
  return args;
}

function resetComposer() {
  const text = $('post-content');
  text.value = '';
  text.style.height = '';
  clearAttachments();
  updateCharCount();
  $('visibility-select').value = 'public';
  updateVisibilityUI();
}

export async function doPost() {
  const content = $('post-content').value.trim();
  if (!content && selectedFiles.length === 0) return;
  const button = $('post-btn');
  button.disabled = true;
  try {
    const args = postArgs(content);
    if (!args) return;
    let post;
    if (selectedFiles.length > 0) {
      args.files = selectedFiles.map((f) => [bytesToBase64(f.data), f.mime]);
      post = await invoke('create_post_with_files', args);
    } else {
      post = await invoke('create_post', args);
    }
    const allowComments = $('comment-perm-select').value;
    const allowReacts = $('react-perm-select').value;
    if ((allowComments !== 'public' || allowReacts !== 'both') && post && post.id) {
      try {
        await invoke('set_comment_policy', { postId: String(post.id), allowComments, allowReacts });
      } catch (e) {
        // the post stands without its permissions
      }
    }
    resetComposer();
    toast('Posted!');
    callHook('reloadFeed', true);
    callHook('reloadMyPosts', true);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

const textArea = $('post-content');
textArea.addEventListener('input', () => {
  updateCharCount();
  autoGrow(textArea);
});
textArea.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && e.ctrlKey) {
    e.preventDefault();
    doPost();
  }
});
$('post-btn').addEventListener('click', doPost);
$('visibility-select').addEventListener('change', () => {
  updateVisibilityUI();
  if ($('visibility-select').value === 'circle') loadCircleOptions();
});

setHook('showCharCount', updateCharCount);
