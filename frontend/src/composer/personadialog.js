// The New Persona dialog of the Settings screen's Personas card.
import { openLayer } from '../runtime/layers.js';
import { invoke } from '../runtime/invoke.js';
import { toast } from '../runtime/notices.js';
import { loadPersonas } from './personas.js';

export function openNewPersonaDialog() {
  const box = document.createElement('div');
  box.className = 'lightbox-box new-persona-box';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', 'new-persona-title');
  box.innerHTML = '<h2 id="new-persona-title" class="dialog-title">New Persona</h2>'
    + '<p class="hint new-persona-text">Peers will see this persona as a distinct author. No one can tell which personas'
    + ' belong to the same device.</p>'
    + '<input type="text" id="new-persona-name" maxlength="50" aria-label="Display name"'
    + ' placeholder="Display name (e.g. Work, Garden Club)">'
    + '<div class="card-buttons dialog-buttons"><button id="new-persona-create" class="btn btn-primary">Create</button>'
    + '<button id="new-persona-cancel" class="btn btn-ghost">Cancel</button></div>';
  const layer = openLayer(box);
  const input = box.querySelector('#new-persona-name');
  const create = async () => {
    const name = input.value.trim();
    if (!name) {
      toast('Enter a name');
      return;
    }
    try {
      await invoke('create_posting_identity', { displayName: name });
    } catch (e) {
      toast('Error: ' + e);
      return;
    }
    toast('Persona created: ' + name);
    layer.remove();
    loadPersonas();
  };
  box.querySelector('#new-persona-create').addEventListener('click', create);
  box.querySelector('#new-persona-cancel').addEventListener('click', () => layer.remove());
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') create();
  });
  input.focus({ preventScroll: true });
}

document.getElementById('create-persona-btn').addEventListener('click', openNewPersonaDialog);
