// The Cache Storage card: the stored limit chosen in the select, the usage
// line, and the writing of a new limit.
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  if (!bytes) return '0 B';
  let unit = 0;
  while (unit < UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  const value = bytes / 1024 ** unit;
  return (unit === 0 ? String(value) : value.toFixed(1)) + ' ' + UNITS[unit];
}

export async function loadCacheStats() {
  let stats;
  try {
    stats = await invoke('get_cache_stats');
  } catch (e) {
    return;
  }
  if (!stats) return;
  const max = stats.maxBytes > 0 ? formatBytes(stats.maxBytes) : 'Unlimited';
  const percent = stats.maxBytes > 0 ? ' (' + ((stats.usedBytes / stats.maxBytes) * 100).toFixed(1) + '%)' : '';
  document.getElementById('cache-stats-display').textContent = formatBytes(stats.usedBytes) + ' used of ' + max
    + percent + ' \u2014 ' + stats.blobCount + ' blobs';
}

export async function loadCacheSizeSetting() {
  try {
    const value = await invoke('get_setting', { key: 'cache_size_bytes' });
    const select = document.getElementById('cache-size-select');
    if (value !== null && [...select.options].some((o) => o.value === value)) select.value = value;
  } catch (e) {
    // the select keeps its choice
  }
  await loadCacheStats();
}

document.getElementById('cache-size-select').addEventListener('change', async (e) => {
  try {
    await invoke('set_setting', { key: 'cache_size_bytes', value: e.target.value });
    toast('Cache size updated \u2014 takes effect on next eviction cycle');
    loadCacheStats();
  } catch (err) {
    toast('Error saving cache size: ' + err);
  }
});
