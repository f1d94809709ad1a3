// Saving attachments: the video's Download button, and the download prompt a
// file chip opens, naming the file and its author before anything is saved.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';

// "video_" and the blob id's first 8 characters.
export function videoFileName(cid) {
  return 'video_' + String(cid ?? '').slice(0, 8) + '.mp4';
}

export function fileName(cid, ext) {
  return String(cid ?? '').slice(0, 8) + '.' + (ext || 'bin');
}

// The author as the card shows it, without the visibility badge.
function cardAuthor(card) {
  const label = card && card.querySelector('.post-author .post-author-label');
  return label ? label.textContent : 'Unknown';
}

export async function downloadVideo(button) {
  const wrap = button.closest('.video-wrap');
  const video = wrap && wrap.querySelector('video');
  try {
    const path = await invoke('save_and_open_blob', {
      cidHex: String(button.dataset.cid ?? ''),
      postIdHex: video ? String(video.dataset.postId ?? '') : '',
      filename: videoFileName(button.dataset.cid),
    });
    toast('Saved to ' + path);
  } catch (e) {
    toast('Download failed');
  }
}

async function save(command, args) {
  try {
    const path = await invoke(command, args);
    toast('Saved to ' + path);
  } catch (e) {
    toast('Download failed: ' + e);
  }
}

export function openDownloadPrompt(chip) {
  for (const old of document.querySelectorAll('.download-prompt-overlay')) old.remove();
  const args = {
    cidHex: String(chip.dataset.cid ?? ''),
    postIdHex: String(chip.dataset.postId ?? ''),
    filename: fileName(chip.dataset.cid, chip.dataset.ext),
  };
  const layer = document.createElement('div');
  layer.className = 'download-prompt-overlay';
  layer.innerHTML = '<div class="download-prompt" role="dialog" aria-modal="true" aria-labelledby="download-prompt-title">'
    + '<h3 id="download-prompt-title">Download File</h3>'
    + '<div class="download-prompt-name">' + escapeHtml(args.filename) + '</div>'
    + '<div class="download-prompt-from">From: <b>' + escapeHtml(cardAuthor(chip.closest('.post'))) + '</b></div>'
    + '<div class="download-prompt-warn">Only download files from people you trust.</div>'
    + '<div class="download-prompt-buttons">'
    + '<button class="btn download-prompt-cancel">Cancel</button>'
    + '<button class="btn download-prompt-go download-prompt-save">Download</button>'
    + '<button class="btn download-prompt-go download-prompt-open">Download &amp; Open</button>'
    + '</div></div>';
  layer.addEventListener('click', (e) => {
    if (e.target === layer) layer.remove();
  });
  layer.querySelector('.download-prompt-cancel').addEventListener('click', () => layer.remove());
  layer.querySelector('.download-prompt-save').addEventListener('click', () => {
    layer.remove();
    save('save_blob', args);
  });
  layer.querySelector('.download-prompt-open').addEventListener('click', () => {
    layer.remove();
    save('save_and_open_blob', args);
  });
  document.body.appendChild(layer);
}
