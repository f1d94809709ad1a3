// The import wizard of the Settings screen: an archive chosen and previewed,
// then imported in one of four ways.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { openLayer } from '../runtime/layers.js';
import { toast } from '../runtime/notices.js';

const ACTIONS = [
  ['as_personas', 'Restore as personas &mdash; posts keep their original authors; source\'s keys become personas you'
    + ' can post as', 'import_as_personas_cmd'],
  ['add_identity', 'Add as a separate identity (own data dir)', 'import_as_new_identity'],
  ['import_posts', 'Public posts only (no keys imported)', 'import_public_posts'],
  ['merge_key', 'Consolidate under current default persona (requires source key)', 'import_merge_with_key'],
];

function yesNo(flag) {
  return flag ? 'Yes' : 'No';
}

export function summaryLines(s) {
  return '<div>Node: ' + escapeHtml(String(s.node_id ?? '').slice(0, 16)) + '...</div>'
    + '<div>Posts: ' + escapeHtml(s.post_count) + ' Blobs: ' + escapeHtml(s.blob_count) + '</div>'
    + '<div>Has key: ' + yesNo(s.has_identity_key) + ' Follows: ' + yesNo(s.has_follows) + '</div>'
    + '<div>Exported: ' + escapeHtml(new Date(Number(s.export_date)).toLocaleDateString()) + '</div>';
}

function openImport() {
  const box = document.createElement('div');
  box.className = 'lightbox-box wizard-box import-box';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', 'import-title');
  box.innerHTML = '<h2 id="import-title" class="dialog-title">Import Data</h2>'
    + '<p class="dialog-text">Select a Nimbrel export ZIP file.</p>'
    + '<div class="input-row"><input type="text" id="import-zip-path" placeholder="/path/to/nimbrel-export.zip"'
    + ' aria-label="Export ZIP path"><button id="import-browse" class="btn btn-sm">Browse</button></div>'
    + '<div id="import-summary-box" class="import-summary hidden"></div>'
    + '<div id="import-action-box" class="wizard-choices hidden">' + ACTIONS.map(([value, label]) =>
      '<label class="wizard-choice" data-action="' + value + '"><input type="radio" name="import-action" value="'
      + value + '"' + (value === 'as_personas' ? ' checked' : '') + '> ' + label + '</label>').join('') + '</div>'
    + '<div id="merge-key-input" class="hidden"><input type="password" id="import-merge-key" class="mono"'
    + ' placeholder="Original identity key (64 hex chars)" maxlength="64" aria-label="Original identity key"'
    + ' autocomplete="off"></div>'
    + '<div class="card-buttons dialog-buttons"><button id="import-preview" class="btn">Preview</button>'
    + '<button id="import-go" class="btn btn-primary hidden">Import</button>'
    + '<button id="import-cancel" class="btn btn-ghost">Cancel</button></div>'
    + '<div id="import-status" class="dialog-status" role="status"></div>';
  const layer = openLayer(box);
  const q = (id) => box.querySelector('#' + id);
  const pathField = q('import-zip-path');
  const status = q('import-status');
  const go = q('import-go');
  const chosen = () => box.querySelector('input[name="import-action"]:checked');
  const showKeyField = () => {
    const action = chosen();
    q('merge-key-input').classList.toggle('hidden', !action || action.value !== 'merge_key');
  };
  for (const radio of box.querySelectorAll('input[name="import-action"]')) radio.addEventListener('change', showKeyField);

  q('import-cancel').addEventListener('click', () => layer.remove());
  q('import-browse').addEventListener('click', async () => {
    try {
      const path = await invoke('pick_file', { title: 'Select export ZIP', filterName: 'ZIP files', filterExt: ['zip'] });
      if (path) pathField.value = path;
    } catch (e) {
      // the field stays
    }
  });
  q('import-preview').addEventListener('click', async () => {
    const zipPath = pathField.value.trim();
    if (!zipPath) {
      status.textContent = 'Enter a ZIP path';
      return;
    }
    status.textContent = 'Reading...';
    try {
      const summary = JSON.parse(await invoke('import_summary', { zipPath }));
      q('import-summary-box').innerHTML = summaryLines(summary);
      q('import-summary-box').classList.remove('hidden');
      q('import-action-box').classList.remove('hidden');
      go.classList.remove('hidden');
      const hasKey = summary.has_identity_key === true;
      const addIdentity = box.querySelector('input[name="import-action"][value="add_identity"]');
      addIdentity.disabled = !hasKey;
      if (!hasKey && addIdentity.checked) addIdentity.checked = false;
      box.querySelector('.wizard-choice[data-action="add_identity"]').style.opacity = hasKey ? '' : '0.4';
      showKeyField();
      status.textContent = '';
    } catch (e) {
      status.textContent = 'Error: ' + e;
    }
  });
  go.addEventListener('click', async () => {
    const zipPath = pathField.value.trim();
    const action = chosen();
    if (!action) {
      status.textContent = 'Select an import action';
      return;
    }
    status.textContent = 'Importing...';
    go.disabled = true;
    const row = ACTIONS.find(([value]) => value === action.value);
    const args = { zipPath };
    if (action.value === 'merge_key') {
      const keyHex = q('import-merge-key').value.trim();
      if (keyHex.length !== 64) {
        status.textContent = 'Key must be 64 hex characters';
        go.disabled = false;
        return;
      }
      args.keyHex = keyHex;
    }
    try {
      status.textContent = String(await invoke(row[2], args));
      toast('Import complete!');
    } catch (e) {
      status.textContent = 'Error: ' + e;
      toast('Import failed: ' + e);
    } finally {
      go.disabled = false;
    }
  });
}

document.getElementById('import-btn').addEventListener('click', openImport);
