// Moving the agent to another support server (or the same one again, for a fresh
// connection): reconnect_backend forgets this PC's registration and registers anew.

import { element } from './dom.js';

export function createBackendScreen(invoke, currentUrl) {
  const input = element('input', {
    id: 'backend-input', type: 'text', value: currentUrl ?? '', spellcheck: 'false',
    placeholder: 'https://support.example.com', 'aria-label': 'Support server address',
  });
  const button = element('button', { type: 'submit', class: 'button', id: 'backend-connect' }, 'Connect');
  const result = element('p', { id: 'backend-result', role: 'status', hidden: true });
  const form = element('form', { class: 'switch', id: 'backend-form' },
    element('label', { for: 'backend-input' }, 'Support server address'),
    element('div', { class: 'switch__row' }, input, button),
    element('p', { class: 'hint' },
      'This PC registers again with the server you enter; a session that is running ends. ' +
      'Leave the field empty for the built-in server.'),
    result);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    button.disabled = true;
    result.hidden = true;
    try {
      await invoke('reconnect_backend', { backendUrl: input.value });
      result.className = 'notice';
      result.textContent = 'Connecting to the server. The status screen shows when this PC is online again.';
    } catch (error) {
      result.className = 'error';
      result.textContent = `The server could not be changed: ${error}`;
    } finally {
      result.hidden = false;
      button.disabled = false;
    }
  });

  return element('section', { class: 'panel panel--wide', 'aria-labelledby': 'backend-title' },
    element('header', { class: 'panel__head' }, element('h2', { id: 'backend-title' }, 'Support server')),
    form);
}
