// Start-up: the welcome screen's counts, the wait for the application, the
// first-run decision with its chooser and the setup overlay, then the timers.
import { updateTabBadge } from './badges.js';
import { updateNetworkIndicator } from './indicator.js';
import { invoke } from './invoke.js';
import { openLayer } from './layers.js';
import { toast } from './notices.js';
import { callHook, runReadyLoads } from './registry.js';
import { state } from './state.js';
import { openFeedFromWelcome } from './tabs.js';
import { armNotifications, startTimers } from './timers.js';

const WELCOME_TICK_MS = 2000;
const READY_ATTEMPTS = 30;
const READY_RETRY_MS = 300;
const WELCOME_COUNTS = ['welcome-connections', 'welcome-posts', 'welcome-messages', 'welcome-reacts',
  'welcome-comments'];

// Sets myNodeId and connectString; the record, or nothing when it failed.
export async function loadNodeInfo() {
  let info;
  try {
    info = await invoke('get_node_info');
  } catch (e) {
    return undefined;
  }
  if (!info) return undefined;
  state.myNodeId = info.nodeId || '';
  state.connectString = info.connectString || '';
  if (info.displayName) document.getElementById('profile-name').value = info.displayName;
  return info;
}

// Welcome counts: one more shown every 2 s, in order, each with the value
// known so far; every tick starts a fetch whose answer the next tick shows.
function startWelcomeTick() {
  const known = [0, 0, 0, 0, 0];
  let revealed = 0;

  function fetchCounts() {
    invoke('get_network_summary').then((s) => {
      known[0] = (s && s.totalConnections) || 0;
    }, () => {});
    invoke('get_badge_counts', { lastFeedViewMs: state._lastFeedViewMs }).then((c) => {
      if (!c) return;
      known[1] = c.newFeed || 0;
      known[2] = c.unreadMessages || 0;
      known[3] = c.newReacts || 0;
      known[4] = c.newComments || 0;
      updateTabBadge('feed', c.newFeed || 0);
      updateTabBadge('myposts', c.newEngagement || 0);
      updateTabBadge('messages', c.unreadMessages || 0);
    }, () => {});
  }

  const timer = setInterval(() => {
    if (state.currentTab !== 'welcome') {
      clearInterval(timer);
      return;
    }
    if (revealed < WELCOME_COUNTS.length) revealed++;
    fetchCounts();
    for (let i = 0; i < revealed; i++) {
      document.getElementById(WELCOME_COUNTS[i]).textContent = String(known[i]);
    }
  }, WELCOME_TICK_MS);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitForApplication() {
  const bar = document.getElementById('welcome-ready-bar');
  for (let attempt = 1; attempt <= READY_ATTEMPTS; attempt++) {
    bar.style.width = Math.min(3 * attempt, 90) + '%';
    try {
      await invoke('get_node_info');
      return true;
    } catch (e) {
      if (attempt < READY_ATTEMPTS) await sleep(READY_RETRY_MS);
    }
  }
  console.error('Backend not ready after 30 attempts');
  return false;
}

export function showSetupOverlay() {
  document.getElementById('setup-overlay').classList.remove('hidden');
  document.getElementById('setup-name').focus();
}

function showFirstRunChooser() {
  const box = document.createElement('div');
  box.className = 'lightbox-box first-run-box';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', 'first-run-title');
  box.innerHTML = '<h2 id="first-run-title" class="first-run-title">Welcome to Nimbrel</h2>'
    + '<p class="first-run-line">How would you like to get started?</p>'
    + '<button id="first-run-new" class="btn btn-primary btn-full">Start Fresh</button>'
    + '<button id="first-run-import" class="btn btn-ghost btn-full">Import an Identity</button>';
  const layer = openLayer(box);
  box.querySelector('#first-run-new').addEventListener('click', () => {
    layer.remove();
    showSetupOverlay();
  });
  box.querySelector('#first-run-import').addEventListener('click', () => {
    layer.remove();
    document.getElementById('import-btn').click();
  });
}

async function isFirstRun() {
  try {
    const identities = await invoke('list_identities');
    return Array.isArray(identities) && identities.length <= 1;
  } catch (e) {
    return false;
  }
}

async function afterReady() {
  callHook('loadPersonas');
  runReadyLoads();
  const info = await loadNodeInfo();
  if (info && info.hasProfile === false) {
    if (await isFirstRun()) showFirstRunChooser();
    else showSetupOverlay();
  }
  callHook('reloadMessages', true);
  document.getElementById('welcome-ready-bar').style.width = '100%';
  const button = document.getElementById('welcome-ready-btn');
  button.textContent = 'Ready — Go to Feed';
  button.classList.add('ready');
  button.disabled = false;
}

// The setup overlay's name (possibly empty) is saved as the display name.
export async function doSetupName() {
  const input = document.getElementById('setup-name');
  const button = document.getElementById('setup-btn');
  const name = input.value.trim();
  button.disabled = true;
  try {
    await invoke('set_display_name', { name });
    document.getElementById('setup-overlay').classList.add('hidden');
    toast(name ? 'Welcome, ' + name + '!' : 'Welcome!');
    loadNodeInfo();
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

export function attachStartupHandlers() {
  document.getElementById('setup-btn').addEventListener('click', doSetupName);
  document.getElementById('setup-name').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') doSetupName();
  });
  // A disabled button takes no clicks: this runs once the application answered.
  document.getElementById('welcome-ready-btn').addEventListener('click', openFeedFromWelcome);
}

export function init() {
  state.startedAtMs = Date.now();
  callHook('showCharCount');
  state._lastFeedViewMs = Date.now();
  updateNetworkIndicator();
  startWelcomeTick();
  waitForApplication().then((ready) => (ready ? afterReady() : undefined));
  armNotifications();
  startTimers();
}
