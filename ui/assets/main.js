import { invoke, bridgeAvailable } from './ipc.js';
import { productName, maker, versionLabel } from './identity.js';

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function homeScreen(version, problem) {
  const card = element('section', { class: 'card', 'aria-labelledby': 'product-name' });
  card.append(
    element('div', { class: 'identity' },
      element('img', { class: 'identity__icon', src: '/assets/kav-icon.svg', alt: '' }),
      element('div', {},
        element('h1', { class: 'identity__name', id: 'product-name' }, productName),
        element('p', { class: 'identity__tagline' }, 'Remote support for this PC'))),
    element('p', { class: 'lead' },
      'Keep this window open while you wait for your support technician. ' +
      'When they ask to connect, you decide here whether to let them in.'),
    element('dl', { class: 'facts' },
      element('dt', {}, 'Version'), element('dd', { id: 'version' }, version ?? '…'),
      element('dt', {}, 'Made by'), element('dd', {}, maker)),
  );
  if (problem) card.append(element('p', { class: 'error', role: 'alert' }, problem));
  return card;
}

function show(screen) {
  document.getElementById('screen').replaceChildren(screen);
}

async function start() {
  show(homeScreen(null));
  if (!bridgeAvailable()) {
    show(homeScreen('unknown', 'This page is not running inside the Kav Connect agent.'));
    return;
  }
  try {
    const version = await invoke('plugin:app|version');
    show(homeScreen(version));
    const badge = document.getElementById('topbar-version');
    badge.textContent = versionLabel(version);
    badge.hidden = false;
  } catch (error) {
    show(homeScreen('unknown', `The agent did not answer: ${error}`));
  }
}

start();
