// The backend's session relay: a technician's page socket on one side, a device speaking
// Socket.IO on the other, and the control commands that tests use.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { WebSocket } from 'ws';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const signingKey = Buffer.from(readFileSync(here('../dev-signing-key'), 'utf8').trim(), 'ascii');

function signature(method, path, body) {
  const ts = String(Date.now());
  const nonce = crypto.randomBytes(16).toString('hex');
  const digest = crypto.createHash('sha256').update(body).digest('hex');
  const sig = crypto.createHmac('sha256', signingKey).update([method, path, ts, nonce, digest].join('\n')).digest('hex');
  return { app: 'voda', ts, nonce, sig };
}

// Messages of one socket, taken in arrival order by whoever waits for them.
class Inbox {
  constructor() { this.items = []; this.waiters = []; }
  push(item) {
    this.items.push(item);
    for (const w of [...this.waiters]) w();
  }
  next(match, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const look = () => {
        const i = this.items.findIndex(match);
        if (i < 0) return false;
        const [item] = this.items.splice(i, 1);
        this.waiters = this.waiters.filter((w) => w !== look);
        clearTimeout(timer);
        resolve(item);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== look);
        reject(new Error('timed out'));
      }, timeoutMs);
      if (!look()) this.waiters.push(look);
    });
  }
  event(name, timeoutMs) { return this.next((m) => m.event === name, timeoutMs).then((m) => m.payload); }
  has(name) { return this.items.some((m) => m.event === name); }
}

// A device as the agent is one: registered, then Socket.IO over a WebSocket, authenticated.
async function connectDevice(base, fingerprint) {
  const body = JSON.stringify({ hardwareFingerprint: fingerprint, hostname: `host-${fingerprint}` });
  const sig = signature('POST', '/api/devices/register', body);
  const response = await fetch(`${base}/api/devices/register`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-kav-app': sig.app, 'x-kav-ts': sig.ts, 'x-kav-nonce': sig.nonce, 'x-kav-sig': sig.sig },
    body,
  });
  const registration = await response.json();
  const ws = new WebSocket(`${base.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`);
  const inbox = new Inbox();
  const connected = new Promise((resolve) => {
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('0')) ws.send('40');
      else if (text.startsWith('40')) resolve();
      else if (text === '2') ws.send('3');
      else if (text.startsWith('42')) {
        const [event, payload] = JSON.parse(text.slice(2));
        inbox.push({ event, payload });
      }
    });
  });
  await connected;
  const emit = (event, payload) => ws.send(`42${JSON.stringify([event, payload])}`);
  emit('device:auth', { deviceToken: registration.deviceToken, sig: signature('SOCKET', 'device:auth', registration.deviceToken) });
  return { ...registration, inbox, emit, close: () => ws.close() };
}

async function connectPage(base) {
  const ws = new WebSocket(`${base.replace('http', 'ws')}/technician/socket`);
  const inbox = new Inbox();
  ws.on('message', (data) => inbox.push(JSON.parse(data.toString())));
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  return { inbox, send: (event, payload) => ws.send(JSON.stringify({ event, payload })), close: () => ws.close() };
}

let backend;
let base;
let pending = new Map();
let nextId = 1;

function command(cmd) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    backend.stdin.write(`${JSON.stringify({ ...cmd, id })}\n`);
  });
}

before(async () => {
  // The key this test signs with, whatever key the caller's environment names.
  const env = { ...process.env, KAV_APP_SIGNING_KEY_FILE: here('../dev-signing-key') };
  delete env.KAV_APP_SIGNING_KEY;
  backend = spawn('node', [here('../server.js'), '--control', '--port', '0'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  let buffer = '';
  base = await new Promise((resolve) => {
    backend.stdout.on('data', (d) => {
      buffer += d;
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const message = JSON.parse(buffer.slice(0, newline));
        buffer = buffer.slice(newline + 1);
        if ('listening' in message) resolve(`http://127.0.0.1:${message.listening}`);
        const waiter = pending.get(message.id);
        if (waiter) {
          pending.delete(message.id);
          if (message.error) waiter.reject(new Error(message.error)); else waiter.resolve(message);
        }
      }
    });
  });
});

after(() => backend.stdin.end());

test('the page is served with module types', async () => {
  const page = await fetch(`${base}/technician/`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<script type="module"/);
  const module = await fetch(`${base}/technician/sealing.mjs`);
  assert.equal(module.headers.get('content-type'), 'text/javascript');
  assert.equal((await fetch(`${base}/technician/..%2fserver.js`)).status, 404);
  assert.equal((await fetch(`${base}/technician`, { redirect: 'manual' })).status, 302);
});

test('a session from the page: request, consent, approval, offer, answer, candidates, ends', async () => {
  const device = await connectDevice(base, 'relay-a');
  await command({ cmd: 'wait', what: 'devices_online' });
  const page = await connectPage(base);
  page.send('tech:devices');
  const { devices } = await page.inbox.event('tech:devices');
  const listed = devices.find((d) => d.kavId === device.kavId);
  assert.ok(listed && listed.online && listed.hostname === 'host-relay-a', JSON.stringify(devices));

  const iceServers = [{ urls: 'stun:10.77.0.1:3478' }];
  page.send('tech:request', {
    device: device.kavId, agentName: 'Ada', permissions: { remoteControl: false, clipboard: true, fileTransfer: false }, iceServers,
  });
  const requested = await page.inbox.event('tech:requested');
  const request = await device.inbox.event('session:connection_request');
  assert.equal(request.sessionId, requested.sessionId);
  assert.equal(request.sessionToken, requested.sessionToken);
  assert.ok(request.sessionToken.length >= 32);
  assert.equal(request.agentName, 'Ada');
  assert.deepEqual(request.requestedPermissions, { remoteControl: false, clipboard: true, fileTransfer: false });
  assert.deepEqual(Object.keys(request), ['sessionId', 'sessionToken', 'agentId', 'agentName', 'agentEmail',
    'organizationName', 'reason', 'expiresAt', 'requestedPermissions']);
  assert.ok(Date.parse(request.expiresAt) > Date.now());

  const { sessionId } = request;
  device.emit('session:consent_response', { clipboardApproved: true, decision: 'APPROVED', fileTransferApproved: false, sessionId });
  assert.equal((await page.inbox.event('session:consent_response')).decision, 'APPROVED');
  assert.deepEqual(await device.inbox.event('session:approved'), { sessionId, iceServers });
  assert.deepEqual(await page.inbox.event('session:approved'), { sessionId, iceServers });

  const offer = { sessionId, sdp: { type: 'offer', sdp: 'v=0 offer' } };
  device.emit('webrtc:offer', offer);
  assert.deepEqual(await page.inbox.event('webrtc:offer'), offer);
  const deviceCandidate = { sessionId, candidate: { candidate: 'candidate:1 1 udp 1 10.77.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' } };
  device.emit('webrtc:ice_candidate', deviceCandidate);
  assert.deepEqual(await page.inbox.event('webrtc:ice_candidate'), deviceCandidate);
  const answer = { sessionId, sdp: { type: 'answer', sdp: 'v=0 answer' } };
  page.send('webrtc:answer', answer);
  assert.deepEqual(await device.inbox.event('webrtc:answer'), answer);
  const pageCandidate = { sessionId, candidate: { candidate: 'candidate:2 1 udp 1 10.77.0.2 6000 typ host', sdpMid: '0', sdpMLineIndex: 0 } };
  page.send('webrtc:ice_candidate', pageCandidate);
  assert.deepEqual(await device.inbox.event('webrtc:ice_candidate'), pageCandidate);

  device.emit('session:terminate', { reason: 'Customer ended session', sessionId });
  assert.equal((await page.inbox.event('session:terminate')).reason, 'Customer ended session');

  const { session } = await command({ cmd: 'session', session: sessionId });
  assert.equal(session.state, 'ended');
  const consent = session.log.find((l) => l.event === 'session:consent_response');
  assert.deepEqual(Object.keys(consent.payload), ['clipboardApproved', 'decision', 'fileTransferApproved', 'sessionId']);
  assert.ok(session.approvedAt >= session.requestedAt);
  assert.deepEqual(session.log.map((l) => `${l.from} ${l.event}`), [
    'backend session:connection_request', 'device session:consent_response', 'backend session:approved',
    'device webrtc:offer', 'device webrtc:ice_candidate', 'page webrtc:answer', 'page webrtc:ice_candidate',
    'device session:terminate']);

  page.send('tech:end', { sessionId });
  assert.deepEqual(await device.inbox.event('session:terminated'), { sessionId });
  page.send('tech:end', { sessionId: 'nope' });
  assert.equal((await page.inbox.event('tech:error')).message, 'unknown session');
  page.close();
  device.close();
});

test('control commands: a request without a page, a denial, a held approval', async () => {
  const device = await connectDevice(base, 'relay-b');
  await command({ cmd: 'wait', what: 'devices_online', count: 1 });
  await assert.rejects(command({ cmd: 'session_request', device: 'KAV-9999' }), /not online/);

  const denied = await command({ cmd: 'session_request', device: device.kavId, sessionId: 'deny-1', sessionToken: 'tok' });
  assert.equal(denied.sessionId, 'deny-1');
  assert.equal((await device.inbox.event('session:connection_request')).sessionToken, 'tok');
  device.emit('session:consent_response', { clipboardApproved: false, decision: 'DENIED', fileTransferApproved: false, sessionId: 'deny-1' });
  await command({ cmd: 'wait', what: 'session_log', session: 'deny-1', event: 'session:consent_response' });
  assert.equal((await command({ cmd: 'session', session: 'deny-1' })).session.state, 'denied');
  assert.ok(!device.inbox.has('session:approved'));

  await command({ cmd: 'session_request', device: device.kavId, sessionId: 'held-1', autoApprove: false, enforceTurnRelay: true });
  await device.inbox.event('session:connection_request');
  device.emit('session:consent_response', { clipboardApproved: false, decision: 'APPROVED', fileTransferApproved: false, sessionId: 'held-1' });
  await command({ cmd: 'wait', what: 'session_log', session: 'held-1', event: 'session:consent_response' });
  assert.equal((await command({ cmd: 'session', session: 'held-1' })).session.state, 'consented');
  await command({ cmd: 'session_approve', session: 'held-1', iceServers: [] });
  assert.deepEqual(await device.inbox.event('session:approved'), { sessionId: 'held-1', iceServers: [], enforceTurnRelay: true });
  await command({ cmd: 'session_emit', session: 'held-1', event: 'webrtc:answer', payload: { sdp: 5 } });
  assert.deepEqual(await device.inbox.event('webrtc:answer'), { sdp: 5 });
  await command({ cmd: 'session_end', session: 'held-1' });
  assert.deepEqual(await device.inbox.event('session:terminated'), { sessionId: 'held-1' });
  device.close();
});
