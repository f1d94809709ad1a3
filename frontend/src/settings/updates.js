// The Updates card: the stored channel, the status line of the release
// check, and the upgrade banner of the welcome screen. A download address
// leaves the page only through the application's open_url_external.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { onReady } from '../runtime/registry.js';

async function storedChannel() {
  try {
    return (await invoke('get_update_channel')) || 'stable';
  } catch (e) {
    return 'stable';
  }
}

function selectedChannel() {
  const checked = document.querySelector('input[name="update-channel"]:checked');
  return checked ? checked.value : 'stable';
}

async function openDownload(url) {
  try {
    await invoke('open_url_external', { url });
  } catch (e) {
    toast('Error: ' + e);
  }
}

export async function refreshUpdateStatus(channel) {
  const line = document.getElementById('update-status');
  let announcement;
  try {
    announcement = await invoke('check_release_announcement', { channel });
  } catch (e) {
    line.textContent = '';
    return;
  }
  if (!announcement) {
    line.textContent = "You're up to date on the " + channel + ' channel.';
    return;
  }
  line.innerHTML = '<strong class="update-available">v' + escapeHtml(announcement.version) + ' available</strong>'
    + ' \u2014 <button type="button" class="link-btn update-download">Download</button>';
  line.querySelector('.update-download').addEventListener('click', () => openDownload(announcement.downloadUrl));
}

let bannerUrl = '';

export async function loadUpgradeBanner() {
  const channel = await storedChannel();
  let announcement;
  try {
    announcement = await invoke('check_release_announcement', { channel });
  } catch (e) {
    return;
  }
  const banner = document.getElementById('upgrade-banner');
  if (!announcement) {
    banner.classList.add('hidden');
    return;
  }
  const version = announcement.version;
  document.getElementById('upgrade-banner-title').textContent = announcement.title || 'v' + version + ' available';
  document.getElementById('upgrade-banner-body').textContent = announcement.body
    || 'Upgrade to v' + version + ' (' + announcement.channel + ').';
  bannerUrl = announcement.downloadUrl;
  banner.classList.remove('hidden');
}

export async function loadUpdateSettings() {
  const channel = await storedChannel();
  const radio = document.querySelector('input[name="update-channel"][value="' + (channel === 'beta' ? 'beta' : 'stable')
    + '"]');
  if (radio) radio.checked = true;
  await refreshUpdateStatus(channel);
}

for (const radio of document.querySelectorAll('input[name="update-channel"]')) {
  radio.addEventListener('change', async () => {
    if (!radio.checked) return;
    const channel = radio.value;
    try {
      await invoke('set_update_channel', { channel });
    } catch (e) {
      document.getElementById('update-status').textContent = 'Error: ' + e;
      return;
    }
    loadUpgradeBanner();
    refreshUpdateStatus(channel);
  });
}
document.getElementById('check-updates-btn').addEventListener('click', async () => {
  await loadUpgradeBanner();
  await refreshUpdateStatus(selectedChannel());
});
document.getElementById('upgrade-banner-btn').addEventListener('click', () => {
  if (bannerUrl) openDownload(bannerUrl);
});
onReady(loadUpgradeBanner);
