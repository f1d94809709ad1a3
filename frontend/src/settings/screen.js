// Entry to the Settings screen: its cards read again, and the page's copy of
// the public-visibility flag.
import { invoke } from '../runtime/invoke.js';
import { callHook, onTabShown } from '../runtime/registry.js';
import { loadCacheSizeSetting } from './cache.js';
import { loadIdentities } from './identities.js';
import { loadUpdateSettings } from './updates.js';

export async function loadPublicVisible() {
  try {
    const visible = await invoke('get_public_visible');
    document.getElementById('public-visible-check').checked = visible === true;
  } catch (e) {
    // the copy keeps its state
  }
}

onTabShown('settings', () => {
  loadIdentities();
  callHook('loadPersonas');
  loadPublicVisible();
  loadCacheSizeSetting();
  loadUpdateSettings();
});
