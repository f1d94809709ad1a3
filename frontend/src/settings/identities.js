// The Identities card: the list with Switch and Delete, and the New Identity
// and Import Identity dialogs.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { openLayer } from '../runtime/layers.js';
import { toast } from '../runtime/notices.js';

const RELOAD_AFTER_SWITCH_MS = 1000;

export async function loadIdentities() {
  const list = document.getElementById('identities-list');
  let identities;
  try {
    identities = (await invoke('list_identities')) || [];
  } catch (e) {
    list.innerHTML = '<p class="empty-hint">' + escapeHtml('Error: ' + e) + '</p>';
    return;
  }
  if (identities.length === 0) {
    list.innerHTML = '<p class="empty-hint">No identities</p>';
    return;
  }
  list.innerHTML = identities.map((id) => {
    const node = escapeHtml(id.nodeId);
    const buttons = id.isActive ? '' : '<div class="identity-buttons">'
      + '<button class="btn btn-sm identity-switch" data-node-id="' + node + '">Switch</button>'
      + '<button class="btn btn-sm identity-delete" data-node-id="' + node + '">Delete</button></div>';
    return '<div class="identity-row"><div class="identity-main"><div><span class="identity-name">'
      + escapeHtml(id.displayName) + '</span>' + (id.isActive ? ' <span class="identity-active">(active)</span>' : '')
      + '</div><div class="identity-id">' + escapeHtml(String(id.nodeId).slice(0, 16)) + '...</div></div>'
      + buttons + '</div>';
  }).join('');
  for (const b of list.querySelectorAll('.identity-switch')) b.addEventListener('click', () => switchTo(b));
  for (const b of list.querySelectorAll('.identity-delete')) b.addEventListener('click', () => remove(b));
}

async function switchTo(button) {
  button.disabled = true;
  button.textContent = 'Switching...';
  try {
    await invoke('switch_identity', { nodeIdHex: button.dataset.nodeId });
    toast('Identity switched \u2014 reloading...');
    setTimeout(() => window.location.reload(), RELOAD_AFTER_SWITCH_MS);
  } catch (e) {
    toast('Error: ' + e);
    button.textContent = 'Switch';
    button.disabled = false;
  }
}

async function remove(button) {
  if (!window.confirm('Delete this identity? This cannot be undone.')) return;
  try {
    await invoke('delete_identity', { nodeIdHex: button.dataset.nodeId });
    toast('Identity deleted');
    loadIdentities();
  } catch (e) {
    toast('Error: ' + e);
  }
}

function dialog(id, title, inner) {
  const box = document.createElement('div');
  box.className = 'lightbox-box settings-dialog ' + id;
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', id + '-title');
  box.innerHTML = '<h2 id="' + id + '-title" class="dialog-title">' + title + '</h2>' + inner;
  return { box, layer: openLayer(box) };
}

function openNewIdentity() {
  const { box, layer } = dialog('new-id-box', 'New Identity',
    '<input type="text" id="new-id-name" placeholder="Display name" maxlength="50" aria-label="Display name">'
    + '<div class="card-buttons dialog-buttons"><button id="new-id-create" class="btn btn-primary">Create</button>'
    + '<button id="new-id-cancel" class="btn btn-ghost">Cancel</button></div>');
  box.querySelector('#new-id-cancel').addEventListener('click', () => layer.remove());
  box.querySelector('#new-id-create').addEventListener('click', async () => {
    const name = box.querySelector('#new-id-name').value.trim();
    if (!name) {
      toast('Name is required');
      return;
    }
    try {
      const nodeId = await invoke('create_identity', { name });
      toast('Identity created: ' + String(nodeId).slice(0, 12));
      layer.remove();
      loadIdentities();
    } catch (e) {
      toast('Error: ' + e);
    }
  });
  box.querySelector('#new-id-name').focus();
}

function openImportIdentity() {
  const { box, layer } = dialog('import-id-box', 'Import Identity',
    '<p class="dialog-text">Paste the 64-character hex key from an identity export.</p>'
    + '<input type="password" id="import-id-key" class="mono" placeholder="Identity key (64 hex chars)" maxlength="64"'
    + ' aria-label="Identity key" autocomplete="off">'
    + '<input type="text" id="import-id-name" placeholder="Display name" maxlength="50" aria-label="Display name">'
    + '<div class="card-buttons dialog-buttons"><button id="import-id-go" class="btn btn-primary">Import</button>'
    + '<button id="import-id-cancel" class="btn btn-ghost">Cancel</button></div>');
  box.querySelector('#import-id-cancel').addEventListener('click', () => layer.remove());
  box.querySelector('#import-id-go').addEventListener('click', async () => {
    const keyHex = box.querySelector('#import-id-key').value.trim();
    const name = box.querySelector('#import-id-name').value.trim() || 'Imported';
    if (keyHex.length !== 64) {
      toast('Key must be 64 hex characters');
      return;
    }
    try {
      const nodeId = await invoke('import_identity_key', { keyHex, name });
      toast('Identity imported: ' + String(nodeId).slice(0, 12));
      layer.remove();
      loadIdentities();
    } catch (e) {
      toast('Error: ' + e);
    }
  });
}

document.getElementById('create-identity-btn').addEventListener('click', openNewIdentity);
document.getElementById('import-identity-btn').addEventListener('click', openImportIdentity);
