// The Danger Zone: scheduling the reset of all data, asked twice.
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';

const button = document.getElementById('reset-data-btn');
button.addEventListener('click', async () => {
  if (!window.confirm('This will delete all posts, peers, and settings. Your identity key will be preserved. Continue?')) {
    return;
  }
  if (!window.confirm('Are you sure? This cannot be undone.')) return;
  button.disabled = true;
  try {
    toast(String(await invoke('reset_data')));
    button.textContent = 'Restart app to apply';
  } catch (e) {
    toast('Error: ' + e);
    button.disabled = false;
  }
});
