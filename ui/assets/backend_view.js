// Moving the agent to another support server (or the same one again, for a fresh
// connection): reconnect_backend forgets this PC's registration and registers anew.

import { element, peerText, plainText } from './dom.js';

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

// Longer than any support server's address needs (a full server name is at most 253).
export const maxAddressLength = 300;

// Characters that cannot be seen or that the browser's URL parser drops without a word
// (tabs and line breaks), while the agent would keep them in the text it saves.
const invisible = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;
const blank = /\s/u;

// Why the agent could never register at the address, or null when it can try: the agent
// saves any text and then fails at every registration, so the page checks first, on the
// text that will be saved (trimmed). An empty field is the built-in server.
export function backendAddressProblem(text) {
  const typed = trimmed(text);
  if (typed.replace(/\/+$/, '') === '') return null;
  if ([...typed].length > maxAddressLength) {
    return `A server address is at most ${maxAddressLength} characters long.`;
  }
  if (invisible.test(typed)) {
    return 'The address holds a tab, a line break or another invisible character: type it again without it.';
  }
  const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.exec(typed)?.[0];
  if (scheme && scheme !== 'https://' && scheme !== 'http://') {
    return 'The address must begin with https:// or http://, or with the server name.';
  }
  const rest = scheme ? typed.slice(scheme.length) : typed;
  const authority = rest.split(/[/?#]/)[0];
  if (authority.includes('@')) {
    // It would be stored and shown on the status screen, the password with it.
    return 'Leave out the user name and password (the part before the @): the address is saved and shown on the Status screen as typed.';
  }
  const host = authority;
  if (host === '') return 'Enter the server name, for example support.example.com.';
  if (blank.test(host)) {
    return `“${host}” is not a valid server name. Check the address, for example support.example.com.`;
  }
  if (blank.test(rest)) return 'A server address holds no blanks.';
  const port = /:(\d*)$/.exec(host);
  if (port && port[1] !== '' && (Number(port[1]) < 1 || Number(port[1]) > 65535)) {
    return 'The port must be a number from 1 to 65535.';
  }
  let parsed = null;
  try {
    parsed = new URL(storedBackendUrl(typed));
  } catch {
    // Not a URL: said below with the name that is wrong.
  }
  if (!parsed || parsed.hostname === '') {
    return `“${host}” is not a valid server name. Check the address, for example support.example.com.`;
  }
  if (parsed.search !== '' || parsed.hash !== '' || /[?#]/.test(rest)) {
    return 'A server address ends before any ? or #.';
  }
  return null;
}

// `session`: { runningSession() (the running session or null), onSwitching(session),
// afterSwitch() }. Moving to another server ends a running session, so it asks first, as
// Disconnect does.
export function createBackendScreen(invoke, currentUrl, session = {}) {
  const input = element('input', {
    id: 'backend-input', type: 'text', value: plainText(currentUrl ?? ''), spellcheck: 'false',
    placeholder: 'https://support.example.com', 'aria-label': 'Support server address',
    'aria-describedby': 'backend-input-problem',
  });
  const button = element('button', { type: 'submit', class: 'button', id: 'backend-connect' }, 'Connect');
  // A place kept below the field, so that a problem appearing does not move the button.
  const problem = element('p', { class: 'field-problem', id: 'backend-input-problem', role: 'alert' });
  const ask = element('div', { class: 'actions', id: 'backend-confirm-ask', role: 'group', hidden: true });
  const result = element('p', { id: 'backend-result', role: 'status', hidden: true });
  const form = element('form', { class: 'switch', id: 'backend-form' },
    element('label', { for: 'backend-input' }, 'Support server address'),
    element('div', { class: 'switch__row' }, input, button),
    problem,
    element('p', { class: 'hint' },
      'This PC registers again with the server you enter; a session that is running ends. ' +
      'Leave the field empty for the built-in server.'),
    ask,
    result);

  const showProblem = (text) => {
    problem.textContent = text ?? '';
    if (text) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
  };
  const closeAsk = () => {
    ask.hidden = true;
    ask.replaceChildren();
    button.disabled = false;
  };
  input.addEventListener('input', () => {
    showProblem(null);
    closeAsk();
  });

  const connect = async (running) => {
    closeAsk();
    button.disabled = true;
    session.onSwitching?.(running);
    try {
      await invoke('reconnect_backend', { backendUrl: input.value });
      result.className = 'notice';
      result.textContent = (running ? 'The support session was ended. ' : '') +
        'Connecting to the server. The status screen shows when this PC is online again.';
    } catch (error) {
      result.className = 'error';
      result.textContent = `The server could not be changed: ${plainText(error)}`;
    } finally {
      result.hidden = false;
      button.disabled = false;
      session.afterSwitch?.();
    }
  };

  // The question, in the form itself, with the technician named.
  const askFirst = (running) => {
    const end = element('button', { type: 'button', class: 'button button--danger', id: 'backend-confirm' },
      'End the session and connect');
    const keep = element('button', { type: 'button', class: 'button button--quiet', id: 'backend-keep' },
      'Keep the session');
    end.addEventListener('click', () => connect(running));
    keep.addEventListener('click', () => { closeAsk(); input.focus(); });
    ask.replaceChildren(
      element('span', { class: 'confirm', id: 'backend-confirm-question' },
        'Moving to another server ends the support session with ', peerText(running.agentName),
        '. The technician will no longer see your screen.'),
      end, keep);
    ask.setAttribute('aria-labelledby', 'backend-confirm-question');
    ask.hidden = false;
    button.disabled = true;
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    result.hidden = true;
    const wrong = backendAddressProblem(input.value);
    showProblem(wrong);
    if (wrong) {
      input.focus();
      return;
    }
    const running = session.runningSession?.() ?? null;
    if (running) {
      askFirst(running);
      return;
    }
    await connect(null);
  });

  return element('section', { class: 'panel panel--wide', 'aria-labelledby': 'backend-title' },
    element('header', { class: 'panel__head' }, element('h2', { id: 'backend-title' }, 'Support server')),
    form);
}
