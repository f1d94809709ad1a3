// Personas, from one cached list: the composer's picker, the Personas list of
// the Settings screen, and the persona filter above the feed.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { setHook } from '../runtime/registry.js';

let cache = [];
// "all", or the node id whose posts the feed shows.
let feedPersonaFilter = 'all';

export const personasCache = () => cache;
export const currentPersonaFilter = () => feedPersonaFilter;

function shortLabel(p) {
  return p.displayName || String(p.nodeId ?? '').slice(0, 8);
}

export async function loadPersonas() {
  try {
    cache = (await invoke('list_posting_identities')) || [];
  } catch (e) {
    cache = [];
  }
  renderPersonasList();
  renderComposePersonaPicker();
  renderFeedPersonaFilter();
}

async function setDefault(button, nodeId) {
  button.disabled = true;
  try {
    await invoke('set_default_posting_identity', { nodeIdHex: nodeId });
    toast('Default persona updated (takes effect next restart)');
    loadPersonas();
  } catch (e) {
    toast('Error: ' + e);
    button.disabled = false;
  }
}

async function deletePersona(nodeId) {
  if (!window.confirm('Delete this persona? All keys for it will be lost. Past posts under it remain on the network.')) {
    return;
  }
  try {
    await invoke('delete_posting_identity', { nodeIdHex: nodeId });
    toast('Persona deleted');
    loadPersonas();
  } catch (e) {
    toast('Error: ' + e);
  }
}

export function renderPersonasList() {
  const list = document.getElementById('personas-list');
  if (cache.length === 0) {
    list.innerHTML = '<p class="hint">No posting personas yet.</p>';
    return;
  }
  list.innerHTML = cache.map((p, i) => '<div class="persona-row identity-row" data-index="' + i + '"><div class="persona-info">'
    + '<span class="persona-name">' + escapeHtml(p.displayName || '(unnamed)') + '</span>'
    + (p.isDefault ? '<span class="persona-default-tag"> (default)</span>' : '')
    + '<div class="persona-id">' + escapeHtml(String(p.nodeId ?? '').slice(0, 16)) + '...</div></div>'
    + (p.isDefault ? '' : '<div class="persona-buttons"><button class="btn btn-sm persona-set-default">Set default</button>'
      + '<button class="btn btn-sm btn-danger persona-delete">Delete</button></div>')
    + '</div>').join('');
  for (const row of list.querySelectorAll('.persona-row')) {
    const nodeId = String(cache[Number(row.dataset.index)].nodeId ?? '');
    const setButton = row.querySelector('.persona-set-default');
    if (setButton) setButton.addEventListener('click', () => setDefault(setButton, nodeId));
    const delButton = row.querySelector('.persona-delete');
    if (delButton) delButton.addEventListener('click', () => deletePersona(nodeId));
  }
}

export function renderComposePersonaPicker() {
  const select = document.getElementById('persona-select');
  if (cache.length < 2) {
    select.classList.add('hidden');
    select.replaceChildren();
    return;
  }
  const before = select.value;
  select.replaceChildren(...cache.map((p) => {
    const option = document.createElement('option');
    option.value = String(p.nodeId ?? '');
    option.textContent = shortLabel(p) + (p.isDefault ? ' (default)' : '');
    return option;
  }));
  const byDefault = cache.find((p) => p.isDefault);
  const kept = cache.some((p) => p.nodeId === before) ? before : null;
  select.value = kept || (byDefault ? byDefault.nodeId : cache[0].nodeId);
  select.classList.remove('hidden');
}

export function applyFeedPersonaFilter() {
  for (const card of document.querySelectorAll('#feed-list .post[data-author]')) {
    const shown = feedPersonaFilter === 'all' || card.dataset.author === feedPersonaFilter
      || (card.dataset.recipients || '').split(',').includes(feedPersonaFilter);
    card.classList.toggle('hidden', !shown);
  }
}

export function renderFeedPersonaFilter() {
  const row = document.getElementById('persona-filter-row');
  // A filter on a persona that is gone shows every post again.
  if (cache.length < 2 || !cache.some((p) => p.nodeId === feedPersonaFilter)) feedPersonaFilter = 'all';
  if (cache.length < 2) {
    row.classList.add('hidden');
    row.replaceChildren();
    applyFeedPersonaFilter();
    return;
  }
  const pills = [{ value: 'all', label: 'All' }].concat(cache.map((p) => ({ value: String(p.nodeId ?? ''), label: shortLabel(p) })));
  row.innerHTML = pills.map((pill) => {
    const active = pill.value === feedPersonaFilter;
    return '<button class="persona-pill' + (active ? ' active' : '') + '" aria-pressed="' + active + '" data-id="'
      + escapeHtml(pill.value) + '">' + escapeHtml(pill.label) + '</button>';
  }).join('');
  row.classList.remove('hidden');
  applyFeedPersonaFilter();
}

document.getElementById('persona-filter-row').addEventListener('click', (e) => {
  const pill = e.target instanceof Element ? e.target.closest('.persona-pill') : null;
  if (!pill) return;
  feedPersonaFilter = pill.dataset.id;
  renderFeedPersonaFilter();
});

setHook('loadPersonas', loadPersonas);
