// The Messages screen: loading and drawing the conversations and the message
// requests, the notifications of unread messages, the tab badge, and the
// tiered poll of the message tick.
import { updateTabBadge } from '../runtime/badges.js';
import { escapeHtml, peerLabel, relativeTime, renderEmptyState } from '../runtime/format.js';
import { generateIdenticon } from '../pictures/identicon.js';
import { invoke } from '../runtime/invoke.js';
import { showTicker } from '../runtime/notices.js';
import { maybeNotify } from '../runtime/notifications.js';
import { onMessageTick, setHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';
import { openChat, renderBubbles } from './chat.js';
import { drawRequests } from './requests.js';
import { buildMessages, charCount, fingerprint, firstChars, messageText, pollInterval } from './model.js';

const PREVIEW_CHARS = 80;
const NOTICE_PREVIEW_CHARS = 100;

// Time of the last timed poll.
let _lastMsgPollMs = 0;

async function lastRead(partner) {
  try {
    return Number(await invoke('get_last_read_message', { partnerIdHex: partner })) || 0;
  } catch (e) {
    return 0;
  }
}

function unreadOf(conversation, marker) {
  return conversation.messages.filter((m) => !m.isMe && m.timestampMs > marker);
}

async function notifyUnread(conversations) {
  if (!state._notifReady) return;
  let mode = 'on';
  try {
    mode = (await invoke('get_setting', { key: 'notif_messages' })) || 'on';
  } catch (e) {
    mode = 'on';
  }
  if (mode === 'off') return;
  for (const c of conversations) {
    const marker = await lastRead(c.partner);
    const name = c.name || c.partner.slice(0, 8);
    for (const m of unreadOf(c, marker)) {
      const body = mode === 'preview' ? firstChars(m.decryptedContent || '', NOTICE_PREVIEW_CHARS) : 'New message';
      try {
        await maybeNotify('Message from ' + name, body, 'msg-' + m.id);
        showTicker('New message from ' + name);
      } catch (e) {
        // silent
      }
    }
  }
}

function previewText(conversation) {
  const newest = conversation.newest;
  const text = messageText(newest);
  const cut = charCount(text) > PREVIEW_CHARS ? firstChars(text, PREVIEW_CHARS) + '...' : text;
  return (newest.isMe ? '<span class="conv-you">You: </span>' : '') + escapeHtml(cut);
}

function drawConversations(conversations) {
  const list = document.getElementById('conversations-list');
  if (conversations.length === 0) {
    list.innerHTML = '<div class="section-card">'
      + renderEmptyState('No conversations yet', 'Send a DM above to start a conversation.') + '</div>';
    return;
  }
  list.innerHTML = conversations.map((c, i) => '<div class="section-card conversation-card" data-partner="'
    + escapeHtml(c.partner) + '" data-index="' + i + '">'
    + '<div class="conv-header" role="button" tabindex="0">' + generateIdenticon(c.partner, 22)
    + '<span class="conv-name">' + escapeHtml(peerLabel(c.partner, c.name)) + '</span>'
    + '<span class="conv-time">' + escapeHtml(relativeTime(c.newest.timestampMs)) + '</span></div>'
    + '<div class="conv-preview">' + previewText(c) + '</div>'
    + '<div class="conv-bubbles hidden">' + renderBubbles(c) + '</div></div>').join('');
  for (const card of list.querySelectorAll('.conversation-card')) {
    const conversation = conversations[Number(card.dataset.index)];
    const header = card.querySelector('.conv-header');
    header.addEventListener('click', () => openChat(conversation));
    header.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') openChat(conversation);
    });
  }
}

async function countUnread(conversations, requests) {
  let count = requests.length;
  for (const c of conversations) {
    const marker = await lastRead(c.partner);
    if (unreadOf(c, marker).length > 0) count++;
  }
  updateTabBadge('messages', count);
}

// Loads and draws the screen; without `force` an unchanged state is left as
// it is drawn (nothing notified, nothing counted).
export async function loadMessages(force) {
  let built;
  try {
    const [posts, follows] = await Promise.all([invoke('get_all_posts'), invoke('list_follows')]);
    built = buildMessages(posts, follows, state.myNodeId);
  } catch (e) {
    showLoadError(e);
    return;
  }
  const { conversations, requests } = built;
  if (conversations.length > 0) state._lastMsgTimestamp = conversations[0].newest.timestampMs;
  const print = fingerprint(conversations, requests);
  if (!force && print === state._messagesFingerprint) return;
  state._messagesFingerprint = print;
  try {
    await notifyUnread(conversations);
  } catch (e) {
    // notifications fail silently
  }
  try {
    drawConversations(conversations);
    drawRequests(requests);
  } catch (e) {
    showLoadError(e);
    return;
  }
  await countUnread(conversations, requests);
}

function showLoadError(e) {
  document.getElementById('conversations-list').innerHTML = '<div class="section-card">'
    + escapeHtml('Error: ' + e) + '</div>';
}

function tick() {
  const now = Date.now();
  const interval = pollInterval(state.currentTab === 'messages', now, state._lastMsgTimestamp);
  if (now - _lastMsgPollMs < interval) return;
  _lastMsgPollMs = now;
  loadMessages(false);
}

setHook('reloadMessages', loadMessages);
onMessageTick(tick);
