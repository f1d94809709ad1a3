// The circle profile editor inside the Profiles dialog: a display name and
// bio per circle, read one circle after another.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';

const LIST_ID = 'lb-circle-profiles-list';

function card(circle, profile, index) {
  const name = escapeHtml(circle.name);
  return '<div class="circle-profile-card" data-circle="' + name + '">'
    + '<div class="circle-profile-name">' + name + '</div>'
    + '<label class="field-label" for="cp-name-' + index + '">Display Name</label>'
    + '<input type="text" id="cp-name-' + index + '" class="cp-name" maxlength="50" placeholder="Circle display name"'
    + ' value="' + escapeHtml(profile ? profile.displayName : '') + '">'
    + '<label class="field-label" for="cp-bio-' + index + '">Bio</label>'
    + '<textarea id="cp-bio-' + index + '" class="cp-bio" rows="2" maxlength="200" placeholder="Circle bio">'
    + escapeHtml(profile ? profile.bio : '') + '</textarea>'
    + '<div class="card-buttons"><button class="btn btn-primary btn-sm cp-save" data-circle="' + name + '">Save</button>'
    + (profile ? '<button class="btn btn-danger btn-sm cp-delete" data-circle="' + name + '">Delete</button>' : '')
    + '</div></div>';
}

export async function loadCircleProfiles() {
  const list = document.getElementById(LIST_ID);
  if (!list) return;
  let circles;
  try {
    circles = (await invoke('list_circles')) || [];
  } catch (e) {
    list.innerHTML = '<p class="empty-hint">Error loading circles.</p>';
    return;
  }
  if (circles.length === 0) {
    list.innerHTML = '<p class="hint">Create a circle first in My Posts tab.</p>';
    return;
  }
  let html = '';
  for (let i = 0; i < circles.length; i++) {
    let profile = null;
    try {
      profile = await invoke('get_circle_profile', { circleName: circles[i].name });
    } catch (e) {
      profile = null;
    }
    html += card(circles[i], profile, i);
  }
  if (!list.isConnected) return;
  list.innerHTML = html;
  for (const b of list.querySelectorAll('.cp-save')) b.addEventListener('click', () => save(b));
  for (const b of list.querySelectorAll('.cp-delete')) b.addEventListener('click', () => remove(b));
}

async function save(button) {
  const circleName = button.dataset.circle;
  const cardEl = button.closest('.circle-profile-card');
  const displayName = cardEl.querySelector('.cp-name').value.trim();
  const bio = cardEl.querySelector('.cp-bio').value.trim();
  if (!displayName) {
    toast('Display name is required');
    return;
  }
  try {
    await invoke('set_circle_profile', { circleName, displayName, bio, avatarCid: null });
    toast('Circle profile for "' + circleName + '" saved!');
    loadCircleProfiles();
  } catch (e) {
    toast('Error: ' + e);
  }
}

async function remove(button) {
  const circleName = button.dataset.circle;
  if (!window.confirm('Delete circle profile for "' + circleName + '"?')) return;
  try {
    await invoke('delete_circle_profile', { circleName });
    toast('Circle profile for "' + circleName + '" deleted');
    loadCircleProfiles();
  } catch (e) {
    toast('Error: ' + e);
  }
}
