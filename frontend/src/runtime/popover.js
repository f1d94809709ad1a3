// The one generic popover, reused by every popover of the page.
import { callHook } from './registry.js';
import { stopDiagnosticsTimers } from './state.js';

let keptOnClose = null;

// `html` is markup: callers escape every outside text in it.
export function openPopover(title, html, opts = {}) {
  document.getElementById('popover-title').textContent = title;
  document.getElementById('popover-body').innerHTML = html;
  document.getElementById('popover-overlay').classList.remove('hidden');
  if (typeof opts.onOpen === 'function') opts.onOpen();
  keptOnClose = typeof opts.onClose === 'function' ? opts.onClose : null;
}

export function closePopover() {
  document.getElementById('popover-overlay').classList.add('hidden');
  document.getElementById('popover-body').replaceChildren();
  stopDiagnosticsTimers();
  callHook('forgetDiagnostics');
  const onClose = keptOnClose;
  keptOnClose = null;
  if (onClose) onClose();
}

export function attachPopoverHandlers() {
  document.getElementById('popover-close-btn').addEventListener('click', closePopover);
  const overlay = document.getElementById('popover-overlay');
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) closePopover();
  });
}
