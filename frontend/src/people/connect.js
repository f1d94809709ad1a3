// Adding a peer by its connect string, the Share My Details dialog with our
// own connect string as text and QR code, and the jump to a person's card.
import { escapeHtml } from '../runtime/format.js';
import { generateQRCodeSVG } from '../pictures/qrcode.js';
import { invoke } from '../runtime/invoke.js';
import { openLayer } from '../runtime/layers.js';
import { toast } from '../runtime/notices.js';
import { callHook, setHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';
import { switchTab } from '../runtime/tabs.js';

const JUMP_DELAY_MS = 300;
const HIGHLIGHT_MS = 2000;
const QR_SIZE_PX = 200;

export async function doConnect() {
  const field = document.getElementById('connect-input');
  const button = document.getElementById('connect-btn');
  const status = document.getElementById('connect-status');
  const connectString = field.value.trim();
  if (!connectString) return;
  button.disabled = true;
  status.className = 'connect-status';
  status.textContent = 'Connecting...';
  try {
    const answer = await invoke('connect_peer', { connectString });
    status.className = 'connect-status status-ok';
    status.textContent = String(answer ?? '');
    field.value = '';
    callHook('reloadFollows');
    callHook('reloadFeed', true);
  } catch (e) {
    status.className = 'connect-status status-err';
    status.textContent = 'Error: ' + e;
  } finally {
    button.disabled = false;
  }
}

function qrMarkup(text) {
  try {
    return generateQRCodeSVG(text, QR_SIZE_PX) || '';
  } catch (e) {
    return '';
  }
}

function openShareDialog() {
  const text = state.connectString;
  const box = document.createElement('div');
  box.className = 'lightbox-box share-box';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', 'share-title');
  box.innerHTML = '<h2 id="share-title" class="dialog-title">Share My Details</h2>'
    + '<div class="share-qr">' + qrMarkup(text) + '</div>'
    + '<div class="connect-string-box share-string">' + escapeHtml(text) + '</div>'
    + '<div class="card-buttons dialog-buttons"><button id="share-copy-btn" class="btn btn-primary">Copy</button>'
    + '<button id="share-close-btn" class="btn btn-ghost">Close</button></div>';
  const layer = openLayer(box);
  box.querySelector('#share-copy-btn').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(text);
      toast('Connect string copied!');
    } catch (e) {
      window.prompt('Copy your connect string:', text);
    }
  });
  box.querySelector('#share-close-btn').addEventListener('click', () => layer.remove());
}

function jumpToPerson(nodeId) {
  switchTab('people');
  setTimeout(() => {
    const card = [...document.querySelectorAll('#view-people .peer-card')].find((c) => c.dataset.nodeId === nodeId);
    if (!card) return;
    card.scrollIntoView({ behavior: 'smooth', block: 'center' });
    card.classList.add('peer-card-highlight');
    setTimeout(() => card.classList.remove('peer-card-highlight'), HIGHLIGHT_MS);
  }, JUMP_DELAY_MS);
}

const connectToggle = document.getElementById('connect-toggle');
connectToggle.addEventListener('click', () => {
  const body = document.getElementById('connect-body');
  const opening = body.classList.contains('hidden');
  body.classList.toggle('hidden', !opening);
  connectToggle.textContent = opening ? 'Cancel' : 'Add peer manually';
});
document.getElementById('connect-btn').addEventListener('click', doConnect);
document.getElementById('connect-input').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') doConnect();
});
document.getElementById('share-details-btn').addEventListener('click', openShareDialog);
setHook('jumpToPerson', jumpToPerson);
