// The network indicator in the header: the connection dot, the reachability
// labels, and a ticker when the number of connections changes.
import { invoke } from './invoke.js';
import { showTicker } from './notices.js';

let previousTotal = null;

function dotClass(total) {
  if (total === 0) return 'net-black';
  if (total === 1) return 'net-red';
  if (total <= 10) return 'net-yellow';
  return 'net-green';
}

function label(text) {
  const span = document.createElement('span');
  span.className = 'net-label';
  span.textContent = text;
  return span;
}

export async function updateNetworkIndicator() {
  let summary;
  try {
    summary = await invoke('get_network_summary');
  } catch (e) {
    return;
  }
  if (!summary) return;
  const total = summary.totalConnections || 0;
  const dot = document.getElementById('net-dot');
  dot.className = 'net-dot ' + dotClass(total);
  const labels = document.getElementById('net-labels');
  labels.replaceChildren();
  if (summary.hasPublicV6 === true) labels.appendChild(label('Public'));
  if (summary.hasPublicV4 === true || summary.hasUpnp === true) labels.appendChild(label('Server'));

  const previous = previousTotal;
  previousTotal = total;
  if (total === previous) return;
  if (total === 0) showTicker('Connecting...');
  else if (previous === 0) showTicker('Connected');
  else if (previous === null || total > previous) showTicker(total + ' peers connected');
}
