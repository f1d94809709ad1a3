// The Profiles dialog of My Posts: the default profile's name, bio and
// public visibility, and the circle profile editor. The bio is that of the
// default persona; while it could not be read the dialog offers no Save, so
// that a stored bio is never replaced by an empty one.
import { loadCircleProfiles } from '../people/circleprofiles.js';
import { invoke } from '../runtime/invoke.js';
import { openLayer } from '../runtime/layers.js';
import { toast } from '../runtime/notices.js';
import { loadNodeInfo } from '../runtime/startup.js';

async function readBio() {
  const personas = (await invoke('list_posting_identities')) || [];
  const persona = personas.find((p) => p.isDefault);
  if (!persona) throw 'no default persona';
  const shown = await invoke('resolve_display', { nodeIdHex: persona.nodeId });
  return (shown && shown.bio) || '';
}

function openProfiles() {
  const box = document.createElement('div');
  box.className = 'lightbox-box settings-dialog profiles-box';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', 'profiles-title');
  box.innerHTML = '<h2 id="profiles-title" class="dialog-title">Profiles</h2>'
    + '<h3 class="dialog-subtitle">Default Profile</h3>'
    + '<label class="field-label" for="lb-profile-name">Display Name</label>'
    + '<input type="text" id="lb-profile-name" maxlength="50" placeholder="Your name">'
    + '<label class="field-label" for="lb-profile-bio">Bio</label>'
    + '<textarea id="lb-profile-bio" rows="3" maxlength="200" placeholder="Tell people about yourself..." disabled>'
    + '</textarea>'
    + '<label class="check-row"><input type="checkbox" id="lb-public-visible"> Show my profile to non-circle peers</label>'
    + '<div id="lb-profile-status" class="dialog-status" role="status"></div>'
    + '<div class="dialog-buttons"><button id="lb-profile-save" class="btn btn-primary" disabled>Save</button></div>'
    + '<hr class="dialog-rule"><h3 class="dialog-subtitle">Circle Profiles</h3>'
    + '<p class="hint">Set a different name/bio for each circle you manage.</p>'
    + '<div id="lb-circle-profiles-list"></div>'
    + '<div class="dialog-buttons"><button id="lb-profile-close" class="btn btn-ghost">Close</button></div>';
  const layer = openLayer(box);
  const nameField = box.querySelector('#lb-profile-name');
  const bioField = box.querySelector('#lb-profile-bio');
  const visible = box.querySelector('#lb-public-visible');
  const status = box.querySelector('#lb-profile-status');
  const save = box.querySelector('#lb-profile-save');
  nameField.value = document.getElementById('profile-name').value;
  visible.checked = document.getElementById('public-visible-check').checked;
  box.querySelector('#lb-profile-close').addEventListener('click', () => layer.remove());

  invoke('get_public_visible').then((v) => {
    visible.checked = v === true;
  }, () => {});
  readBio().then((bio) => {
    bioField.value = bio;
    document.getElementById('profile-bio').value = bio;
    bioField.disabled = false;
    save.disabled = false;
  }, (e) => {
    status.textContent = 'Error: ' + e;
  });

  save.addEventListener('click', async () => {
    const name = nameField.value.trim();
    const bio = bioField.value.trim();
    if (!name) {
      toast('Display name is required');
      return;
    }
    try {
      await invoke('set_profile', { name, bio });
      document.getElementById('profile-name').value = name;
      document.getElementById('profile-bio').value = bio;
      await invoke('set_public_visible', { visible: visible.checked });
      document.getElementById('public-visible-check').checked = visible.checked;
    } catch (e) {
      toast('Error: ' + e);
      return;
    }
    toast('Profile saved!');
    loadNodeInfo();
    layer.remove();
  });
  loadCircleProfiles();
}

document.getElementById('profile-lightbox-btn').addEventListener('click', openProfiles);
