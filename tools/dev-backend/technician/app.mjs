// The technician's side of a hosted session, for trying the agent locally and for the
// end-to-end tests: it asks the backend for a session with a registered device, answers the
// agent's offer, opens and seals the four data channels, shows the video, the display list
// and a ping round trip, lists what each channel carried, and lets the technician share
// clipboard text and send files.
//
// Tests drive it through window.kavTech (see the API at the end). Texts that come from the
// agent are shown as text only, never as HTML.

import { nextSequence, open, seal, sessionCrypto, fromHex } from './sealing.mjs';
import { attachRemoteControl } from './remote_control.mjs';
import { fileChunks, fileComplete, fileOffer } from './file_sending.mjs';

export const LABELS = ['kav-input', 'kav-control', 'kav-clipboard', 'kav-file'];
const PREVIEW = 2000;
const LOG_LIMIT = 2000;
// The agent reads at most 64 KiB a sealed message; sealing makes 4/3 of the JSON's bytes.
const MAX_CLIPBOARD_JSON_BYTES = 48000;
// Chromium refuses sends once 16 MiB wait in a channel; a file stops at the high mark and
// goes on once the buffer is down to the low one.
const FILE_BUFFER_HIGH = 4 << 20;
const FILE_BUFFER_LOW = 1 << 20;
const SEALS_AHEAD = 8;
const RENDER_EVERY_MS = 100;

const $ = (id) => document.getElementById(id);

// ---- state --------------------------------------------------------------------------------

let socket = null;
let devices = [];
const replies = [];  // {event, resolve, reject} waiting for the backend
let session = null;  // see newSession
const previous = [];  // sessions asked for before the current one

function newSession(requested) {
  return {
    sessionId: requested.sessionId,
    sessionToken: requested.sessionToken,
    request: requested.request,
    kavId: requested.kavId,
    keys: null,
    keysReady: null,
    consent: null,
    approved: null,
    approvedAt: null,
    offerAt: null,
    answerAt: null,
    connectedAt: null,
    connectionState: 'new',
    iceConnectionState: 'new',
    ended: null,
    pc: null,
    remoteDescriptionSet: false,
    earlyCandidates: [],
    localCandidates: 0,
    remoteCandidates: 0,
    channels: new Map(),  // label -> {channel, state, sent, received, dropped, opening, sending}
    messages: [],         // {label, direction, at, size, preview, plaintext, error, kind}
    monitors: null,
    isElevated: null,
    pings: new Map(),     // timestamp -> {sentAt, resolve, reject, timer}
    lastPong: null,
    lastRtt: null,
    track: null,
    // The PC's last text; the user's and the session's sharing switches as far as the PC
    // told (null: as the consent answer said).
    clipboard: { fromPc: null, userAllows: null, sync: null },
    files: new Map(),     // transferId -> see sendFile
  };
}

// ---- backend socket -----------------------------------------------------------------------

function connectBackend() {
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/technician/socket`;
  socket = new WebSocket(url);
  const opened = new Promise((resolve, reject) => {
    socket.onopen = () => {
      setBackendState('open', 'Connected to the backend');
      resolve();
    };
    socket.onerror = () => reject(new Error('the backend socket failed'));
  });
  socket.onclose = () => setBackendState('closed', 'Disconnected from the backend');
  socket.onmessage = (e) => {
    let message;
    try { message = JSON.parse(e.data); } catch { return; }
    onBackendEvent(message.event, message.payload).catch((err) => showError(err));
  };
  return opened;
}

function setBackendState(state, text) {
  $('backend-state').dataset.state = state;
  $('backend-state').textContent = text;
}

function emit(event, payload) {
  socket.send(JSON.stringify({ event, payload }));
}

// Sends and waits for the backend's answer event (or its tech:error for the same event).
function ask(event, payload, answerEvent) {
  return new Promise((resolve, reject) => {
    replies.push({ event: answerEvent, asked: event, resolve, reject });
    emit(event, payload);
  });
}

function settleReply(event, payload) {
  const i = replies.findIndex((r) => (event === 'tech:error' ? r.asked === payload.event : r.event === event));
  if (i < 0) return false;
  const [reply] = replies.splice(i, 1);
  if (event === 'tech:error') reply.reject(new Error(payload.message)); else reply.resolve(payload);
  return true;
}

async function onBackendEvent(event, payload) {
  settleReply(event, payload);
  if (event === 'tech:devices') return showDevices(payload.devices);
  if (event === 'tech:error') return showError(new Error(payload.message));
  if (!payload || typeof payload.sessionId !== 'string') return undefined;
  if (!session || payload.sessionId !== session.sessionId) {
    const old = previous.find((p) => p.sessionId === payload.sessionId);
    if (old && (event === 'session:terminate' || event === 'session:terminated')) finish(old, event === 'session:terminate' ? 'device' : 'technician', payload.reason);
    return undefined;
  }
  switch (event) {
    case 'session:consent_response':
      session.consent = payload;
      break;
    case 'session:approved':
      session.approved = payload;
      session.approvedAt = Date.now();
      break;
    case 'webrtc:offer':
      session.offerAt = Date.now();
      await answerOffer(payload.sdp);
      break;
    case 'webrtc:ice_candidate':
      session.remoteCandidates += 1;
      if (session.remoteDescriptionSet) await addCandidate(payload.candidate);
      else session.earlyCandidates.push(payload.candidate);
      break;
    case 'session:terminate':
      finish(session, 'device', payload.reason);
      break;
    case 'session:terminated':
      finish(session, 'technician', null);
      break;
    default:
      break;
  }
  render();
  return undefined;
}

// ---- the peer -----------------------------------------------------------------------------

async function answerOffer(offer) {
  await session.keysReady;
  if (session.pc) session.pc.close();
  const s = session;
  const iceServers = Array.isArray(s.approved?.iceServers) ? s.approved.iceServers : [];
  const pc = new RTCPeerConnection({ iceServers });
  s.pc = pc;
  pc.onicecandidate = (e) => {
    if (!e.candidate) return;
    s.localCandidates += 1;
    emit('webrtc:ice_candidate', { sessionId: s.sessionId, candidate: e.candidate.toJSON() });
  };
  pc.onconnectionstatechange = () => {
    s.connectionState = pc.connectionState;
    if (pc.connectionState === 'connected' && s.connectedAt === null) s.connectedAt = Date.now();
    render();
  };
  pc.oniceconnectionstatechange = () => { s.iceConnectionState = pc.iceConnectionState; render(); };
  pc.ontrack = (e) => {
    const stream = e.streams[0] || new MediaStream([e.track]);
    s.track = { trackId: e.track.id, streamId: e.streams[0] ? e.streams[0].id : null, kind: e.track.kind };
    $('video').srcObject = stream;
    render();
  };
  pc.ondatachannel = (e) => adoptChannel(s, e.channel);
  await pc.setRemoteDescription(offer);
  s.remoteDescriptionSet = true;
  for (const c of s.earlyCandidates.splice(0)) await addCandidate(c);
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  s.answerAt = Date.now();
  emit('webrtc:answer', { sessionId: s.sessionId, sdp: { type: 'answer', sdp: pc.localDescription.sdp } });
}

async function addCandidate(candidate) {
  try { await session.pc.addIceCandidate(candidate); } catch (e) { note(`candidate refused: ${e.message}`); }
}

function adoptChannel(s, channel) {
  channel.binaryType = 'arraybuffer';
  const entry = {
    channel, state: channel.readyState, sent: 0, received: 0, dropped: 0,
    // Opening is async, and the counters require arrival order: one chain per channel.
    opening: Promise.resolve(),
    sending: Promise.resolve(),
  };
  s.channels.set(channel.label, entry);
  const update = () => { entry.state = channel.readyState; render(); };
  channel.onopen = update;
  channel.onclose = update;
  channel.onerror = update;
  channel.onmessage = (e) => {
    const at = Date.now();
    entry.opening = entry.opening.then(() => received(s, entry, channel.label, e.data, at));
  };
  update();
}

async function received(s, entry, label, data, at) {
  entry.received += 1;
  const binary = typeof data !== 'string';
  const text = binary ? new TextDecoder().decode(data) : data;
  const opened = binary ? { error: 'Binary' } : await open(s.keys, label, text);
  const message = {
    label, direction: 'in', at, size: binary ? data.byteLength : text.length,
    preview: text.slice(0, PREVIEW), plaintext: opened.plaintext ?? null, error: opened.error ?? null, type: null,
  };
  if (opened.error) entry.dropped += 1;
  if (opened.plaintext !== undefined) {
    try {
      const value = JSON.parse(opened.plaintext);
      if (value && typeof value.type === 'string') message.type = value.type;
      if (label === 'kav-control') onControl(s, value, at);
      if (label === 'kav-clipboard') onClipboard(s, value);
      if (label === 'kav-file') onFile(s, value);
    } catch { /* not JSON: shown as it came */ }
  }
  remember(s, message);
  render();
}

function onControl(s, value, at) {
  if (value.type === 'monitors_list') {
    s.monitors = value.monitors;
    s.isElevated = value.isElevated;
  } else if (value.type === 'pong') {
    s.lastPong = value;
    const ping = s.pings.get(String(value.timestamp));
    if (ping) {
      s.pings.delete(String(value.timestamp));
      clearTimeout(ping.timer);
      s.lastRtt = at - ping.sentAt;
      ping.resolve({ rttMs: s.lastRtt, pong: value });
    }
  }
}

function onClipboard(s, value) {
  if (value.type === 'clipboard_text' && typeof value.text === 'string') {
    s.clipboard.fromPc = value.text;
  } else if (value.type === 'clipboard_toggle' && typeof value.enabled === 'boolean') {
    // The PC's user switched: that sets both their permission and the sharing itself.
    s.clipboard.userAllows = value.enabled;
    s.clipboard.sync = value.enabled;
  }
}

function clipboardSharing(s) {
  const granted = Boolean(s.consent?.clipboardApproved);
  return { userAllows: s.clipboard.userAllows ?? granted, sync: s.clipboard.sync ?? granted };
}

function onFile(s, value) {
  // Offers that a test made by hand through kavTech.send are not ours to follow.
  const transfer = s.files.get(value.transferId);
  if (!transfer) return;
  if (value.type === 'file_accept' && transfer.status === 'waiting') {
    transfer.status = 'sending';
    // Not awaited: the channel's later messages (a file_error) must not wait for the file.
    sendChunks(s, transfer).catch((e) => settleFile(transfer, 'failed', e.message));
  } else if (value.type === 'file_reject') {
    settleFile(transfer, 'rejected', typeof value.reason === 'string' ? value.reason : 'no reason given');
  } else if (value.type === 'file_error') {
    settleFile(transfer, 'failed', String(value.error));
  }
}

function remember(s, message) {
  s.messages.push(message);
  if (s.messages.length > LOG_LIMIT) s.messages.splice(0, s.messages.length - LOG_LIMIT);
}

function channelOf(label) {
  const entry = session?.channels.get(label);
  if (!entry) throw new Error(`no channel ${label}`);
  return entry;
}

// Sends data exactly as given, in the channel's order behind earlier sealed sends. A send
// that the browser refuses (too large, channel closed) answers {ok: false, error}.
function sendOnChannel(label, data, what) {
  const entry = channelOf(label);
  const s = session;
  const done = entry.sending.then(async () => {
    const payload = await data;
    try {
      entry.channel.send(payload);
    } catch (e) {
      return { ok: false, error: `${e.name}: ${e.message}` };
    }
    entry.sent += 1;
    const text = typeof payload === 'string' ? payload : `(${payload.byteLength} bytes)`;
    // A file's chunks are listed without their plaintext, and the page is drawn now and
    // then rather than after each of them.
    remember(s, {
      label, direction: 'out', at: Date.now(), size: typeof payload === 'string' ? payload.length : payload.byteLength,
      preview: text.slice(0, PREVIEW), plaintext: what.bulk ? null : what.plaintext ?? null, error: null, type: what.kind,
    });
    if (what.bulk) renderSoon(); else render();
    return {
      ok: true, sent: typeof payload === 'string' && payload.length <= PREVIEW ? payload : null,
      size: typeof payload === 'string' ? payload.length : payload.byteLength,
    };
  });
  entry.sending = done;
  return done;
}

function sendSealed(label, plaintext, sealLabel = label, { bulk = false } = {}) {
  // The sequence number is taken now, so the wire order is the order of the calls.
  return sendOnChannel(label, seal(session.keys, sealLabel, plaintext), { plaintext, kind: 'sealed', bulk });
}

function ping() {
  const s = session;
  const timestamp = Date.now();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      s.pings.delete(String(timestamp));
      reject(new Error('no pong within 5 s'));
    }, 5000);
    s.pings.set(String(timestamp), { sentAt: Date.now(), resolve, reject, timer });
    sendSealed('kav-control', JSON.stringify({ type: 'ping', timestamp })).then((r) => {
      if (!r.ok) { clearTimeout(timer); reject(new Error(r.error)); }
    });
  });
}

// ---- clipboard and files ------------------------------------------------------------------

async function sendClipboardText(textValue) {
  if (textValue === '') throw new Error('No text to send');
  const plaintext = JSON.stringify({ type: 'clipboard_text', text: textValue, timestamp: Date.now() });
  if (new TextEncoder().encode(plaintext).length > MAX_CLIPBOARD_JSON_BYTES) {
    throw new Error('The text is too long for one clipboard message');
  }
  const sent = await sendSealed('kav-clipboard', plaintext);
  if (!sent.ok) throw new Error(sent.error);
}

async function setClipboardSync(enabled) {
  const s = session;
  const { userAllows } = clipboardSharing(s);
  const sent = await sendSealed('kav-clipboard', JSON.stringify({ type: 'clipboard_toggle', enabled }));
  if (!sent.ok) throw new Error(sent.error);
  // As the agent takes it: off always, on only while the PC's user allows sharing.
  s.clipboard.sync = enabled && userAllows;
  render();
}

// Offers the file; the chunks follow the PC's file_accept (onFile). Answers the transfer id.
async function sendFile(file) {
  const s = session;
  const bytes = new Uint8Array(await file.arrayBuffer());
  const transferId = crypto.randomUUID();
  const offer = await fileOffer(transferId, file.name, bytes, file.type);
  const transfer = {
    transferId, name: file.name, size: bytes.length, sha256: offer.sha256, bytes,
    status: 'waiting', sentBytes: 0, reason: null,
  };
  s.files.set(transferId, transfer);
  render();
  const sent = await sendSealed('kav-file', JSON.stringify(offer));
  if (!sent.ok) settleFile(transfer, 'failed', sent.error);
  return transferId;
}

// Chunks are sealed a few ahead of the one the channel takes next (WebCrypto works off the
// page's thread, so the seals overlap), and each goes out as soon as the channel's buffer
// has room; the page is drawn again at most every RENDER_EVERY_MS meanwhile.
async function sendChunks(s, transfer) {
  const { channel } = s.channels.get('kav-file');
  transfer.startedAt = Date.now();
  transfer.wireBytes = 0;
  const ahead = [];
  const settleOldest = async () => {
    const { sent, end } = ahead.shift();
    const result = await sent;
    if (!result.ok) throw new Error(result.error);
    transfer.sentBytes = end;
    transfer.wireBytes += result.size;
    renderSoon();
  };
  for (const chunk of fileChunks(transfer.transferId, transfer.bytes)) {
    await roomIn(channel, FILE_BUFFER_HIGH, FILE_BUFFER_LOW);
    // Declined, failed or the session replaced meanwhile.
    if (transfer.status !== 'sending' || session !== s) return;
    ahead.push({ sent: sendSealed('kav-file', chunk.text, 'kav-file', { bulk: true }), end: chunk.end });
    if (ahead.length >= SEALS_AHEAD) await settleOldest();
  }
  while (ahead.length > 0) await settleOldest();
  if (transfer.status !== 'sending' || session !== s) return;
  const sent = await sendSealed('kav-file', JSON.stringify(fileComplete(transfer.transferId, transfer.sha256)));
  if (!sent.ok) throw new Error(sent.error);
  // The agent says nothing more unless the digest or the size fails (file_error).
  settleFile(transfer, 'done', null);
}

let renderPending = null;
function renderSoon() {
  if (renderPending !== null) return;
  renderPending = setTimeout(() => { renderPending = null; render(); }, RENDER_EVERY_MS);
}

function settleFile(transfer, status, reason) {
  // A file_error after the last chunk still turns a done transfer into a failed one.
  if (transfer.status === 'rejected' || transfer.status === 'failed') return;
  transfer.status = status;
  transfer.reason = reason;
  transfer.bytes = null;
  render();
}

// Resolves at once while fewer than `high` bytes wait in the channel, otherwise once no
// more than `low` do, or the channel is no longer open.
function roomIn(channel, high, low = high - 1) {
  if (channel.bufferedAmount < high || channel.readyState !== 'open') return Promise.resolve();
  channel.bufferedAmountLowThreshold = low;
  return new Promise((resolve) => {
    const waiting = new AbortController();
    const done = () => { waiting.abort(); resolve(); };
    channel.addEventListener('bufferedamountlow', done, { signal: waiting.signal });
    channel.addEventListener('close', done, { signal: waiting.signal });
  });
}

// The link's own rate, for comparing the file rate with: `count` unsealed messages of
// `size` bytes on a channel of their own (the agent takes it and drops what comes), sent
// as fast as the channel's buffer allows, timed until the buffer is empty.
async function linkRate(count, size) {
  const s = session;
  const channel = s.pc.createDataChannel('kav-rate');
  await new Promise((resolve, reject) => {
    channel.onopen = resolve;
    channel.onclose = () => reject(new Error('the rate channel closed'));
  });
  const message = 'x'.repeat(size);
  const started = performance.now();
  for (let i = 0; i < count; i += 1) {
    await roomIn(channel, FILE_BUFFER_HIGH, FILE_BUFFER_LOW);
    channel.send(message);
  }
  await roomIn(channel, 1, 0);
  const ms = performance.now() - started;
  channel.close();
  return { bytes: count * size, ms };
}

function fileStatusText(t) {
  switch (t.status) {
    case 'waiting': return 'Waiting for the user on the PC';
    case 'sending': return `Sending ${t.size ? Math.floor((100 * t.sentBytes) / t.size) : 100} %`;
    case 'done': return 'Done: the PC saves it in Downloads/KavConnect';
    case 'rejected': return `Declined: ${t.reason}`;
    default: return `Failed: ${t.reason}`;
  }
}

function finish(s, by, reason) {
  if (!s || s.ended) return;
  s.ended = { by, reason, at: Date.now() };
  if (s.pc) s.pc.close();
  s.connectionState = 'closed';
}

// ---- actions ------------------------------------------------------------------------------

async function requestSession(options = {}) {
  const fromForm = {
    device: $('device').value || undefined,
    agentName: $('agent-name').value,
    agentEmail: $('agent-email').value,
    organizationName: $('organization-name').value,
    reason: $('reason').value,
    permissions: {
      remoteControl: $('right-remote-control').checked,
      clipboard: $('right-clipboard').checked,
      fileTransfer: $('right-file-transfer').checked,
    },
  };
  const ice = $('ice-servers').value.trim();
  if (ice !== '') fromForm.iceServers = JSON.parse(ice);
  const opts = { ...fromForm, ...options, permissions: { ...fromForm.permissions, ...(options.permissions || {}) } };
  // A session that runs stays up: the agent decides what a second approval does to it.
  const requested = await ask('tech:request', opts, 'tech:requested');
  if (session) previous.push(session);
  session = newSession(requested);
  session.keysReady = sessionCrypto(requested.sessionId, requested.sessionToken).then((k) => { session.keys = k; });
  const s = session;
  await s.keysReady;
  render();
  return { sessionId: s.sessionId, request: s.request };
}

function endSession() {
  if (!session) return;
  emit('tech:end', { sessionId: session.sessionId });
  finish(session, 'technician', null);
  render();
}

function showError(err) {
  $('error').textContent = err.message;
}

function note(text) {
  if (session) remember(session, { label: '-', direction: 'note', at: Date.now(), size: 0, preview: text, plaintext: null, error: null, type: null });
}

// ---- rendering ----------------------------------------------------------------------------

function showDevices(list) {
  devices = list;
  const select = $('device');
  const chosen = select.value;
  select.replaceChildren(...list.filter((d) => d.online).map((d) => {
    const option = document.createElement('option');
    option.value = d.kavId ?? String(d.connection);
    option.textContent = `${d.kavId ?? `connection ${d.connection}`}${d.hostname ? ` · ${d.hostname}` : ''}`;
    return option;
  }));
  if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  if (select.options.length === 0) {
    const option = document.createElement('option');
    option.value = '';
    option.textContent = 'No device online';
    select.append(option);
  }
}

function text(id, value) { $(id).textContent = value; }

function render() {
  const s = session;
  $('end').disabled = !s || Boolean(s.ended);
  $('ping').disabled = !s || s.channels.get('kav-control')?.state !== 'open';
  renderClipboard(s);
  renderFiles(s);
  if (!s) return;
  text('session-id', s.sessionId);
  text('consent', s.consent
    ? `${s.consent.decision}${s.consent.decision === 'APPROVED' ? ` (clipboard ${s.consent.clipboardApproved ? 'on' : 'off'}, files ${s.consent.fileTransferApproved ? 'on' : 'off'})` : ''}`
    : 'waiting for the user');
  text('connection-state', `${s.connectionState} (ICE ${s.iceConnectionState})`);
  text('ended', s.ended ? `by the ${s.ended.by}${s.ended.reason ? `: ${s.ended.reason}` : ''}` : '–');
  const video = $('video');
  text('video-info', s.track
    ? `Track ${s.track.trackId} in stream ${s.track.streamId ?? '–'}; ${video.videoWidth}×${video.videoHeight}`
    : 'No video yet');
  $('displays').replaceChildren(...(s.monitors || []).map((m) => {
    const li = document.createElement('li');
    li.textContent = `${m.name} ${m.width}×${m.height} at ${m.x},${m.y}${m.isPrimary ? ' (primary)' : ''}`;
    return li;
  }));
  if (s.lastRtt !== null) text('ping-result', `${s.lastRtt} ms`);
  text('agent-stats', s.lastPong ? JSON.stringify(s.lastPong.agentStats, null, 1) : '');
  $('channels').tBodies[0].replaceChildren(...LABELS.map((label) => {
    const c = s.channels.get(label);
    const tr = document.createElement('tr');
    for (const cell of [label, c ? c.state : '–', c ? c.sent : 0, c ? c.received : 0, c ? c.dropped : 0]) {
      const td = document.createElement('td');
      td.textContent = String(cell);
      tr.append(td);
    }
    return tr;
  }));
  $('channel-log').replaceChildren(...s.messages.slice(-100).map((m) => {
    const li = document.createElement('li');
    li.className = m.error ? 'dropped' : m.direction;
    const shown = m.plaintext ?? m.preview;
    li.textContent = `${m.direction === 'in' ? '←' : m.direction === 'out' ? '→' : '·'} ${m.label}`
      + `${m.error ? ` [${m.error}]` : ''} ${shown.slice(0, 300)}${shown.length > 300 ? '…' : ''}`;
    return li;
  }));
}

// Usable while the session is connected, its channel open and the right asked for.
function usable(s, label, right) {
  return Boolean(s) && !s.ended && s.connectionState === 'connected'
    && s.channels.get(label)?.state === 'open' && Boolean(s.request?.requestedPermissions?.[right]);
}

function renderClipboard(s) {
  const usableNow = usable(s, 'kav-clipboard', 'clipboard');
  const sharing = s ? clipboardSharing(s) : { userAllows: false, sync: false };
  $('clipboard-sync').checked = sharing.sync;
  $('clipboard-sync').disabled = !usableNow || (!sharing.sync && !sharing.userAllows);
  // The agent drops texts while sharing is off.
  $('clipboard-send').disabled = !usableNow || !sharing.sync;
  let noteText = '';
  if (s && !s.request?.requestedPermissions?.clipboard) noteText = 'Not asked for in this session';
  else if (s?.consent && !sharing.userAllows) noteText = "Sharing is off on the PC (the user's choice)";
  else if (s?.consent && !sharing.sync) noteText = 'Sharing is paused from this page';
  text('clipboard-note', noteText);
  text('clipboard-from-pc', s?.clipboard.fromPc ?? '–');
}

function renderFiles(s) {
  const usableNow = usable(s, 'kav-file', 'fileTransfer');
  $('file-input').disabled = !usableNow;
  $('file-send').disabled = !usableNow;
  $('files').replaceChildren(...(s ? [...s.files.values()] : []).map((t) => {
    const li = document.createElement('li');
    li.dataset.transferId = t.transferId;
    li.dataset.status = t.status;
    const name = document.createElement('span');
    name.textContent = `${t.name} (${t.size} bytes)`;
    const status = document.createElement('span');
    status.className = 'file-status';
    status.textContent = fileStatusText(t);
    li.append(name, ' ', status);
    return li;
  }));
}

// ---- the test API -------------------------------------------------------------------------

function snapshot(s = session) {
  if (!s) return null;
  const channels = {};
  for (const [label, c] of s.channels) channels[label] = { state: c.state, sent: c.sent, received: c.received, dropped: c.dropped };
  const video = $('video');
  return {
    sessionId: s.sessionId,
    request: s.request,
    consent: s.consent,
    approved: s.approved,
    approvedAt: s.approvedAt,
    offerAt: s.offerAt,
    answerAt: s.answerAt,
    connectedAt: s.connectedAt,
    connectionState: s.connectionState,
    iceConnectionState: s.iceConnectionState,
    localCandidates: s.localCandidates,
    remoteCandidates: s.remoteCandidates,
    ended: s.ended,
    channels,
    channelOrder: [...s.channels.keys()],
    monitors: s.monitors,
    isElevated: s.isElevated,
    lastPong: s.lastPong,
    lastRttMs: s.lastRtt,
    track: s.track,
    video: { width: video.videoWidth, height: video.videoHeight },
    maxMessageSize: s.pc?.sctp?.maxMessageSize ?? null,
    clipboard: { fromPc: s.clipboard.fromPc, ...clipboardSharing(s) },
    files: [...s.files.values()].map((t) => ({
      transferId: t.transferId, name: t.name, size: t.size, sha256: t.sha256, status: t.status,
      sentBytes: t.sentBytes, reason: t.reason, startedAt: t.startedAt ?? null, wireBytes: t.wireBytes ?? 0,
    })),
  };
}

window.kavTech = {
  LABELS,
  ready: null,
  devices: () => ask('tech:devices', undefined, 'tech:devices').then((p) => p.devices),
  // {device, permissions: {remoteControl, clipboard, fileTransfer}, iceServers, enforceTurnRelay,
  //  agentName, agentEmail, organizationName, reason, expiresAt, sessionId, sessionToken}
  request: (options) => requestSession(options),
  state: () => snapshot(),
  // The sessions asked for before the current one, oldest first.
  previous: () => previous.map((p) => snapshot(p)),
  // Received (and sent) messages, optionally of one channel: {label, direction, at, size,
  // preview, plaintext, error, type}; error is the refusal's name for what did not open.
  messages: (label) => (session ? session.messages.filter((m) => label === undefined || m.label === label) : []),
  send: (label, plaintext) => sendSealed(label, plaintext),
  // Sealed with another label's counter and tag, sent on `label`.
  sendSealedAs: (label, sealLabel, plaintext) => sendSealed(label, plaintext, sealLabel),
  // A sealed text without sending it (it takes a sequence number of its own).
  seal: (label, plaintext, sequence) => (sequence === undefined ? seal(session.keys, label, plaintext)
    : seal(session.keys, label, plaintext, { sequence })),
  // Sealed with the keys of an earlier session of this page (by its id).
  sealWithSession: (sessionId, label, plaintext) => {
    const old = previous.find((p) => p.sessionId === sessionId);
    if (!old) throw new Error(`no earlier session ${sessionId}`);
    return seal(old.keys, label, plaintext);
  },
  // The received video's counters ({framesDecoded, keyFramesDecoded, pliCount, firCount}), or null.
  videoStats: async () => {
    if (!session || !session.pc) return null;
    for (const r of (await session.pc.getStats()).values()) {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        return { framesDecoded: r.framesDecoded, keyFramesDecoded: r.keyFramesDecoded, pliCount: r.pliCount, firCount: r.firCount };
      }
    }
    return null;
  },
  linkRate: (count = 3200, size = 16384) => linkRate(count, size),
  // Offers a file of `size` bytes of `fill`, built in the page, as Send file does.
  sendFileOfSize: (name, size, fill = 0x5a) => sendFile(new File([new Uint8Array(size).fill(fill)], name,
    { type: 'application/octet-stream' })),
  sendRaw: (label, textValue) => sendOnChannel(label, textValue, { kind: 'raw' }),
  sendBinary: (label, hex) => sendOnChannel(label, fromHex(hex), { kind: 'binary' }),
  // A text of `length` characters, built in the page (a test need not ship it over WebDriver).
  sendRawOfLength: (label, length, fill = 'x') => sendOnChannel(label, fill.repeat(length), { kind: 'raw' }),
  nextSequence: (label) => Number(nextSequence(session.keys, label)),
  ping: () => ping(),
  end: () => endSession(),
};

// ---- start --------------------------------------------------------------------------------

$('request').onclick = () => requestSession().catch(showError);
$('end').onclick = () => endSession();
$('video').onresize = () => render();
attachRemoteControl($('video'), $('displays'), (text) => sendSealed('kav-input', text),
  (text) => sendSealed('kav-control', text));
$('ping').onclick = () => ping().then(() => render(), showError);
$('clipboard-send').onclick = () => sendClipboardText($('clipboard-text').value).catch(showError);
$('clipboard-sync').onchange = (e) => setClipboardSync(e.target.checked).catch((err) => { showError(err); render(); });
$('file-send').onclick = () => {
  const [file] = $('file-input').files;
  if (!file) { showError(new Error('Choose a file first')); return; }
  $('file-input').value = '';
  sendFile(file).catch(showError);
};
setInterval(() => { if (session && session.track) render(); }, 1000);
window.kavTech.ready = connectBackend().then(() => window.kavTech.devices());
