import { invoke, listen, bridgeAvailable } from './ipc.js';
import { productName, maker, versionLabel } from './identity.js';
import { element, facts } from './dom.js';
import { statusCards, isExpired, firewallState, firewallDetails } from './status_view.js';
import { createSupportScreen } from './support_view.js';
import { createBackendScreen } from './backend_view.js';
import { createToolsScreen } from './tools_view.js';

// The agent pushes nothing: the screens ask again at these periods while they are shown.
const statusPollMs = 1500;
const supportPollMs = 10000;

const page = {
  tab: 'status',
  version: null,
  status: null,
  statusProblem: null,
  // What the status screen on show was drawn from (statusKey), to tell when it is stale.
  drawn: null,
  support: null,
  timer: null,
  update: null,
  tools: null,
  // The switches of the request on screen, and an answer in flight.
  consent: { sessionId: null, clipboard: true, files: true, busy: false, error: null },
  // What the page knows of the running session beyond the status: whether the user is
  // being asked to confirm Disconnect, and whether the user ended it (`ending`).
  live: { sessionId: null, since: null, busy: false, error: null, confirming: false, ending: false },
  // The notice of a session that ended, until dismissed or the connection state changes:
  // { kind, name, state (the connection state it was seen with), sticky (kept across
  // changes of state: a server switch goes through several) }.
  ended: null,
  // An answer to a request that did not get through, once its card is gone:
  // { sessionId, name, error }; until dismissed or the next request.
  answerFailed: null,
  // The session the Server screen ended by moving to another server (its id).
  switchedAway: null,
  // The firewall as the last check found it (null until one answered; 'checking' while one
  // runs), and what the fix answered. `seq` tells the latest check from older ones.
  firewall: { state: null, seq: 0, busy: false, answer: null, error: null },
  // What opening the log folder answered.
  logs: { busy: false, text: null, error: null },
};

function consentFor(request) {
  if (page.consent.sessionId !== request.sessionId) {
    page.consent = { sessionId: request.sessionId, clipboard: true, files: true, busy: false, error: null };
  }
  return page.consent;
}

async function answerConsent(approved) {
  const request = page.status?.pendingRequest;
  if (!request) return;
  const consent = consentFor(request);
  consent.busy = true;
  consent.error = null;
  drawStatus();
  try {
    await invoke('respond_to_consent', {
      sessionId: request.sessionId,
      approved,
      clipboardApproved: approved && request.requestClipboard && consent.clipboard,
      fileTransferApproved: approved && request.requestFileTransfer && consent.files,
    });
  } catch (error) {
    consent.error = `The answer did not reach the technician: ${error}`;
    // Kept beyond the card: the agent may have dropped the request with the answer.
    page.answerFailed = { sessionId: request.sessionId, name: request.agentName, error: String(error) };
  }
  consent.busy = false;
  await pollStatus(true);
}

async function sessionAction(command, failureText, args = {}) {
  page.live.busy = true;
  page.live.error = null;
  drawStatus();
  try {
    await invoke(command, args);
  } catch (error) {
    page.live.error = `${failureText}: ${error}`;
    // Whatever ends the session later, it was not this action.
    page.live.ending = false;
  }
  page.live.busy = false;
  await pollStatus(true);
}

// The user's answer to one offered file; its buttons stay disabled until the status shows it.
async function answerFile(transferId, accept) {
  page.live.answering = page.live.answering ?? new Set();
  page.live.answering.add(transferId);
  page.live.error = null;
  drawStatus();
  try {
    await invoke('respond_to_file_transfer', { transferId, accept });
  } catch (error) {
    page.live.error = `The answer did not reach the agent: ${error}`;
  }
  page.live.answering.delete(transferId);
  await pollStatus(true);
}

function liveFor(session) {
  if (page.live.sessionId !== session.sessionId) {
    page.live = { sessionId: session.sessionId, since: Date.now(), busy: false, error: null, confirming: false, ending: false };
  }
  return page.live;
}

// The status says that a session ended only by dropping it, whichever side ended it (the
// technician, its expiry, a lost peer): the page tells the user, with the cause where the
// status or the page itself knows it.
function endedKind(session, after) {
  if (page.switchedAway === session.sessionId) return 'switch';
  if (page.live.ending && page.live.sessionId === session.sessionId) return 'user';
  if (after.connectionState === 'offline') return 'offline';
  return 'other';
}

function noteSessionEnd(before, after) {
  const session = before?.activeSession;
  // A new request takes the notice's place: it would only push the request's buttons down.
  if (after.pendingRequest) {
    page.ended = null;
  } else if (session && !after.activeSession) {
    const kind = endedKind(session, after);
    page.ended = { kind, name: session.agentName, state: after.connectionState, sticky: kind === 'switch' };
  } else if (page.ended &&
    (after.activeSession || (!page.ended.sticky && after.connectionState !== page.ended.state))) {
    page.ended = null;
  }
  // The failed answer's notice goes with the next request.
  if (page.answerFailed && after.pendingRequest && after.pendingRequest.sessionId !== page.answerFailed.sessionId) {
    page.answerFailed = null;
  }
}

// A request waiting while another screen is shown marks the Status tab.
function markStatusTab() {
  const tab = document.getElementById('tab-status');
  const waiting = page.tab !== 'status' && Boolean(page.status?.pendingRequest);
  tab.toggleAttribute('data-attention', waiting);
  if (waiting) tab.setAttribute('aria-label', 'Status: a technician asks to connect'); else tab.removeAttribute('aria-label');
}

// What changes the screen without a change of status: a request reaching its expiry and
// the minutes of a running session.
function clockKey(status) {
  if (!status) return null;
  return [status.pendingRequest ? isExpired(status.pendingRequest) : null,
    status.activeSession ? Math.floor(Date.now() / 60000) : null];
}

function statusKey() {
  return JSON.stringify([page.status, page.statusProblem, page.ended, page.answerFailed, page.logs,
    clockKey(page.status)]);
}

const firewallStates = new Set(['blocked', 'ok', 'unknown']);

function firewallView() {
  return { ...page.firewall, onFix: fixFirewall, onCheck: checkFirewall };
}

// Only the firewall's parts: the rest of the screen, and what the user was doing in it,
// stays as it is.
function drawFirewall() {
  if (page.tab !== 'status') return;
  const state = document.getElementById('firewall-state');
  const details = document.getElementById('firewall-details');
  if (!state || !details) return;
  state.replaceWith(firewallState(firewallView()));
  details.replaceWith(firewallDetails(firewallView()));
}

// Every check runs netsh again, so it runs when the status screen is entered and on request,
// never with the status poll.
async function checkFirewall() {
  const seq = page.firewall.seq + 1;
  page.firewall = { ...page.firewall, state: 'checking', seq, answer: null, error: null };
  drawFirewall();
  let state = 'unknown';
  try {
    const answer = await invoke('firewall_status');
    if (firewallStates.has(answer)) state = answer;
  } catch {
    // The command has no error of its own; an agent that does not answer cannot tell either.
  }
  if (page.firewall.seq !== seq) return;
  page.firewall.state = state;
  drawFirewall();
}

// The fix answers once Windows accepted the elevated launch (the user gave permission), before
// netsh has changed the rules: the user checks again a moment later.
async function fixFirewall() {
  page.firewall = { ...page.firewall, busy: true, answer: null, error: null };
  drawFirewall();
  try {
    await invoke('fix_firewall');
    page.firewall.answer =
      'The firewall rules are being changed. Choose Check again in a moment to see the result.';
  } catch (error) {
    page.firewall.error = `The firewall could not be changed: ${error}`;
  }
  page.firewall.busy = false;
  drawFirewall();
}

async function openLogFolder() {
  page.logs = { busy: true, text: 'Opening…', error: null };
  drawStatus();
  try {
    // Whether a file window showed it nobody can tell: the folder is named, so that it can
    // be opened by hand.
    const folder = await invoke('open_log_folder');
    page.logs = { busy: false, text: `Asked the system to open ${folder}`, error: null };
  } catch (error) {
    page.logs = { busy: false, text: null, error: `The log folder could not be opened: ${error}` };
  }
  drawStatus();
}

async function checkUpdates() {
  page.update = { checking: true, text: 'Checking…' };
  drawStatus();
  try {
    const found = await invoke('plugin:updater|check');
    page.update = {
      checking: false,
      text: found ? `Update available: version ${found.version}` : 'Kav Connect is up to date',
    };
  } catch (error) {
    page.update = { checking: false, text: `The update check failed: ${error}` };
  }
  drawStatus();
}

function identity() {
  return element('div', { class: 'identity' },
    element('img', { class: 'identity__icon', src: '/assets/kav-icon.svg', alt: '' }),
    element('div', {},
      element('h1', { class: 'identity__name', id: 'product-name' }, productName),
      element('p', { class: 'identity__tagline' },
        'Keep this window open while you wait for your support technician.')));
}

function show(...nodes) {
  document.getElementById('screen').replaceChildren(element('div', { class: 'stack' }, ...nodes));
}

function problemScreen(text) {
  show(identity(), element('section', { class: 'panel' },
    facts([['Version', page.version ?? 'unknown', 'version'], ['Made by', maker]]),
    element('p', { class: 'error', role: 'alert' }, text)));
}

function drawStatus() {
  if (page.tab !== 'status') return;
  page.drawn = statusKey();
  if (!page.status) {
    show(identity(), element('section', { class: 'panel' },
      facts([['Version', page.version ?? '…', 'version'], ['Made by', maker]]),
      page.statusProblem
        ? element('p', { class: 'error', role: 'alert' }, page.statusProblem)
        : element('p', { class: 'hint' }, 'Asking the agent for its status…')));
    return;
  }
  const status = page.status;
  const consent = status.pendingRequest ? {
    ...consentFor(status.pendingRequest),
    // Not connected (or connecting anew): an answer could not go out.
    offline: status.connectionState === 'offline' || status.connectionState === 'connecting',
    onToggle: (name, value) => { page.consent[name] = value; },
    onAnswer: answerConsent,
  } : null;
  const live = status.activeSession ? {
    ...liveFor(status.activeSession),
    onDisconnect: () => { page.live.confirming = true; drawStatus(); },
    onCancelDisconnect: () => { page.live.confirming = false; drawStatus(); },
    onConfirmDisconnect: () => {
      page.live.confirming = false;
      page.live.ending = true;
      sessionAction('disconnect_session', 'The session could not be ended');
    },
    onElevate: () => sessionAction('request_elevation_restart', 'The agent could not restart as administrator'),
    onToggleClipboard: (enabled) => sessionAction('toggle_clipboard_sync',
      'The clipboard setting could not be changed', { enabled }),
    onFileAnswer: answerFile,
  } : null;
  const ended = page.ended ? { ...page.ended, onDismiss: () => { page.ended = null; drawStatus(); } } : null;
  // While the request is still shown, its card says what went wrong.
  const answerFailed = page.answerFailed && status.pendingRequest?.sessionId !== page.answerFailed.sessionId
    ? { ...page.answerFailed, onDismiss: () => { page.answerFailed = null; drawStatus(); } } : null;
  const firewall = firewallView();
  const logs = { ...page.logs, onOpen: openLogFolder };
  show(identity(), element('div', { class: 'grid' },
    ...statusCards(status, {
      version: page.version, maker, update: page.update, onCheckUpdates: checkUpdates, consent, live, ended, answerFailed,
      firewall, logs,
    })));
}

async function pollStatus(force = false) {
  try {
    const next = await invoke('get_agent_status');
    // Compared with the status on screen when the answer arrives: polls overlap (a forced
    // one after an action, the timer's), and an older answer must not report an end again.
    const before = page.status;
    page.status = next;
    page.statusProblem = null;
    noteSessionEnd(before, next);
  } catch (error) {
    page.statusProblem = `The agent did not answer: ${error}`;
  }
  markStatusTab();
  // Drawn again only when the screen no longer matches (compared with what it was drawn
  // from, so a request that ran out between two polls turns to Expired), so a reader's
  // selection and place survive the polling.
  if (force || statusKey() !== page.drawn) drawStatus();
}

function select(tab) {
  page.tab = tab;
  for (const button of document.querySelectorAll('.tabs button')) {
    button.setAttribute('aria-selected', String(button.dataset.tab === tab));
  }
  markStatusTab();
  clearInterval(page.timer);
  if (page.tools) page.tools.stop();
  page.tools = null;
  if (tab === 'status') {
    // What opening the log folder answered belongs to the visit it was asked in.
    if (!page.logs.busy) page.logs = { busy: false, text: null, error: null };
    drawStatus();
    pollStatus();
    checkFirewall();
  } else if (tab === 'support') {
    page.support = createSupportScreen(invoke);
    show(page.support.node);
    page.support.refresh();
    page.timer = setInterval(() => page.support.refresh(), supportPollMs);
  } else if (tab === 'tools') {
    page.tools = createToolsScreen(invoke, listen);
    show(page.tools.node);
  } else {
    show(createBackendScreen(invoke, page.status?.backendUrl, {
      runningSession: () => page.status?.activeSession ?? null,
      // The notice on the status screen says that the switch ended the session.
      onSwitching: (session) => { page.switchedAway = session?.sessionId ?? null; },
      afterSwitch: () => pollStatus(),
    }));
  }
}

async function start() {
  if (!bridgeAvailable()) {
    problemScreen('This page is not running inside the Kav Connect agent.');
    return;
  }
  for (const button of document.querySelectorAll('.tabs button')) {
    button.addEventListener('click', () => select(button.dataset.tab));
  }
  select('status');
  // The status is asked for on every screen: a request that comes in while another one is
  // shown marks the Status tab, and a session's end is noticed wherever the user is.
  setInterval(pollStatus, statusPollMs);
  try {
    page.version = await invoke('plugin:app|version');
    const badge = document.getElementById('topbar-version');
    badge.textContent = versionLabel(page.version);
    badge.hidden = false;
  } catch {
    page.version = 'unknown';
  }
  drawStatus();
}

start();
