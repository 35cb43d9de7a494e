// The status screen, drawn from one answer of get_agent_status. Pure: it reads only the
// status it is given.

import { element, facts, peerText, plainText } from './dom.js';

const stateNames = {
  connecting: ['Connecting…', 'wait'],
  offline: ['Offline', 'bad'],
  online: ['Online', 'good'],
  pending_consent: ['Connection request', 'ask'],
  in_session: ['In a support session', 'live'],
};

export function stateLabel(state) {
  return (stateNames[state] || [String(state), 'wait'])[0];
}

export function stateBadge(state) {
  const [label, tone] = stateNames[state] || [String(state), 'wait'];
  return element('span', { class: `badge badge--${tone}`, 'data-state': state },
    element('span', { class: 'badge__dot', 'aria-hidden': 'true' }), label);
}

// An instant as the user's clock shows it; a text that is no instant is shown as it came.
export function localTime(text) {
  const when = new Date(text);
  if (typeof text !== 'string' || Number.isNaN(when.getTime())) return plainText(text);
  return when.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// White space of every kind, line breaks included, as single spaces.
export function oneLine(text) {
  return String(text).replace(/\s+/g, ' ').trim();
}

function yesNo(value) {
  return value ? 'Yes' : 'No';
}

const firewallWords = {
  ok: ['Allows Kav Connect', 'firewall--ok'],
  blocked: ['Blocks Kav Connect', 'firewall--blocked'],
  // Where there is no Windows Firewall, or netsh could not tell: nothing the user can act on.
  unknown: ['Unknown', 'firewall--quiet'],
};

// The firewall's parts are drawn apart from the rest too (firewallState, firewallDetails):
// a check's answer, which comes when it comes, replaces only them.
export function firewallState(firewall) {
  const [words, tone] = firewallWords[firewall?.state] || ['Checking…', 'firewall--quiet'];
  return element('span', {
    class: `firewall ${tone}`, id: 'firewall-state', 'data-firewall': firewall?.state ?? 'checking',
    title: firewall?.state === 'unknown' ? 'Kav Connect could not tell whether the firewall lets technicians in.' : null,
  }, words);
}

// A rule that blocks the agent keeps every technician out, so the fix is offered right
// there. `firewall`: { state, busy, answer, error, onFix(), onCheck() }.
function firewallBlocked(firewall) {
  const fix = element('button', { type: 'button', class: 'button button--small', id: 'firewall-fix' }, 'Allow Kav Connect');
  const again = element('button', { type: 'button', class: 'button button--small button--quiet', id: 'firewall-check' },
    'Check again');
  fix.disabled = again.disabled = Boolean(firewall.busy);
  fix.addEventListener('click', () => firewall.onFix?.());
  again.addEventListener('click', () => firewall.onCheck?.());
  return element('div', { class: 'firewall-fix', id: 'firewall-blocked' },
    element('p', { class: 'firewall-fix__text' },
      'Windows Firewall blocks Kav Connect, so your technician cannot connect to this PC.'),
    element('div', { class: 'actions' }, fix, again));
}

function firewallOutcome(firewall) {
  if (firewall?.error) return element('p', { class: 'error', role: 'alert', id: 'firewall-error' }, firewall.error);
  if (firewall?.answer) return element('p', { class: 'notice', role: 'status', id: 'firewall-answer' }, firewall.answer);
  return null;
}

export function firewallDetails(firewall) {
  return element('div', { id: 'firewall-details' },
    firewall?.state === 'blocked' ? firewallBlocked(firewall) : null, firewallOutcome(firewall));
}

// Whether the agent's last error will come back at every try: a server name that does not
// exist, a certificate that does not pass the check, or a server that refuses this PC (a 4xx answer
// other than "too many requests" or a time-out). Others (no network, a server that is down
// or overloaded) can pass while the agent keeps trying.
export function errorLasts(text) {
  const error = String(text);
  if (error.includes('Host not found (authoritative)')) return true;
  if (/^TLS handshake failed: .*certificate verify failed/.test(error)) return true;
  const status = /^Device registration failed \((\d{3})\b/.exec(error);
  return Boolean(status) && status[1].startsWith('4') && !['408', '425', '429'].includes(status[1]);
}

function connectionCard(status, firewall) {
  const card = element('section', { class: 'panel', 'aria-labelledby': 'connection-title' },
    element('header', { class: 'panel__head' },
      element('h2', { id: 'connection-title' }, 'Connection'),
      stateBadge(status.connectionState)),
    facts([
      ['Kav ID', status.kavId ?? 'Not registered yet', 'kav-id'],
      ['Backend', plainText(status.backendUrl), 'backend-url'],
      ['Firewall', firewallState(firewall), 'firewall-row'],
    ]),
    firewallDetails(firewall));
  if (status.lastError) {
    // An error may carry a server's answer (an HTML page, JSON): one line, whole in its title.
    const line = oneLine(plainText(status.lastError));
    card.append(element('p', { class: 'error error--line', role: 'alert', id: 'last-error', title: line }, line));
  }
  if (status.connectionState === 'offline') {
    card.append(status.lastError && errorLasts(status.lastError)
      ? element('p', { class: 'hint', id: 'offline-hint', 'data-lasting': '' },
        'This will not pass by itself: check the address on the Server tab, or ask your support team for the right one.')
      : element('p', { class: 'hint', id: 'offline-hint' },
        'Kav Connect keeps trying to connect on its own; there is nothing you need to do.'));
  }
  return card;
}

// A request past its expiry stays as it came (the agent keeps it) but can no longer be approved.
export function isExpired(request, now = Date.now()) {
  const when = new Date(request.expiresAt).getTime();
  return !Number.isNaN(when) && when <= now;
}

function right(asked, words, id) {
  return element('li', { class: asked ? 'perm perm--on' : 'perm perm--off', id },
    `${words}: ${asked ? 'requested' : 'not requested'}`);
}

// A switch for a right the user may grant with the approval: off and disabled when the
// technician did not ask for it.
function grantSwitch(id, words, asked, on, onToggle) {
  const input = element('input', { type: 'checkbox', id, role: 'switch' });
  input.checked = asked && on;
  input.disabled = !asked;
  input.addEventListener('change', () => onToggle(input.checked));
  return element('label', { class: asked ? 'grant' : 'grant grant--off', for: id }, input,
    element('span', { class: 'grant__track', 'aria-hidden': 'true' }), words);
}

// The consent screen. `consent` holds the switches and the answer in flight:
// { clipboard, files, busy, error, offline, onToggle(name, value), onAnswer(approved) }.
// Every text of the request is the technician's, shown cleaned and isolated: the user
// decides here who may see and control the PC.
function requestCard(request, consent, now) {
  const expired = isExpired(request, now);
  const approve = element('button', { type: 'button', class: 'button', id: 'consent-approve' }, 'Approve');
  const deny = element('button', { type: 'button', class: 'button button--quiet', id: 'consent-deny' }, 'Deny');
  // Without the support server no answer reaches the technician.
  approve.disabled = expired || consent.busy || Boolean(consent.offline);
  deny.disabled = consent.busy || Boolean(consent.offline);
  approve.addEventListener('click', () => consent.onAnswer(true));
  deny.addEventListener('click', () => consent.onAnswer(false));
  let why = null;
  if (consent.offline) {
    why = element('span', { class: 'hint', id: 'request-offline-hint' },
      'Kav Connect is not connected to the support server, so no answer can reach the technician. ' +
      'Approve and Deny come back once it is online again.');
  } else if (expired) {
    why = element('span', { class: 'hint', id: 'request-expired-hint' },
      'This request has expired and can no longer be approved.');
  }
  const card = element('section', { class: 'panel panel--ask', id: 'pending-request', 'aria-labelledby': 'request-title' },
    element('header', { class: 'panel__head' },
      element('h2', { id: 'request-title' }, 'A technician asks to connect'),
      expired ? element('span', { class: 'badge badge--bad', id: 'request-expired' }, 'Expired') : null),
    element('p', { class: 'who' },
      element('strong', { id: 'request-agent' }, peerText(request.agentName)),
      ' from ',
      element('strong', { id: 'request-organization' }, peerText(request.organizationName))),
    facts([
      ['E-mail', peerText(request.agentEmail), 'request-email'],
      ['Reason', peerText(request.reason), 'request-reason'],
      ['Expires', localTime(request.expiresAt), 'request-expires'],
    ]),
    element('div', { class: 'consent' },
      element('ul', { class: 'perms', id: 'request-permissions', 'aria-label': 'Requested permissions' },
        element('li', { class: 'perm perm--on' }, 'See the screen: requested'),
        right(request.requestRemoteControl, 'Control the screen', 'request-control'),
        right(request.requestClipboard, 'Clipboard', 'request-clipboard'),
        right(request.requestFileTransfer, 'Files', 'request-files')),
      element('div', { class: 'grants', 'aria-label': 'What you allow' },
        grantSwitch('grant-clipboard', 'Share the clipboard', request.requestClipboard,
          consent.clipboard, (v) => consent.onToggle('clipboard', v)),
        grantSwitch('grant-files', 'Accept files', request.requestFileTransfer,
          consent.files, (v) => consent.onToggle('files', v)))),
    element('div', { class: 'actions' }, approve, deny, why));
  if (consent.error) {
    card.append(element('p', { class: 'error', role: 'alert', id: 'consent-error' }, plainText(consent.error)));
  }
  return card;
}

function durationText(ms) {
  const minutes = Math.max(0, Math.floor(ms / 60000));
  if (minutes < 1) return 'less than a minute';
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// The session's clipboard switch: the user may switch sharing on and off at any time; the
// technician can pause it but never switch on what the user switched off.
function clipboardSwitch(session, live) {
  const input = element('input', { type: 'checkbox', id: 'session-clipboard', role: 'switch' });
  input.checked = Boolean(session.clipboardEnabled);
  input.disabled = Boolean(live.busy);
  input.addEventListener('change', () => live.onToggleClipboard?.(input.checked));
  return element('label', { class: 'grant', for: 'session-clipboard' }, input,
    element('span', { class: 'grant__track', 'aria-hidden': 'true' }),
    session.clipboardEnabled ? 'On' : 'Off');
}

// One offered file: its name and size, then what became of it. Files are saved in the
// KavConnect folder of the user's Downloads.
function fileItem(file, index, live) {
  const id = `file-${index}`;
  const head = element('div', { class: 'files__head' },
    element('span', { class: 'files__name', id: `${id}-name` }, peerText(file.fileName)),
    element('span', { class: 'files__size' }, sizeText(file.fileSizeBytes)));
  const item = element('li', { id, 'data-transfer-id': file.transferId, 'data-status': file.status }, head);
  const answering = live.answering?.has(file.transferId);
  switch (file.status) {
    case 'pending_approval': {
      const accept = element('button', { type: 'button', class: 'button button--small', id: `${id}-accept` }, 'Accept');
      const decline = element('button', { type: 'button', class: 'button button--small button--quiet', id: `${id}-decline` },
        'Decline');
      accept.disabled = decline.disabled = Boolean(answering);
      accept.addEventListener('click', () => live.onFileAnswer?.(file.transferId, true));
      decline.addEventListener('click', () => live.onFileAnswer?.(file.transferId, false));
      item.append(element('div', { class: 'files__state' }, 'The technician sends you this file. ', accept, ' ', decline));
      break;
    }
    case 'transferring': {
      const size = Math.max(file.fileSizeBytes, 1);
      const bar = element('progress', { id: `${id}-progress`, max: String(size) });
      bar.value = Math.min(file.receivedBytes, size);
      item.append(element('div', { class: 'files__state' }, bar,
        ` ${sizeText(file.receivedBytes)} of ${sizeText(file.fileSizeBytes)}`));
      break;
    }
    case 'completed':
      item.append(element('div', { class: 'files__state files__state--done', id: `${id}-saved` },
        'Saved in Downloads › KavConnect as ', peerText(file.fileName)));
      break;
    case 'rejected':
      item.append(element('div', { class: 'files__state', id: `${id}-declined` }, 'Declined'));
      break;
    case 'cancelled':
      item.append(element('div', { class: 'files__state files__state--bad', id: `${id}-cancelled` },
        'Cancelled by the technician'));
      break;
    case 'failed':
      // The agent's own words: an integrity check, a size limit or why the save failed.
      item.append(element('div', { class: 'files__state files__state--bad', id: `${id}-failed` },
        `Failed: ${oneLine(plainText(file.error || 'the file could not be received'))}`));
      break;
    default:
      item.append(element('div', { class: 'files__state' }, plainText(file.status)));
  }
  return item;
}

function fileList(files, live) {
  const list = element('ul', { class: 'files', id: 'session-files', 'aria-label': 'File transfers' });
  files.forEach((file, index) => list.append(fileItem(file, index, live)));
  return list;
}

// Frames go out only when the screen changes, so a still screen sends nothing: that reads
// as idle rather than as a stream that stopped.
export function videoText(session) {
  if (session.fps === 0 && session.bitrateKbps === 0) return 'Idle: a picture is sent whenever your screen changes';
  return `${session.fps} fps · ${session.bitrateKbps} kbit/s`;
}

// Disconnect asks first, in the card itself: one stray click must not end the help the
// user asked for.
function disconnectConfirm(live) {
  const end = element('button', { type: 'button', class: 'button button--danger', id: 'session-disconnect-confirm' },
    'End session');
  const keep = element('button', { type: 'button', class: 'button button--quiet', id: 'session-disconnect-cancel' },
    'Keep the session');
  end.disabled = keep.disabled = live.busy;
  end.addEventListener('click', () => live.onConfirmDisconnect());
  keep.addEventListener('click', () => live.onCancelDisconnect());
  return element('div', { class: 'actions', id: 'session-disconnect-ask', role: 'group',
    'aria-labelledby': 'session-disconnect-question' },
  element('span', { class: 'confirm', id: 'session-disconnect-question' },
    'End the support session? The technician will no longer see your screen.'),
  end, keep);
}

// The running session. `live` holds the page's own knowledge and the actions:
// { since (ms since the epoch the page first saw the session), busy, error, elevated,
//   confirming (the user was asked whether to disconnect),
//   answering (transfer ids whose answer is on its way), onDisconnect(), onConfirmDisconnect(),
//   onCancelDisconnect(), onElevate(), onToggleClipboard(enabled), onFileAnswer(transferId, accept) }.
function sessionCard(session, files, live, now) {
  const disconnect = element('button', { type: 'button', class: 'button button--danger', id: 'session-disconnect' },
    'Disconnect');
  disconnect.disabled = live.busy;
  disconnect.addEventListener('click', () => live.onDisconnect());
  const actions = live.confirming ? disconnectConfirm(live) : element('div', { class: 'actions' }, disconnect);
  if (!live.elevated && !live.confirming) {
    const elevate = element('button', { type: 'button', class: 'button button--quiet', id: 'session-elevate' },
      'Restart as administrator');
    elevate.disabled = live.busy;
    elevate.addEventListener('click', () => live.onElevate());
    actions.append(elevate);
  }
  const since = live.since ? new Date(live.since) : null;
  const card = element('section', { class: 'panel panel--live', id: 'active-session', 'aria-labelledby': 'session-title' },
    element('header', { class: 'panel__head' },
      element('h2', { id: 'session-title' }, 'Support session'),
      element('span', { class: 'badge badge--live' }, element('span', { class: 'badge__dot', 'aria-hidden': 'true' }),
        'Sharing your screen')),
    facts([
      ['Technician', element('span', {}, peerText(session.agentName), ' (', peerText(session.organizationName), ')'),
        'session-technician'],
      ['E-mail', peerText(session.agentEmail)],
      ['Connected since', since
        ? `${since.toLocaleTimeString(undefined, { timeStyle: 'short' })} (${durationText(now - live.since)})`
        : '…', 'session-since'],
      ['Video', videoText(session), 'session-figures'],
      ['Clipboard sharing', clipboardSwitch(session, live), 'session-clipboard-row'],
      ['File transfer', session.fileTransferEnabled ? 'Allowed' : 'Not allowed'],
      ['Elevation prompt', session.uacActive ? 'Showing' : 'None'],
    ]));
  if (files.length > 0) card.append(fileList(files, live));
  card.append(actions);
  if (live.error) card.append(element('p', { class: 'error', role: 'alert', id: 'session-error' }, plainText(live.error)));
  return card;
}

function displayText(monitor) {
  const scale = monitor.dpiScale === null ? '' : ` · ${Math.round(monitor.dpiScale * 100)} %`;
  return `${monitor.name} · ${monitor.width} × ${monitor.height} at ${monitor.x}, ${monitor.y}${scale}` +
    (monitor.isPrimary ? ' · primary' : '');
}

// The update check runs only when the user asks for it: a check reaches the release
// server, which nothing else in the agent contacts on its own.
function updateControl(update, onCheckUpdates) {
  const button = element('button', { type: 'button', class: 'button button--small', id: 'check-updates' },
    'Check for updates');
  if (update && update.checking) button.disabled = true;
  if (onCheckUpdates) button.addEventListener('click', onCheckUpdates);
  return element('span', { class: 'update' }, button, ' ',
    element('span', { id: 'update-state', role: 'status' }, update ? update.text : ''));
}

// A support person who asks for the log finds it here. `logs`: { busy, text, error, onOpen() }.
function logControl(logs) {
  const button = element('button', { type: 'button', class: 'button button--small', id: 'open-log-folder' },
    'Open log folder');
  button.disabled = Boolean(logs?.busy);
  button.addEventListener('click', () => logs?.onOpen?.());
  const said = logs?.error
    ? element('span', { class: 'update__error', id: 'log-folder-state', role: 'alert' }, logs.error)
    : element('span', { id: 'log-folder-state', role: 'status' }, logs?.text ?? '');
  return element('span', { class: 'update' }, button, ' ', said);
}

function machineCard(status, version, maker, update, onCheckUpdates, logs) {
  const displays = element('ul', { class: 'plain', id: 'displays' });
  for (const monitor of status.monitors) displays.append(element('li', {}, displayText(monitor)));
  return element('section', { class: 'panel', 'aria-labelledby': 'machine-title' },
    element('header', { class: 'panel__head' }, element('h2', { id: 'machine-title' }, 'This PC')),
    facts([
      ['Name', status.hostname, 'hostname'],
      ['System', status.osVersion],
      ['Administrator', yesNo(status.isElevated)],
      ['Displays', displays],
      ['Version', version ?? '…', 'version'],
      ['Updates', updateControl(update, onCheckUpdates)],
      ['Log files', logControl(logs), 'log-folder'],
      ['Made by', maker],
    ]));
}

// A notice about what happened while the user looked, until dismissed: `notice` is
// { id, parts (texts and nodes), onDismiss() }.
function dismissibleNotice(notice) {
  const dismiss = element('button', { type: 'button', class: 'button button--small button--quiet', id: `${notice.id}-dismiss` },
    'Dismiss');
  dismiss.addEventListener('click', () => notice.onDismiss?.());
  return element('div', { class: `notice notice--ended ${notice.tone ?? ''}`, id: notice.id, role: 'status' },
    element('span', { id: `${notice.id}-text` }, ...notice.parts), dismiss);
}

// The end of a session the user saw running. `ended`: { kind, name, onDismiss() }, kind
// one of 'user', 'switch', 'offline', 'other'.
function endedNotice(ended) {
  const name = peerText(ended.name);
  const parts = {
    user: ['You ended the support session with ', name, '.'],
    switch: ['You ended the support session with ', name, ' by moving to another server.'],
    offline: ['The support session with ', name, ' ended: the connection to the support server was lost.'],
    other: ['The support session with ', name, ' has ended.'],
  }[ended.kind] ?? ['The support session with ', name, ' has ended.'];
  return dismissibleNotice({ id: 'session-ended', parts, onDismiss: ended.onDismiss });
}

// An answer to a request that did not get through; its request is gone, so the card that
// said so is too. `failed`: { name, error, onDismiss() }.
function answerFailedNotice(failed) {
  return dismissibleNotice({
    id: 'consent-failed',
    tone: 'notice--bad',
    parts: ['Your answer did not reach ', peerText(failed.name), ': ', plainText(failed.error),
      '. The technician can send the request again.'],
    onDismiss: failed.onDismiss,
  });
}

// The cards of one status, most urgent first: a session that just ended, a waiting request
// and a running session take the whole width above the connection and the machine.
export function statusCards(status,
  { version, maker, update, onCheckUpdates, consent, live, ended, answerFailed, firewall, logs, now = Date.now() }) {
  const cards = [];
  if (answerFailed) cards.push(answerFailedNotice(answerFailed));
  if (ended) cards.push(endedNotice(ended));
  if (status.pendingRequest) cards.push(requestCard(status.pendingRequest, consent ?? {}, now));
  if (status.activeSession) {
    cards.push(sessionCard(status.activeSession, status.pendingFiles || [],
      { elevated: status.isElevated, ...(live ?? {}) }, now));
  }
  cards.push(connectionCard(status, firewall), machineCard(status, version, maker, update, onCheckUpdates, logs));
  return cards;
}
