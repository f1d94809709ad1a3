// The export wizard of the Settings screen: a scope and a folder, the
// export, and the archive handed on with share_file.
import { invoke } from '../runtime/invoke.js';
import { openLayer } from '../runtime/layers.js';
import { toast } from '../runtime/notices.js';

const SCOPES = [
  ['identity_only', 'Identity key only (tiny backup)'],
  ['posts_only', 'Posts + media (no key \u2014 safe to share)'],
  ['posts_with_identity', 'Posts + media + identity key'],
  ['everything', 'Everything (posts, key, follows, settings)'],
];

// The archive path in an export answer: from the first colon followed by
// text ending in ".zip" (its blanks skipped) up to the last ".zip"; null
// without one.
export function archivePath(answer) {
  const text = String(answer ?? '');
  const end = text.lastIndexOf('.zip');
  if (end < 0) return null;
  const colon = text.indexOf(':');
  if (colon < 0 || colon >= end) return null;
  return text.slice(colon + 1, end + 4).replace(/^ +/, '');
}

function openExport() {
  const box = document.createElement('div');
  box.className = 'lightbox-box wizard-box export-box';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', 'export-title');
  box.innerHTML = '<h2 id="export-title" class="dialog-title">Export Data</h2>'
    + '<p class="dialog-text">Choose what to include in the export ZIP.</p>'
    + '<div class="wizard-choices">' + SCOPES.map(([value, label]) => '<label class="wizard-choice"><input type="radio"'
      + ' name="export-scope" value="' + value + '"' + (value === 'posts_with_identity' ? ' checked' : '') + '> '
      + label + '</label>').join('') + '</div>'
    + '<label class="field-label" for="export-output-dir">Save to folder:</label>'
    + '<div class="input-row"><input type="text" id="export-output-dir" value="Downloads">'
    + '<button id="export-browse" class="btn btn-sm">Browse</button></div>'
    + '<p class="hint">Relative to your home directory, or absolute path</p>'
    + '<div class="card-buttons dialog-buttons"><button id="export-go" class="btn btn-primary">Export</button>'
    + '<button id="export-cancel" class="btn btn-ghost">Cancel</button></div>'
    + '<div id="export-status" class="dialog-status" role="status"></div>';
  const layer = openLayer(box);
  const folder = box.querySelector('#export-output-dir');
  const status = box.querySelector('#export-status');
  const go = box.querySelector('#export-go');
  box.querySelector('#export-cancel').addEventListener('click', () => layer.remove());
  box.querySelector('#export-browse').addEventListener('click', async () => {
    try {
      const path = await invoke('pick_folder', { title: 'Choose export folder' });
      if (path) folder.value = path;
    } catch (e) {
      // the field stays
    }
  });
  go.addEventListener('click', async () => {
    const scope = box.querySelector('input[name="export-scope"]:checked');
    if (!scope) {
      status.textContent = 'Select a scope';
      return;
    }
    const outputDir = folder.value.trim() || 'Downloads';
    status.textContent = 'Exporting...';
    go.disabled = true;
    try {
      const answer = String(await invoke('export_data', { scope: scope.value, outputDir }));
      status.textContent = answer;
      const path = archivePath(answer);
      if (path) {
        status.textContent = 'Saving to device...';
        try {
          const shared = String(await invoke('share_file', { filePath: path, mimeType: 'application/zip' }));
          status.textContent = shared === 'Cancelled' ? 'Export saved internally. ' + answer : shared;
        } catch (e) {
          status.textContent = answer;
        }
      }
      toast('Export complete!');
    } catch (e) {
      status.textContent = 'Error: ' + e;
      toast('Export failed: ' + e);
    } finally {
      go.disabled = false;
    }
  });
}

document.getElementById('export-btn').addEventListener('click', openExport);
