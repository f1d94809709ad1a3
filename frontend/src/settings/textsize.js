// The page's text size: the root font size from the copy kept in the web
// view's local storage, applied when this module is evaluated (before the
// page starts), and the Settings buttons that change it.
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';

const STORAGE_KEY = 'text_size';
const SCALES = { xsmall: '75%', small: '100%', normal: '125%', large: '150%', xlarge: '200%' };
const FALLBACK = '125%';

function storedSize() {
  try {
    return window.localStorage.getItem(STORAGE_KEY) || 'normal';
  } catch (e) {
    return 'normal';
  }
}

function markActive(size) {
  for (const b of document.querySelectorAll('.text-size-opt')) b.classList.toggle('active', b.dataset.size === size);
}

function apply(size) {
  const known = Object.prototype.hasOwnProperty.call(SCALES, size);
  document.documentElement.style.fontSize = known ? SCALES[size] : FALLBACK;
  markActive(size);
}

apply(storedSize());

for (const button of document.querySelectorAll('.text-size-opt')) {
  button.addEventListener('click', () => {
    const size = button.dataset.size;
    apply(size);
    try {
      window.localStorage.setItem(STORAGE_KEY, size);
    } catch (e) {
      // the setting below is still written
    }
    invoke('set_setting', { key: 'text_size', value: size }).catch(() => {});
    toast('Text size updated');
  });
}
