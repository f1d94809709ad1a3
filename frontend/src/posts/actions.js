// The page-wide handlers of what a post card offers besides its engagement
// bar: the image lightbox, expanding a video, the downloads, deleting an own
// post, and the author link to the People screen.
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { callHook } from '../runtime/registry.js';
import { downloadVideo, openDownloadPrompt } from './downloads.js';

function openLightbox(img) {
  const layer = document.createElement('div');
  layer.className = 'image-lightbox';
  layer.setAttribute('role', 'dialog');
  layer.setAttribute('aria-modal', 'true');
  layer.setAttribute('aria-label', 'Image');
  const big = document.createElement('img');
  big.className = 'lightbox-image';
  big.alt = img.alt || 'attachment';
  big.src = img.src;
  layer.appendChild(big);
  document.body.appendChild(layer);
}

async function deletePost(button) {
  if (!window.confirm('Delete this post? This cannot be undone.')) return;
  button.disabled = true;
  try {
    await invoke('delete_post', { postIdHex: String(button.dataset.postId ?? '') });
    toast('Post deleted');
    callHook('reloadFeed', true);
    callHook('reloadMyPosts', true);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

document.addEventListener('click', (e) => {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const image = target.closest('.post img.post-image');
  if (image) {
    if (image.getAttribute('src')) openLightbox(image);
    return;
  }
  const video = target.closest('.video-download');
  if (video) {
    downloadVideo(video);
    return;
  }
  const file = target.closest('.file-download');
  if (file) {
    openDownloadPrompt(file);
    return;
  }
  const del = target.closest('.delete-post-btn');
  if (del) {
    deletePost(del);
    return;
  }
  const author = target.closest('.post-author-link');
  if (author) {
    e.preventDefault();
    callHook('jumpToPerson', author.dataset.nodeId);
  }
});

document.addEventListener('dblclick', (e) => {
  const video = e.target instanceof Element ? e.target.closest('video.post-video') : null;
  if (video) video.classList.toggle('video-expanded');
});
