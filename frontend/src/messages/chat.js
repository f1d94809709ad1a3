// A conversation's chat bubbles, the chat popover that shows them with its
// reply field, the react button and the receipt marks of our own messages.
import { escapeHtml, peerLabel, relativeTime } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { clearNotifications } from '../runtime/notifications.js';
import { closePopover, openPopover } from '../runtime/popover.js';
import { callHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';
import { isEncrypted, messageText, receiptSummary } from './model.js';

const FOCUS_DELAY_MS = 100;

function bubble(post) {
  const mine = post.isMe === true;
  const id = escapeHtml(post.id);
  let meta = '<span class="chat-time">' + escapeHtml(relativeTime(post.timestampMs)) + '</span>';
  if (isEncrypted(post)) {
    meta += '<button class="chat-react-btn" title="React" aria-label="React" data-post-id="' + id + '">+</button>';
    if (mine) meta += '<span class="receipt-indicator" data-post-id="' + id + '"></span>';
  }
  return '<div class="chat-bubble ' + (mine ? 'chat-mine' : 'chat-theirs') + '" data-post-id="' + id + '">'
    + '<div class="chat-text">' + escapeHtml(messageText(post)) + '</div>'
    + '<div class="chat-meta">' + meta + '</div></div>';
}

// The bubbles of a conversation, oldest first.
export function renderBubbles(conversation) {
  return conversation.messages.map(bubble).join('');
}

function drawReceipt(el, summary) {
  el.className = 'receipt-indicator';
  el.textContent = '';
  el.removeAttribute('title');
  if (!summary) return;
  if (summary.state === 'delivered') {
    el.textContent = '\u2713';
    el.title = 'Delivered';
  } else if (summary.state === 'seen') {
    el.textContent = '\u2713\u2713';
    el.classList.add('seen');
    el.title = 'Seen';
  } else {
    el.textContent = summary.emoji || '\u2713\u2713';
    el.classList.add('reacted');
    el.title = 'Reacted';
  }
}

// Fills the receipt marks of our own messages in `chatWindow`, one message
// after another; a failure leaves that message's mark empty.
export async function loadReceiptIndicators(chatWindow) {
  if (!chatWindow) return;
  for (const el of chatWindow.querySelectorAll('.receipt-indicator[data-post-id]')) {
    let receipts;
    try {
      receipts = await invoke('get_message_receipts', { postId: el.dataset.postId });
    } catch (e) {
      continue;
    }
    drawReceipt(el, receiptSummary(receipts, state.myNodeId));
  }
}

function markRead(partner) {
  invoke('mark_conversation_read', { partnerId: partner }).catch(() => {});
}

async function react(button) {
  const answer = window.prompt('Emoji reaction:');
  if (answer === null || answer.trim() === '') return;
  try {
    await invoke('write_message_receipt', { postId: button.dataset.postId, receiptState: 'reacted',
      emoji: answer.trim() });
    toast('Reacted!');
  } catch (e) {
    toast('Error: ' + e);
  }
}

async function sendReply(partner, field, button) {
  const content = field.value.trim();
  if (!content) return;
  button.disabled = true;
  try {
    await invoke('create_post', { content, visibility: 'direct', recipientHex: partner });
    markRead(partner);
    field.value = '';
    toast('Reply sent!');
    closePopover();
    callHook('reloadMessages', true);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

// Opens the chat popover on a conversation.
export function openChat(conversation) {
  const partner = conversation.partner;
  const html = '<div class="chat-area" tabindex="0" role="log" aria-label="Messages">' + renderBubbles(conversation) + '</div>'
    + '<div class="chat-reply">'
    + '<textarea id="popover-reply-input" rows="2" placeholder="Reply..." aria-label="Reply"></textarea>'
    + '<button id="popover-reply-btn" class="btn btn-primary">Send</button></div>';
  openPopover(peerLabel(partner, conversation.name), html, {
    onOpen() {
      const area = document.querySelector('#popover-body .chat-area');
      const field = document.getElementById('popover-reply-input');
      const button = document.getElementById('popover-reply-btn');
      area.scrollTop = area.scrollHeight;
      setTimeout(() => {
        if (field.isConnected) field.focus();
      }, FOCUS_DELAY_MS);
      markRead(partner);
      clearNotifications('msg-');
      for (const m of conversation.messages) {
        if (m.isMe || !(isEncrypted(m) || m.intentKind === 'direct')) continue;
        invoke('write_message_receipt', { postId: m.id, receiptState: 'seen' }).catch(() => {});
      }
      for (const b of area.querySelectorAll('.chat-react-btn')) b.addEventListener('click', () => react(b));
      button.addEventListener('click', () => sendReply(partner, field, button));
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && e.ctrlKey) {
          e.preventDefault();
          sendReply(partner, field, button);
        }
      });
      loadReceiptIndicators(area);
    },
    onClose() {
      markRead(partner);
      clearNotifications('msg-');
    },
  });
}
