// The circles manager of the My Posts screen: creating and deleting circles,
// adding members, and removing one with the offer to revoke their access to
// past circle posts.
import { escapeHtml } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { onTabShown } from '../runtime/registry.js';

function shortId(nodeId) {
  return String(nodeId).slice(0, 12) + '...';
}

function circleCard(circle, follows) {
  const names = new Map(follows.map((f) => [f.nodeId, f.displayName]));
  const members = circle.members || [];
  const name = escapeHtml(circle.name);
  const chips = members.length === 0 ? '<span class="hint">No members</span>' : members.map((m) =>
    '<span class="member-chip">' + escapeHtml(names.get(m) || shortId(m))
    + ' <button class="btn btn-ghost btn-sm remove-member-btn" data-circle="' + name + '" data-nid="'
    + escapeHtml(m) + '">Remove</button></span>').join('');
  const free = follows.filter((f) => !members.includes(f.nodeId));
  const addRow = free.length === 0 ? '' : '<div class="circle-add-row"><select class="circle-add-select"'
    + ' aria-label="Follow to add">' + free.map((f) => '<option value="' + escapeHtml(f.nodeId) + '">'
    + escapeHtml(f.displayName || shortId(f.nodeId)) + '</option>').join('') + '</select>'
    + '<button class="btn btn-sm add-member-btn" data-circle="' + name + '">Add</button></div>';
  return '<div class="circle-card"><div class="circle-head"><span class="circle-name">' + name + '</span>'
    + '<span class="circle-count">(' + members.length + ')</span>'
    + '<button class="btn btn-ghost btn-sm delete-circle-btn" data-name="' + name + '">Delete</button></div>'
    + '<div class="circle-members">' + chips + '</div>' + addRow + '</div>';
}

export async function loadCircles() {
  const list = document.getElementById('circles-list');
  try {
    const circles = (await invoke('list_circles')) || [];
    if (circles.length === 0) {
      list.innerHTML = '<p class="empty-hint">No circles yet. Create one above.</p>';
      return;
    }
    const follows = (await invoke('list_follows')) || [];
    list.innerHTML = circles.map((c) => circleCard(c, follows)).join('');
  } catch (e) {
    list.innerHTML = '<p class="empty-hint">' + escapeHtml('Error: ' + e) + '</p>';
    return;
  }
  for (const b of list.querySelectorAll('.delete-circle-btn')) b.addEventListener('click', () => deleteCircle(b));
  for (const b of list.querySelectorAll('.add-member-btn')) b.addEventListener('click', () => addMember(b));
  for (const b of list.querySelectorAll('.remove-member-btn')) b.addEventListener('click', () => removeMember(b));
}

async function createCircle() {
  const field = document.getElementById('circle-name-input');
  const button = document.getElementById('create-circle-btn');
  const name = field.value.trim();
  if (!name) return;
  button.disabled = true;
  try {
    await invoke('create_circle', { name });
    field.value = '';
    toast('Circle created!');
    loadCircles();
  } catch (e) {
    toast('Error: ' + e);
  } finally {
    button.disabled = false;
  }
}

async function deleteCircle(button) {
  const name = button.dataset.name;
  if (!window.confirm('Delete circle "' + name + '"? This cannot be undone.')) return;
  try {
    await invoke('delete_circle', { name });
    toast('Circle deleted');
    loadCircles();
  } catch (e) {
    toast('Error: ' + e);
  }
}

async function addMember(button) {
  const select = button.parentElement.querySelector('.circle-add-select');
  const nodeIdHex = select && select.value;
  if (!nodeIdHex) return;
  try {
    await invoke('add_circle_member', { circleName: button.dataset.circle, nodeIdHex });
    toast('Member added');
    loadCircles();
  } catch (e) {
    toast('Error: ' + e);
  }
}

async function removeMember(button) {
  const circleName = button.dataset.circle;
  const nodeIdHex = button.dataset.nid;
  if (!window.confirm('Remove this member from the circle?')) return;
  try {
    await invoke('remove_circle_member', { circleName, nodeIdHex });
  } catch (e) {
    toast('Error: ' + e);
    return;
  }
  toast('Member removed');
  loadCircles();
  if (!window.confirm('Revoke their access to past circle posts?')) return;
  try {
    const count = await invoke('revoke_circle_access', { circleName, nodeIdHex });
    toast('Revoked access on ' + count + ' posts');
  } catch (e) {
    toast('Revoke error: ' + e);
  }
}

const toggle = document.getElementById('circles-toggle');
toggle.addEventListener('click', () => {
  const body = document.getElementById('circles-body');
  const opening = body.classList.contains('hidden');
  body.classList.toggle('hidden', !opening);
  toggle.textContent = opening ? 'Hide Circles' : 'Manage Circles';
});
document.getElementById('create-circle-btn').addEventListener('click', createCircle);
document.getElementById('circle-name-input').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') createCircle();
});
onTabShown('myposts', loadCircles);
