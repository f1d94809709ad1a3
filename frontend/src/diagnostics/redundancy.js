// The Redundancy dialog of My Posts: how many of our posts other nodes hold,
// read once when it opens.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { openLayer } from '../runtime/layers.js';

const ACCENT = '#7fdbca';
const WARNING = '#e2b93d';
const PLAIN = '#e0e0e0';

function tile(label, value, colour) {
  return '<div class="diag-tile redundancy-tile"><div class="diag-value" style="color: ' + colour + '">'
    + escapeHtml(String(value)) + '</div><div class="diag-label">' + label + '</div></div>';
}

export function redundancyTiles(info) {
  return tile('Unreplicated', info.zeroReplicas, info.zeroReplicas > 0 ? WARNING : ACCENT)
    + tile('1 replica', info.oneReplica, info.oneReplica > 0 ? PLAIN : ACCENT)
    + tile('2+ replicas', info.twoPlusReplicas, ACCENT)
    + tile('Total posts', info.total, PLAIN);
}

function openRedundancy() {
  const box = document.createElement('div');
  box.className = 'lightbox-box redundancy-box';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', 'redundancy-title');
  box.innerHTML = '<h2 id="redundancy-title" class="dialog-title">Redundancy</h2>'
    + '<div id="lb-redundancy-panel" class="redundancy-panel">Loading...</div>'
    + '<div class="dialog-buttons"><button id="lb-redundancy-close" class="btn btn-ghost">Close</button></div>';
  const layer = openLayer(box);
  box.querySelector('#lb-redundancy-close').addEventListener('click', () => layer.remove());
  const panel = box.querySelector('#lb-redundancy-panel');
  invoke('get_redundancy_info').then((info) => {
    panel.innerHTML = '<div class="diag-tiles two-columns">' + redundancyTiles(info || {}) + '</div>';
  }, () => {
    panel.textContent = 'Could not load redundancy info';
  });
}

document.getElementById('redundancy-lightbox-btn').addEventListener('click', openRedundancy);
