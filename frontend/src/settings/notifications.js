// The Notifications popover: four stored choices, each written as soon as an
// option is clicked.
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { openPopover } from '../runtime/popover.js';

const ROWS = [
  { label: 'Messages', key: 'notif_messages', fallback: 'on',
    options: [['off', 'Off'], ['on', 'On'], ['preview', 'Preview']] },
  { label: 'Posts', key: 'notif_posts', fallback: 'off',
    options: [['off', 'Off'], ['follows', 'Follows'], ['recommended', 'Recommended'], ['popular', 'Popular']] },
  { label: 'Reactions &amp; Comments', key: 'notif_reacts', fallback: 'on', options: [['off', 'Off'], ['on', 'On']] },
  { label: 'Nearby Users', key: 'notif_nearby', fallback: 'on', options: [['off', 'Off'], ['on', 'On']] },
];

async function read(key, fallback) {
  try {
    return (await invoke('get_setting', { key })) || fallback;
  } catch (e) {
    return fallback;
  }
}

async function openNotifications() {
  const values = [];
  for (const row of ROWS) values.push(await read(row.key, row.fallback));
  const html = ROWS.map((row, i) => '<div class="notif-row"><div class="notif-label">' + row.label + '</div>'
    + '<div class="notif-options">' + row.options.map(([value, label]) => '<button class="notif-opt'
      + (values[i] === value ? ' active' : '') + '" data-key="' + row.key + '" data-value="' + value + '">' + label
      + '</button>').join('') + '</div></div>').join('')
    + '<p class="hint">Changes are saved automatically.</p>';
  openPopover('Notifications', html, {
    onOpen() {
      for (const button of document.querySelectorAll('#popover-body .notif-opt')) {
        button.addEventListener('click', async () => {
          for (const other of button.parentElement.querySelectorAll('.notif-opt')) {
            other.classList.toggle('active', other === button);
          }
          try {
            await invoke('set_setting', { key: button.dataset.key, value: button.dataset.value });
            toast('Setting saved');
          } catch (e) {
            // no notice
          }
        });
      }
    },
  });
}

document.getElementById('notifications-btn').addEventListener('click', openNotifications);
