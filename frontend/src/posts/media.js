// A card's media: images through the shell's local file address where it
// offers one (falling back once to the blob's bytes), videos and audio from
// the blob's bytes as object URLs. The elements of one card load one after
// another: images, then videos, then audio.
import { convertFileSrc, invoke } from '../runtime/invoke.js';

// Standard Base64 text to its bytes.
export function base64ToBytes(text) {
  const binary = atob(String(text ?? ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export async function loadBlobAsObjectUrl(cid, postId, mime) {
  const text = await invoke('get_blob', { cidHex: cid, postIdHex: postId });
  return URL.createObjectURL(new Blob([base64ToBytes(text)], { type: mime }));
}

// Sets `src` and waits until it loaded (true) or failed (false).
function loadInto(img, src) {
  return new Promise((resolve) => {
    const done = (ok) => {
      img.removeEventListener('load', onLoad);
      img.removeEventListener('error', onError);
      resolve(ok);
    };
    const onLoad = () => done(true);
    const onError = () => done(false);
    img.addEventListener('load', onLoad);
    img.addEventListener('error', onError);
    img.src = src;
  });
}

function markMissing(img) {
  img.alt = 'Image unavailable';
  img.classList.add('post-image-missing');
}

async function loadImage(img) {
  const cid = img.dataset.cid;
  const postId = img.dataset.postId;
  const mime = img.dataset.mime || 'image/jpeg';
  const fromBlob = async () => {
    try {
      if (!(await loadInto(img, await loadBlobAsObjectUrl(cid, postId, mime)))) markMissing(img);
    } catch (e) {
      markMissing(img);
    }
  };
  let path;
  try {
    path = await invoke('get_blob_path', { cidHex: cid, postIdHex: postId });
  } catch (e) {
    markMissing(img);
    return;
  }
  const address = path ? convertFileSrc(String(path)) : null;
  if (address && (await loadInto(img, address))) return;
  await fromBlob();
}

function replaceByHint(el, text) {
  const hint = document.createElement('div');
  hint.className = 'media-hint';
  hint.textContent = text;
  el.replaceWith(hint);
}

async function loadPlayable(el, defaultMime, hintText) {
  try {
    el.src = await loadBlobAsObjectUrl(el.dataset.cid, el.dataset.postId, el.dataset.mime || defaultMime);
    if (el.tagName === 'VIDEO') el.preload = 'auto';
  } catch (e) {
    replaceByHint(el, hintText);
  }
}

export async function loadPostMedia(container) {
  for (const img of container.querySelectorAll('img.post-image')) await loadImage(img);
  for (const video of container.querySelectorAll('video.post-video')) {
    await loadPlayable(video, 'video/mp4', 'Video unavailable');
  }
  for (const audio of container.querySelectorAll('audio.post-audio')) {
    await loadPlayable(audio, 'audio/mpeg', 'Audio unavailable');
  }
}
