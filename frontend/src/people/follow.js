// The buttons of peer cards and message requests: Follow, Unfollow, Sync and
// msg, each wired inside a container.
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { callHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';

// The application syncs with a newly followed node in the background: the
// feed is read once more after this long.
const SECOND_FEED_RELOAD_MS = 3000;

async function follow(button) {
  button.disabled = true;
  try {
    await invoke('follow_node', { nodeIdHex: button.dataset.nodeId });
    toast('Followed! Syncing posts...');
    callHook('reloadFollows');
    callHook('reloadFeed', true);
    if (state.currentTab === 'messages') callHook('reloadMessages', true);
    setTimeout(() => callHook('reloadFeed', true), SECOND_FEED_RELOAD_MS);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

async function unfollow(button) {
  button.disabled = true;
  try {
    await invoke('unfollow_node', { nodeIdHex: button.dataset.nodeId });
    toast('Unfollowed');
    callHook('reloadFollows');
    callHook('reloadFeed', true);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

async function sync(button) {
  button.disabled = true;
  button.textContent = 'Syncing...';
  try {
    await invoke('sync_from_peer', { nodeIdHex: button.dataset.nodeId });
    toast('Sync complete!');
    callHook('reloadFeed', true);
    callHook('reloadMyPosts', true);
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.textContent = 'Sync';
    button.disabled = false;
  }
}

function wire(container, selector, action) {
  for (const button of container.querySelectorAll(selector)) button.addEventListener('click', () => action(button));
}

export function attachFollowHandlers(container) {
  wire(container, '.follow-btn', follow);
  wire(container, '.unfollow-btn', unfollow);
}

// Sync and msg.
export function attachCardHandlers(container) {
  wire(container, '.sync-btn', sync);
  wire(container, '.msg-btn', (button) => callHook('openDmWith', button.dataset.nodeId));
}
