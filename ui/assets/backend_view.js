// Moving the agent to another support server (or the same one again, for a fresh
// connection): reconnect_backend forgets this PC's registration and registers anew.

import { element } from './dom.js';

// What the agent stores for a typed address: trimmed, without trailing "/", and with
// https:// in front unless it names a scheme of its own or the local machine.
// The agent trims Unicode White_Space, which is not quite what String.trim() removes.
const edgeSpace = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

function trimmed(text) {
  return text.replace(edgeSpace, '');
}

export function storedBackendUrl(text) {
  const bare = trimmed(text).replace(/\/+$/, '');
  if (bare.startsWith('https://') || bare.startsWith('http://')) return bare;
  if (bare.startsWith('localhost') || bare.startsWith('127.0.0.1')) return `http://${bare}`;
  return `https://${bare}`;
}

// Why the agent could never register at the address, or null when it can try: the agent
// saves any text and then fails at every registration, so the page checks first. An empty
// field is the built-in server.
export function backendAddressProblem(text) {
  const typed = trimmed(text);
  if (typed.replace(/\/+$/, '') === '') return null;
  const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.exec(typed)?.[0];
  if (scheme && scheme !== 'https://' && scheme !== 'http://') {
    return 'The address must begin with https:// or http://, or with the server name.';
  }
  const rest = scheme ? typed.slice(scheme.length) : typed;
  const host = rest.split(/[/?#]/)[0].split('@').pop();
  if (host === '') return 'Enter the server name, for example support.example.com.';
  let parsed = null;
  try {
    parsed = new URL(storedBackendUrl(typed));
  } catch {
    // Not a URL: said below with the name that is wrong.
  }
  if (!parsed || parsed.hostname === '') {
    const port = /:(\d+)$/.exec(host);
    if (port && Number(port[1]) > 65535) return 'The port must be a number from 1 to 65535.';
    return `“${host}” is not a valid server name. Check the address, for example support.example.com.`;
  }
  if (parsed.search !== '' || parsed.hash !== '' || /[?#]/.test(rest)) {
    return 'A server address ends before any ? or #.';
  }
  return null;
}

export function createBackendScreen(invoke, currentUrl) {
  const input = element('input', {
    id: 'backend-input', type: 'text', value: currentUrl ?? '', spellcheck: 'false',
    placeholder: 'https://support.example.com', 'aria-label': 'Support server address',
    'aria-describedby': 'backend-input-problem',
  });
  const button = element('button', { type: 'submit', class: 'button', id: 'backend-connect' }, 'Connect');
  // A place kept below the field, so that a problem appearing does not move the button.
  const problem = element('p', { class: 'field-problem', id: 'backend-input-problem', role: 'alert' });
  const result = element('p', { id: 'backend-result', role: 'status', hidden: true });
  const form = element('form', { class: 'switch', id: 'backend-form' },
    element('label', { for: 'backend-input' }, 'Support server address'),
    element('div', { class: 'switch__row' }, input, button),
    problem,
    element('p', { class: 'hint' },
      'This PC registers again with the server you enter; a session that is running ends. ' +
      'Leave the field empty for the built-in server.'),
    result);

  const showProblem = (text) => {
    problem.textContent = text ?? '';
    if (text) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
  };
  input.addEventListener('input', () => showProblem(null));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    result.hidden = true;
    const wrong = backendAddressProblem(input.value);
    showProblem(wrong);
    if (wrong) {
      input.focus();
      return;
    }
    button.disabled = true;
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
