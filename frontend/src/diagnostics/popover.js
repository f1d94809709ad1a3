// The network diagnostics popover: the summary tiles, the connections, our
// own addresses, the stored anchors and the activity log, refreshed by two
// timers for as long as the popover stays open, and its four actions.
import { escapeHtml, peerLabel, relativeTime } from '../runtime/format.js';
import { generateIdenticon } from '../pictures/identicon.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { openPopover } from '../runtime/popover.js';
import { callHook, setHook } from '../runtime/registry.js';
import { state, stopDiagnosticsTimers } from '../runtime/state.js';
import { renderActivity } from './activity.js';

const FULL_REFRESH_MS = 10000;
const ACTIVITY_MS = 3000;
const REFERRAL_LABEL_MS = 3000;

// The popover's elements while it is open.
let els = null;

const TILES = [['Connections', 'totalConnections'], ['Preferred', 'preferredCount'], ['Mesh', 'localCount'],
  ['Non-mesh N1', 'wideCount'], ['N2 Reach', 'n2Distinct'], ['N3 Reach', 'n3Distinct']];
const SLOTS = { Preferred: ['Preferred', 'slot-preferred'], Local: ['Mesh', 'slot-local'],
  Wide: ['Non-mesh N1', 'slot-wide'] };

export function tile(label, value, extra = '') {
  return '<div class="diag-tile' + extra + '"><div class="diag-value">' + escapeHtml(value) + '</div>'
    + '<div class="diag-label">' + escapeHtml(label) + '</div></div>';
}

export function slotBadge(kind) {
  const [text, style] = Object.prototype.hasOwnProperty.call(SLOTS, kind) ? SLOTS[kind] : [kind, 'slot-local'];
  return '<span class="slot-badge ' + style + '">' + escapeHtml(text) + '</span>';
}

export function addressColour(status) {
  const s = String(status ?? '');
  if (s.includes('Public') || s.includes('punchable') || s.includes('Server')) return '#7fdbca';
  if (s.includes('UPnP') || s.includes('External')) return '#5b8def';
  return '#888';
}

const MARKUP = '<div id="network-summary" class="diag-tiles"></div>'
  + '<div class="diag-actions"><button id="diag-refresh-btn" class="btn btn-ghost btn-sm">Refresh</button>'
  + '<button id="diag-sync-btn" class="btn btn-ghost btn-sm">Sync All</button></div>'
  + '<div class="diag-actions"><button id="rebalance-btn" class="btn btn-ghost btn-sm">Rebalance Now</button>'
  + '<button id="request-referrals-btn" class="btn btn-ghost btn-sm">Request Referrals</button></div>'
  + '<div class="diag-actions"><button id="show-ourinfo-btn" class="btn btn-ghost btn-sm">Our Info</button>'
  + '<button id="show-connections-btn" class="btn btn-ghost btn-sm">Show Connections</button>'
  + '<button id="show-anchors-btn" class="btn btn-ghost btn-sm">Stored Anchors</button></div>'
  + '<div id="ourinfo-section" class="diag-section hidden"><div class="diag-section-title">Our Info</div>'
  + '<div id="ourinfo-content"></div></div>'
  + '<div id="connections-section" class="diag-section hidden">'
  + '<div class="diag-section-title">Mesh &amp; Session Connections</div><div id="connections-list"></div></div>'
  + '<div id="anchors-section" class="diag-section hidden"><div class="diag-section-title">Stored Anchors</div>'
  + '<p class="hint">Anchors discovered for reconnection beyond bootstrap.</p>'
  + '<div id="diag-known-anchors-list"></div></div>'
  + '<div class="diag-section-title">Activity Log</div><div id="activity-log" class="activity-log"></div>';

function live(el) {
  return el && el.isConnected ? el : null;
}

export async function loadNetworkSummary() {
  const el = live(els && els.summary);
  if (!el) return;
  try {
    const s = await invoke('get_network_summary');
    el.innerHTML = TILES.map(([label, key]) => tile(label, String((s && s[key]) || 0))).join('');
  } catch (e) {
    el.innerHTML = '<p class="diag-empty">Could not load network summary</p>';
  }
}

export async function loadConnections() {
  const el = live(els && els.connections);
  if (!el) return;
  try {
    const list = (await invoke('list_connections')) || [];
    el.innerHTML = list.length === 0 ? '<p class="diag-empty">No active mesh connections</p>'
      : list.map((c) => '<div class="peer-card" data-node-id="' + escapeHtml(c.nodeId) + '"><div class="peer-row">'
        + generateIdenticon(c.nodeId, 18) + '<span class="peer-label">' + escapeHtml(peerLabel(c.nodeId, c.displayName))
        + '</span>' + slotBadge(c.slotKind) + '</div><div class="peer-last-online">'
        + escapeHtml(c.connectedAt ? relativeTime(c.connectedAt) : '') + '</div></div>').join('');
  } catch (e) {
    el.innerHTML = '<p class="diag-empty">' + escapeHtml('Error: ' + e) + '</p>';
  }
}

export async function loadActivityLog() {
  const el = live(els && els.log);
  if (!el) return;
  try {
    const log = await invoke('get_activity_log');
    renderActivity(el, (log && log.events) || []);
  } catch (e) {
    el.innerHTML = '<p class="diag-empty">' + escapeHtml('Error: ' + e) + '</p>';
  }
}

function connectionsShown() {
  const section = live(els && els.connectionsSection);
  return !!section && !section.classList.contains('hidden');
}

export async function loadAllDiagnostics() {
  const loads = [loadNetworkSummary(), loadActivityLog()];
  if (connectionsShown()) loads.push(loadConnections());
  await Promise.all(loads);
}

async function loadOurInfo(el) {
  try {
    const info = await invoke('get_our_info');
    el.innerHTML = '<div class="diag-tiles">' + tile('NAT Type', info.natType, ' label-first')
      + tile('Role', info.deviceRole, ' label-first') + tile('UPnP', info.upnp ? 'Yes' : 'No', ' label-first')
      + '</div><div class="ourinfo-line">HTTP: ' + escapeHtml(info.httpAddr === null ? 'No' : info.httpAddr) + '</div>'
      + (info.addresses || []).map((a) => '<div class="ourinfo-addr"><div class="mono">' + escapeHtml(a.addr)
        + '</div><div class="ourinfo-status" style="color: ' + addressColour(a.status) + '">' + escapeHtml(a.family)
        + ' \u00b7 ' + escapeHtml(a.status) + '</div></div>').join('')
      + '<div class="ourinfo-node">Node: ' + escapeHtml(String(info.nodeId).slice(0, 16)) + '\u2026</div>';
  } catch (e) {
    el.innerHTML = '<p class="diag-empty">' + escapeHtml('Failed to load: ' + e) + '</p>';
  }
}

async function loadAnchors(el) {
  let anchors;
  try {
    anchors = (await invoke('list_known_anchors')) || [];
  } catch (e) {
    return;
  }
  el.innerHTML = anchors.length === 0 ? '<p class="diag-empty">No discovered anchors</p>'
    : anchors.map((a) => '<div class="anchor-row">' + generateIdenticon(a.nodeId, 18) + '<div><div>'
      + escapeHtml(peerLabel(a.nodeId, a.displayName)) + '</div>'
      + (a.addresses && a.addresses.length ? '<div class="anchor-addr">' + escapeHtml(a.addresses[0]) + '</div>' : '')
      + '</div></div>').join('');
}

function toggle(button, section, shownText, hiddenText, onShow) {
  button.addEventListener('click', () => {
    const showing = section.classList.contains('hidden');
    section.classList.toggle('hidden', !showing);
    button.textContent = showing ? shownText : hiddenText;
    if (showing) onShow();
  });
}

async function busy(button, text, work) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = text;
  try {
    await work();
  } finally {
    if (button.isConnected) {
      button.textContent = label;
      button.disabled = false;
    }
  }
}

function reloadTabUnder() {
  callHook('reloadFeed', true);
  if (state.currentTab === 'myposts') callHook('reloadMyPosts', true);
  else if (state.currentTab === 'people') callHook('reloadFollows');
  else if (state.currentTab === 'messages') callHook('reloadMessages', true);
}

function wireActions(body) {
  const q = (id) => body.querySelector('#' + id);
  q('diag-refresh-btn').addEventListener('click', (e) => busy(e.currentTarget, 'Refreshing...', async () => {
    await loadAllDiagnostics();
    toast('Diagnostics refreshed');
  }));
  q('diag-sync-btn').addEventListener('click', (e) => busy(e.currentTarget, 'Syncing...', async () => {
    try {
      toast(String(await invoke('sync_all')));
      reloadTabUnder();
    } catch (err) {
      toast('Sync error: ' + err);
    }
  }));
  q('rebalance-btn').addEventListener('click', (e) => busy(e.currentTarget, 'Rebalancing...', async () => {
    try {
      toast(String(await invoke('trigger_rebalance')));
      await loadAllDiagnostics();
    } catch (err) {
      toast('Error: ' + err);
    }
  }));
  const referrals = q('request-referrals-btn');
  referrals.addEventListener('click', async () => {
    referrals.disabled = true;
    referrals.textContent = 'Requesting...';
    let shown;
    try {
      shown = String(await invoke('request_referrals'));
    } catch (err) {
      shown = 'Failed';
    }
    referrals.textContent = shown;
    setTimeout(() => {
      referrals.textContent = 'Request Referrals';
      referrals.disabled = false;
    }, REFERRAL_LABEL_MS);
    loadAllDiagnostics();
  });
}

export function openDiagnostics() {
  openPopover('Network Diagnostics', MARKUP, {
    onOpen() {
      const body = document.getElementById('popover-body');
      const q = (id) => body.querySelector('#' + id);
      els = { summary: q('network-summary'), connections: q('connections-list'),
        connectionsSection: q('connections-section'), log: q('activity-log') };
      toggle(q('show-ourinfo-btn'), q('ourinfo-section'), 'Hide Our Info', 'Our Info',
        () => loadOurInfo(q('ourinfo-content')));
      toggle(q('show-connections-btn'), q('connections-section'), 'Hide Connections', 'Show Connections',
        loadConnections);
      toggle(q('show-anchors-btn'), q('anchors-section'), 'Hide Anchors', 'Stored Anchors',
        () => loadAnchors(q('diag-known-anchors-list')));
      wireActions(body);
    },
  });
  stopDiagnosticsTimers();
  loadAllDiagnostics();
  state.diagnosticsInterval = setInterval(loadAllDiagnostics, FULL_REFRESH_MS);
  state.activityInterval = setInterval(loadActivityLog, ACTIVITY_MS);
}

setHook('openDiagnostics', openDiagnostics);
setHook('forgetDiagnostics', () => {
  els = null;
});
