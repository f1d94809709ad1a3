// The banner shown when this identity was found active on another device;
// checked on the refresh timer until it has been shown once in this load.
import { invoke } from './invoke.js';
import { toast } from './notices.js';

let bannerShown = false;

export async function checkDuplicate() {
  if (bannerShown) return;
  let info;
  try {
    info = await invoke('get_node_info');
  } catch (e) {
    return;
  }
  if (bannerShown || !info || info.duplicateDetected !== true) return;
  bannerShown = true;

  const banner = document.createElement('div');
  banner.id = 'dup-banner';
  banner.className = 'dup-banner';
  banner.setAttribute('role', 'alert');
  const text = document.createElement('span');
  text.textContent = 'This identity may be active on another device. Sync paused.';
  const button = document.createElement('button');
  button.id = 'dup-override-btn';
  button.textContent = 'Continue Anyway';
  button.addEventListener('click', async () => {
    try {
      await invoke('clear_duplicate_flag');
    } catch (e) {
      // the banner goes all the same
    }
    banner.remove();
    toast('Sync resumed');
  });
  banner.append(text, button);
  document.body.prepend(banner);
}
