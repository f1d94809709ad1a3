// The diagnostics' activity log: events newest first, each with its local
// time of day, category badge and message, and a short peer id that shows
// the full id under the entry.
import { escapeHtml } from '../runtime/format.js';

function two(n) {
  return String(n).padStart(2, '0');
}

export function timeOfDay(ms) {
  const d = new Date(ms);
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function cssWord(text) {
  return String(text ?? '').toLowerCase().replace(/[^a-z0-9-]/g, '');
}

export function renderActivity(el, events) {
  if (events.length === 0) {
    el.innerHTML = '<p class="diag-empty">No activity yet</p>';
    return;
  }
  el.innerHTML = events.slice().reverse().map((ev) => '<div class="activity-entry level-' + cssWord(ev.level) + '">'
    + '<div class="activity-line"><span class="activity-time">' + timeOfDay(ev.timestampMs) + '</span>'
    + '<span class="activity-badge badge-' + cssWord(ev.category) + '">' + escapeHtml(ev.category) + '</span>'
    + '<span class="activity-msg">' + escapeHtml(ev.message) + '</span>'
    + (ev.peerId ? '<button type="button" class="activity-peer" data-peer="' + escapeHtml(ev.peerId) + '">'
      + escapeHtml(String(ev.peerId).slice(0, 8)) + '</button>' : '')
    + '</div></div>').join('');
  for (const button of el.querySelectorAll('.activity-peer')) {
    button.addEventListener('click', () => {
      const entry = button.closest('.activity-entry');
      const open = entry.querySelector('.activity-peer-full');
      if (open) {
        open.remove();
        return;
      }
      const line = document.createElement('div');
      line.className = 'activity-peer-full';
      line.textContent = button.dataset.peer;
      entry.appendChild(line);
    });
  }
}
