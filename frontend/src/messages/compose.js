// The New Conversation form: the recipient select with its two groups, the
// sending of a direct message, and opening the form for one node (the People
// screen's "msg" buttons).
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { callHook, onTabShown, setHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';
import { switchTab } from '../runtime/tabs.js';

function option(peer) {
  const label = peer.displayName || String(peer.nodeId).slice(0, 12) + '...';
  return '<option value="' + escapeHtml(peer.nodeId) + '">' + escapeHtml(label) + '</option>';
}

function group(label, peers) {
  if (peers.length === 0) return '';
  return '<optgroup label="' + label + '">' + peers.map(option).join('') + '</optgroup>';
}

// Fills the recipient select; the node chosen before stays chosen while it
// is still offered.
export async function loadDmRecipientOptions() {
  const select = document.getElementById('dm-recipient-select');
  let follows;
  let peers;
  try {
    [follows, peers] = await Promise.all([invoke('list_follows'), invoke('list_peers')]);
  } catch (e) {
    select.innerHTML = '<option value="">Error loading</option>';
    return;
  }
  const chosen = select.value;
  const followed = new Set((follows || []).map((f) => f.nodeId));
  const others = (peers || []).filter((p) => !followed.has(p.nodeId) && p.nodeId !== state.myNodeId);
  select.innerHTML = '<option value="">(select recipient)</option>' + group('Following', follows || [])
    + group('Other Peers', others);
  select.value = chosen;
  if (select.value !== chosen) select.value = '';
}

export async function doSendDM() {
  const select = document.getElementById('dm-recipient-select');
  const field = document.getElementById('dm-content');
  const button = document.getElementById('dm-send-btn');
  const recipient = select.value;
  const content = field.value.trim();
  if (!recipient) {
    toast('Select a recipient');
    return;
  }
  if (!content) {
    toast('Write a message');
    return;
  }
  button.disabled = true;
  try {
    await invoke('create_post', { content, visibility: 'direct', recipientHex: recipient });
    // Our own message must raise no notification.
    invoke('mark_conversation_read', { partnerId: recipient }).catch(() => {});
    field.value = '';
    toast('Message sent!');
    callHook('reloadMessages', true);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

// The Messages tab with `nodeId` chosen as recipient, when it is offered.
async function openDmWith(nodeId) {
  switchTab('messages');
  // The screen is shown at the next frame; its field takes the focus then.
  await new Promise((resolve) => requestAnimationFrame(resolve));
  await loadDmRecipientOptions();
  const select = document.getElementById('dm-recipient-select');
  select.value = nodeId;
  if (select.value !== nodeId) select.value = '';
  document.getElementById('dm-content').focus();
}

document.getElementById('dm-send-btn').addEventListener('click', doSendDM);
document.getElementById('dm-content').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && e.ctrlKey) {
    e.preventDefault();
    doSendDM();
  }
});
setHook('openDmWith', openDmWith);
onTabShown('messages', loadDmRecipientOptions);
