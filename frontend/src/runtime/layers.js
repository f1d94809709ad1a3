// Rules shared by the dialog layers (class image-lightbox): a click on the
// layer outside its box or on an image inside it removes the layer; Escape
// removes the first layer and collapses an expanded video.

export const LAYER_CLASSES = ['image-lightbox', 'download-prompt-overlay', 'offline-lightbox'];

// A dialog layer holding `box`, added to the body.
export function openLayer(box) {
  const layer = document.createElement('div');
  layer.className = 'image-lightbox';
  layer.style.cursor = 'default';
  layer.appendChild(box);
  document.body.appendChild(layer);
  return layer;
}

// Every layer goes (tab switch).
export function removeAllLayers() {
  for (const el of document.querySelectorAll(LAYER_CLASSES.map((c) => '.' + c).join(','))) el.remove();
}

export function attachLayerHandlers() {
  document.addEventListener('click', (e) => {
    const target = e.target;
    if (!(target instanceof Element)) return;
    if (target.classList.contains('image-lightbox')) {
      target.remove();
      return;
    }
    if (target.tagName === 'IMG') {
      const layer = target.closest('.image-lightbox');
      if (layer) layer.remove();
    }
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    const layer = document.querySelector('.image-lightbox');
    if (layer) layer.remove();
    for (const video of document.querySelectorAll('.video-expanded')) video.classList.remove('video-expanded');
  });
}
