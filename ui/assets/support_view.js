// The support conversation: read with support_messages, written with send_support_message.
// The agent keeps nothing of it; this screen fetches while it is shown.

import { element, plainText } from './dom.js';

export const maxBodyCharacters = 2000;
export const maxContactCharacters = 120;

// The backend's answer, in whatever form it came, as a list of messages.
export function messagesOf(answer) {
  const list = Array.isArray(answer) ? answer : Array.isArray(answer?.messages) ? answer.messages : [];
  return list
    .filter((m) => m !== null && typeof m === 'object')
    .map((m) => ({
      text: plainText(m.body ?? m.text ?? m.message ?? '', { lines: true }),
      mine: (m.from ?? m.sender ?? m.author) === 'device',
      at: m.at ?? m.createdAt ?? null,
    }));
}

function timeText(at) {
  const date = at ? new Date(at) : null;
  return date && !Number.isNaN(date.getTime())
    ? date.toLocaleString([], { dateStyle: 'short', timeStyle: 'short' })
    : '';
}

// An error as the user reads it: a server's answer of another status is named by its
// status line ("500 Internal Server Error"), not by the page it sent (often HTML).
export function supportErrorText(error) {
  const text = plainText(error);
  const answered = /^((?:Could not send: )?\d{3} [^:]*): /.exec(text);
  return answered ? `${answered[1]}.` : text;
}

function characters(text) {
  return [...text.trim()].length;
}

export function createSupportScreen(invoke) {
  const conversation = element('ol', { class: 'chat', id: 'support-conversation', 'aria-live': 'polite' });
  // One line in the panel's head, a place kept for it: neither the form nor the
  // conversation moves when a notice shows or goes (a click would miss its button), and
  // the conversation keeps the height. The whole text is in its title.
  const problemText = element('span', { class: 'notice-slot__text', id: 'support-error-text' });
  const dismiss = element('button', { type: 'button', class: 'button button--small button--quiet', id: 'support-error-dismiss' },
    'Dismiss');
  const problem = element('p', { class: 'error error--line notice-slot', role: 'alert', id: 'support-error', 'data-empty': '' },
    problemText, dismiss);
  const body = element('textarea', {
    id: 'support-body', rows: '3', placeholder: 'Describe what you need help with', 'aria-label': 'Your message',
  });
  const contact = element('input', {
    id: 'support-contact', type: 'text', maxlength: String(maxContactCharacters),
    placeholder: 'E-mail or phone (optional)', 'aria-label': 'How we can reach you (optional)',
  });
  const counter = element('span', { class: 'counter', id: 'support-counter' }, `0 / ${maxBodyCharacters}`);
  const send = element('button', { type: 'submit', class: 'button', id: 'support-send' }, 'Send');
  const form = element('form', { class: 'compose', id: 'support-form' },
    body, element('div', { class: 'compose__row' }, contact, counter, send));

  // What the notice shows: 'send' (kept until the user sends again or dismisses it) or
  // 'load' (gone with the next load that works), or null.
  let shown = null;
  const showProblem = (text, kind) => {
    const line = (text || '').replace(/\s+/g, ' ').trim();
    problemText.textContent = line;
    problem.title = line;
    problem.toggleAttribute('data-empty', !line);
    shown = line ? kind : null;
  };
  dismiss.addEventListener('click', () => showProblem('', null));
  const draw = (answer) => {
    const messages = messagesOf(answer);
    if (messages.length === 0) {
      conversation.replaceChildren(element('li', { class: 'chat__empty' },
        'No messages yet. Write to your support team below.'));
      return;
    }
    conversation.replaceChildren(...messages.map((m) => element('li', { class: m.mine ? 'chat__msg chat__msg--mine' : 'chat__msg' },
      element('span', { class: 'chat__who' }, m.mine ? 'You' : 'Support'),
      element('p', { class: 'chat__text' }, m.text),
      element('time', { class: 'chat__time' }, timeText(m.at)))));
    conversation.scrollTop = conversation.scrollHeight;
  };

  const refresh = async () => {
    try {
      draw(await invoke('support_messages'));
      if (shown === 'load') showProblem('', null);
    } catch (error) {
      // A send error says more to the user than the next failed load.
      if (shown !== 'send') showProblem(`The conversation could not be loaded: ${supportErrorText(error)}`, 'load');
    }
  };

  body.addEventListener('input', () => {
    const count = characters(body.value);
    counter.textContent = `${count} / ${maxBodyCharacters}`;
    counter.classList.toggle('counter--over', count > maxBodyCharacters);
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    send.disabled = true;
    showProblem('', null);
    try {
      const text = contact.value.trim();
      await invoke('send_support_message', { body: body.value, contact: text === '' ? null : text });
      body.value = '';
      body.dispatchEvent(new Event('input'));
      await refresh();
    } catch (error) {
      showProblem(supportErrorText(error), 'send');
    } finally {
      send.disabled = false;
    }
  });

  const node = element('section', { class: 'panel panel--wide panel--support', 'aria-labelledby': 'support-title' },
    element('header', { class: 'panel__head' }, element('h2', { id: 'support-title' }, 'Message your support team'), problem),
    conversation, form);
  return { node, refresh };
}
