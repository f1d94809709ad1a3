// The composer's attachments: choosing files (at most four, none over
// 10 MiB), their thumbnails, and their bytes as Base64 for the create call.
import { escapeHtml } from '../runtime/format.js';
import { toast } from '../runtime/notices.js';

export const MAX_ATTACHMENTS = 4;
export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;
// Bytes turned into text at a time: a multiple of 3, so that the pieces'
// Base64 texts join into the whole one's, and small enough for one call's
// argument list.
const BASE64_CHUNK = 3 * 8192;

// { data: Uint8Array, mime, name } in the order held.
export const selectedFiles = [];
let reading = 0;
let previewUrls = [];

// Standard Base64 of `bytes`, equal to btoa over all of them at once.
export function bytesToBase64(bytes) {
  const parts = [];
  for (let at = 0; at < bytes.length; at += BASE64_CHUNK) {
    const piece = bytes.subarray(at, Math.min(at + BASE64_CHUNK, bytes.length));
    parts.push(btoa(String.fromCharCode.apply(null, piece)));
  }
  return parts.join('');
}

export function clearAttachments() {
  selectedFiles.length = 0;
  renderAttachmentPreview();
}

function thumbnail(file, index) {
  const remove = '<button class="attachment-remove" title="Remove" aria-label="Remove" data-index="' + index
    + '">x</button>';
  if (file.mime.startsWith('image/') || file.mime.startsWith('video/')) {
    const url = URL.createObjectURL(new Blob([file.data], { type: file.mime }));
    previewUrls.push(url);
    const media = file.mime.startsWith('image/')
      ? '<img class="attachment-thumb" src="' + url + '" alt="' + escapeHtml(file.name) + '">'
      : '<video class="attachment-thumb" src="' + url + '" muted preload="auto" aria-label="'
        + escapeHtml(file.name) + '"></video>';
    return '<div class="attachment-item">' + media + remove + '</div>';
  }
  return '<div class="attachment-item"><span class="attachment-name">' + escapeHtml(file.name) + '</span>'
    + remove + '</div>';
}

export function renderAttachmentPreview() {
  const preview = document.getElementById('attachment-preview');
  for (const url of previewUrls) URL.revokeObjectURL(url);
  previewUrls = [];
  preview.innerHTML = selectedFiles.map(thumbnail).join('');
  // A still frame: the video stands at 0.1 s.
  for (const video of preview.querySelectorAll('video')) {
    video.addEventListener('loadedmetadata', () => {
      video.currentTime = 0.1;
    }, { once: true });
  }
}

function choose(input) {
  for (const file of [...input.files]) {
    if (selectedFiles.length + reading >= MAX_ATTACHMENTS) {
      toast('Max 4 attachments');
      break;
    }
    if (file.size > MAX_ATTACHMENT_BYTES) {
      toast(file.name + ' exceeds 10MB limit');
      continue;
    }
    reading++;
    file.arrayBuffer().then((buffer) => {
      selectedFiles.push({ data: new Uint8Array(buffer), mime: file.type || 'application/octet-stream', name: file.name });
      renderAttachmentPreview();
    }, (e) => toast('Error: ' + e)).finally(() => {
      reading--;
    });
  }
  input.value = '';
}

document.getElementById('attach-btn').addEventListener('click', () => document.getElementById('file-input').click());
document.getElementById('file-input').addEventListener('change', (e) => choose(e.target));
document.getElementById('attachment-preview').addEventListener('click', (e) => {
  const button = e.target instanceof Element ? e.target.closest('.attachment-remove') : null;
  if (!button) return;
  selectedFiles.splice(Number(button.dataset.index), 1);
  renderAttachmentPreview();
});
