#!/usr/bin/env node
// A small support backend for tests and local runs of the agent. It is a test peer, not a
// product: it keeps everything in memory and trusts whoever drives it.
//
//   node server.js [--host 127.0.0.1] [--port 47800] [--control]
//                  [--tls-cert FILE --tls-key FILE] [--ping-interval MS]
//
// It serves the device registration, the support chat requests and a Socket.IO endpoint,
// and checks the application signature on all of them with the signing key (the
// KAV_APP_SIGNING_KEY environment variable, else the file KAV_APP_SIGNING_KEY_FILE names
// (a build writes its key to build/<preset>/generated/app-signing-key), else the
// development key in dev-signing-key).
//
// With --control it reads one JSON command per line on standard input and answers each
// with one JSON line on standard output ({"id":…,"ok":true,…} or {"id":…,"error":"…"}); it
// ends when standard input closes, so a test that dies takes its backend with it. Port 0
// picks a free port; the first line on standard output is always {"listening":PORT}.
//
// Test-only paths beside the product's:
//   /raw/socket.io/   a plain WebSocket peer that the commands script frame by frame (a
//                     hostile one too: raw_flood sends one text many times, raw_pause stops
//                     reading)
//   /hang/socket.io/  accepts the connection and never answers the upgrade
//   /_test/echo       answers the request as it arrived (method, target, headers, body) and
//                     the signature check's verdict (null when it holds)
//   /_test/status/N   answers status N with the body "status N"
//   /_test/redirect   answers 302 to /_test/echo
//   /_test/hang       never answers
//
// A technician's side for hosted sessions: /technician serves a page (technician/) that
// talks to the backend over a plain WebSocket at /technician/socket, one JSON object
// {"event":…,"payload":…} per frame. The backend relays a session between that page (or a
// test's control commands) and a device: it sends session:connection_request with a random
// session token, takes session:consent_response, sends session:approved, and relays
// webrtc:offer, webrtc:answer and webrtc:ice_candidate both ways, session:terminate from the
// device and session:terminated from the technician.

'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const readline = require('readline');
// Its Node packages come from package-lock.json (npm ci in this folder; the build's configure
// step and scripts/install-deps run it). Without them a test says so in one line, not in a
// module-resolution stack.
function requirePackage(name) {
  try {
    return require(name);
  } catch (e) {
    if (e.code !== 'MODULE_NOT_FOUND') throw e;
    process.stderr.write(`dev-backend: the Node package ${name} is missing: run \`npm ci\` in ${__dirname} (or scripts/install-deps)\n`);
    process.exit(1);
  }
}
const { Server } = requirePackage('socket.io');
const { WebSocketServer } = requirePackage('ws');

function parseArgs(argv) {
  const args = { host: '127.0.0.1', port: 47800, control: false, pingInterval: 25000 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--host') args.host = next();
    else if (a === '--port') args.port = Number(next());
    else if (a === '--control') args.control = true;
    else if (a === '--tls-cert') args.tlsCert = next();
    else if (a === '--tls-key') args.tlsKey = next();
    else if (a === '--ping-interval') args.pingInterval = Number(next());
    else throw new Error(`unknown argument ${a}`);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));

function loadKey() {
  const fromEnv = process.env.KAV_APP_SIGNING_KEY;
  const keyFile = process.env.KAV_APP_SIGNING_KEY_FILE;
  const key = (fromEnv !== undefined && fromEnv !== '' ? fromEnv
    : keyFile !== undefined && keyFile !== '' ? fs.readFileSync(keyFile, 'utf8')
    : fs.readFileSync(path.join(__dirname, 'dev-signing-key'), 'utf8')).trim();
  if (!/^[0-9a-f]{64}$/.test(key)) throw new Error('the signing key must be 64 lower-case hex characters');
  return Buffer.from(key, 'ascii');
}
const signingKey = loadKey();

const sha256Hex = (data) => crypto.createHash('sha256').update(data).digest('hex');

// The canonical text: method (upper-cased), path, ts, nonce, body digest, one per line.
function verifySignature({ app, ts, nonce, sig }, method, signedPath, bodyDigest) {
  if (app !== 'voda') return 'bad app';
  if (typeof ts !== 'string' || !/^(0|[1-9][0-9]*)$/.test(ts)) return 'bad ts';
  if (typeof nonce !== 'string' || !/^[0-9a-f]{32}$/.test(nonce)) return 'bad nonce';
  if (typeof sig !== 'string' || !/^[0-9a-f]{64}$/.test(sig)) return 'bad sig';
  const canonical = [method.toUpperCase(), signedPath, ts, nonce, bodyDigest].join('\n');
  const expected = crypto.createHmac('sha256', signingKey).update(canonical, 'utf8').digest();
  if (!crypto.timingSafeEqual(expected, Buffer.from(sig, 'hex'))) return 'signature mismatch';
  return null;
}

function verifyRequest(req, body) {
  const h = req.headers;
  return verifySignature(
    { app: h['x-kav-app'], ts: h['x-kav-ts'], nonce: h['x-kav-nonce'], sig: h['x-kav-sig'] },
    req.method, req.url, sha256Hex(body));
}

// ---- state -------------------------------------------------------------------------------

const state = {
  registrations: [],   // {target, headers (raw pairs in order), body, verdict}
  registerMode: null,  // null: success; {status, body}, {hang: true}, {stall: status} or {delayMs} (then success)
  issued: 0,
  tokens: new Set(),
  received: [],        // {connection, event, payload, at (ms)}
  auths: [],           // {connection, ok, reason}
  connects: 0,
  sockets: new Map(),  // connection number -> socket.io socket
  support: [],         // chat messages
  supportMode: null,   // null: the chat; {status, body, type}, {hang: true} or {stall: status}
  supportRequests: [], // {method, target, headers, body, verdict}
  raw: { sockets: [], received: [], connects: 0 },
  hung: [],
  devices: new Map(),  // device token -> {deviceId, kavId, hostname, registration body}
  authed: new Map(),   // connection number -> device token, once device:auth held
  sessions: new Map(), // session id -> session (see newSession)
  pages: new Set(),    // technician page sockets
};

function rawHeaderPairs(req) {
  const pairs = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return pairs;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function answer(res, status, body, type = 'application/json') {
  const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

async function handleRegister(req, res, body) {
  const verdict = verifyRequest(req, body);
  state.registrations.push({ target: req.url, headers: rawHeaderPairs(req), body: body.toString('utf8'), verdict });
  changed();
  const mode = state.registerMode;
  if (mode && mode.hang) { state.hung.push(res); return; }
  if (mode && mode.stall !== undefined) {
    // The head and the start of the body at once, the rest never.
    res.writeHead(mode.stall, { 'content-type': 'text/html', 'content-length': 100 });
    res.write('<html>');
    state.hung.push(res);
    return;
  }
  if (mode && mode.delayMs !== undefined) await new Promise((r) => setTimeout(r, mode.delayMs));
  else if (mode) { answer(res, mode.status, mode.body, mode.type || 'text/plain'); return; }
  if (verdict) { answer(res, 401, { error: `invalid signature: ${verdict}` }); return; }
  let record;
  try { record = JSON.parse(body.toString('utf8')); } catch { answer(res, 400, { error: 'invalid JSON' }); return; }
  if (typeof record.hardwareFingerprint !== 'string') { answer(res, 400, { error: 'hardwareFingerprint missing' }); return; }
  state.issued += 1;
  const token = `dev-token-${state.issued}-${crypto.randomBytes(8).toString('hex')}`;
  state.tokens.add(token);
  const device = {
    deviceId: `device-${sha256Hex(record.hardwareFingerprint).slice(0, 12)}`,
    kavId: `KAV-${String(state.issued).padStart(4, '0')}`,
    hostname: typeof record.hostname === 'string' ? record.hostname : null,
    monitors: Array.isArray(record.monitors) ? record.monitors : [],
  };
  state.devices.set(token, device);
  answer(res, 200, { deviceId: device.deviceId, kavId: device.kavId, deviceToken: token });
}

async function handleSupport(req, res, body) {
  const verdict = verifyRequest(req, body);
  const token = req.headers['x-device-token'];
  state.supportRequests.push({ method: req.method, target: req.url, headers: rawHeaderPairs(req), body: body.toString('utf8'), verdict });
  changed();
  const mode = state.supportMode;
  if (mode && mode.hang) { state.hung.push(res); return; }
  if (mode && mode.stall !== undefined) {
    // The head and the start of the body at once, the rest never.
    res.writeHead(mode.stall, { 'content-type': 'application/json', 'content-length': 100 });
    res.write('{"messages":');
    state.hung.push(res);
    return;
  }
  if (mode) { answer(res, mode.status, mode.body, mode.type || 'text/plain'); return; }
  if (verdict) { answer(res, 401, { error: `invalid signature: ${verdict}` }); return; }
  if (!state.tokens.has(token)) { answer(res, 401, { error: 'unknown device token' }); return; }
  if (req.method === 'GET') { answer(res, 200, { messages: state.support }); return; }
  let message;
  try { message = JSON.parse(body.toString('utf8')); } catch { answer(res, 400, { error: 'invalid JSON' }); return; }
  if (typeof message.body !== 'string' || message.body === '') { answer(res, 400, { error: 'body missing' }); return; }
  const entry = { id: String(state.support.length + 1), from: 'device', body: message.body, at: new Date().toISOString() };
  if (typeof message.contact === 'string') entry.contact = message.contact;
  state.support.push(entry);
  answer(res, 201, { message: entry });
}

async function handleHttp(req, res) {
  const body = await readBody(req);
  const url = req.url;
  // Routing ignores repeated leading slashes ("//api/…" from a base URL that ends in "/");
  // the signature is still checked over the target exactly as it came.
  // A base URL with the /raw test prefix reaches the same routes.
  const pathOnly = url.split('?')[0].replace(/^\/+/, '/').replace(/^\/raw\//, '/');
  if (req.method === 'POST' && pathOnly === '/api/devices/register') return handleRegister(req, res, body);
  if ((req.method === 'GET' || req.method === 'POST') && pathOnly === '/api/client/support') return handleSupport(req, res, body);
  if (pathOnly.startsWith('/_test/echo')) {
    return answer(res, 200, { method: req.method, target: url, headers: rawHeaderPairs(req), body: body.toString('utf8'), verdict: verifyRequest(req, body) });
  }
  const status = /^\/_test\/status\/([0-9]{3})$/.exec(pathOnly);
  if (status) return answer(res, Number(status[1]), `status ${status[1]}`, 'text/plain');
  if (pathOnly === '/_test/redirect') { res.writeHead(302, { location: '/_test/echo', 'content-length': 0 }); return res.end(); }
  if (pathOnly === '/_test/hang') { state.hung.push(res); return; }
  if (pathOnly.startsWith('/socket.io/')) return; // socket.io's own handler answers
  if (req.method === 'GET' && (pathOnly === '/technician' || pathOnly.startsWith('/technician/'))) {
    return serveTechnicianFile(res, pathOnly);
  }
  answer(res, 404, { error: 'not found' });
}

const technicianDir = path.join(__dirname, 'technician');
const fileTypes = { '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript', '.js': 'text/javascript', '.css': 'text/css' };

function serveTechnicianFile(res, pathOnly) {
  if (pathOnly === '/technician') { res.writeHead(302, { location: '/technician/', 'content-length': 0 }); return res.end(); }
  const name = pathOnly === '/technician/' ? 'index.html' : pathOnly.slice('/technician/'.length);
  if (!/^[a-z0-9_-]+\.(html|mjs|js|css)$/.test(name)) return answer(res, 404, { error: 'not found' });
  let body;
  try { body = fs.readFileSync(path.join(technicianDir, name)); } catch { return answer(res, 404, { error: 'not found' }); }
  return answer(res, 200, body, fileTypes[path.extname(name)]);
}

const server = args.tlsCert
  ? https.createServer({ cert: fs.readFileSync(args.tlsCert), key: fs.readFileSync(args.tlsKey) })
  : http.createServer();
server.on('request', (req, res) => {
  if (req.url.startsWith('/socket.io/')) return; // socket.io's own handler answers
  handleHttp(req, res).catch((e) => answer(res, 500, { error: String(e) }));
});

// ---- Socket.IO ----------------------------------------------------------------------------

const io = new Server(server, {
  transports: ['websocket'],
  pingInterval: args.pingInterval,
  pingTimeout: 20000,
  destroyUpgrade: false, // the test paths below answer their own upgrades
  serveClient: false,
});

io.on('connection', (socket) => {
  state.connects += 1;
  const connection = state.connects;
  state.sockets.set(connection, socket);
  changed();
  socket.onAny((event, ...rest) => {
    const payload = rest.length > 0 ? rest[0] : null;
    state.received.push({ connection, event, payload, at: Date.now() });
    if (event === 'device:auth') {
      const p = payload || {};
      const reason = typeof p.deviceToken !== 'string' || typeof p.sig !== 'object' || p.sig === null
        ? 'malformed'
        : verifySignature(p.sig, 'SOCKET', 'device:auth', sha256Hex(Buffer.from(p.deviceToken, 'utf8')));
      state.auths.push({ connection, ok: reason === null, reason });
      if (reason === null) state.authed.set(connection, p.deviceToken);
      pagesChanged();
      if (!args.control) log(reason === null ? `device authenticated on connection ${connection}` : `device:auth refused: ${reason}`);
    } else if (event === 'device:heartbeat' && !args.control) {
      log(`heartbeat on connection ${connection}`);
    } else if (relayedFromDevice.has(event)) {
      fromDevice(connection, event, payload);
    }
    changed();
  });
  socket.on('disconnect', () => { state.sockets.delete(connection); state.authed.delete(connection); changed(); pagesChanged(); });
});

// ---- test-only WebSocket paths ------------------------------------------------------------

const rawServer = new WebSocketServer({ noServer: true, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  if (req.url.startsWith('/raw/socket.io/')) {
    rawServer.handleUpgrade(req, socket, head, (ws) => {
      state.raw.connects += 1;
      state.raw.sockets.push(ws);
      state.raw.upgrade = { target: req.url, headers: rawHeaderPairs(req) };
      ws.on('message', (data, isBinary) => {
        state.raw.received.push(isBinary ? { binary: data.toString('hex') } : { text: data.toString('utf8') });
        changed();
      });
      ws.on('error', () => {});
      changed();
    });
  } else if (req.url.split('?')[0] === '/technician/socket') {
    pageServer.handleUpgrade(req, socket, head, (ws) => {
      state.pages.add(ws);
      ws.on('message', (data) => fromPage(ws, data.toString('utf8')));
      ws.on('close', () => {
        state.pages.delete(ws);
        for (const s of state.sessions.values()) if (s.page === ws) s.page = null;
      });
      ws.on('error', () => {});
    });
  } else if (req.url.startsWith('/hang/socket.io/')) {
    state.hung.push(socket);
    socket.on('error', () => {});
  }
});

function lastRaw() {
  const ws = state.raw.sockets[state.raw.sockets.length - 1];
  if (!ws) throw new Error('no raw connection');
  return ws;
}

// ---- hosted sessions ----------------------------------------------------------------------

const relayedFromDevice = new Set(['session:consent_response', 'webrtc:offer', 'webrtc:ice_candidate', 'session:terminate']);
const relayedFromPage = new Set(['webrtc:answer', 'webrtc:ice_candidate']);

// Every device that registered or authenticated, with the connection it is online on.
function devicesList() {
  const tokens = new Set([...state.devices.keys(), ...state.authed.values()]);
  return [...tokens].map((token) => {
    const device = state.devices.get(token) || { deviceId: null, kavId: null, hostname: null, monitors: [] };
    const connection = [...state.authed.entries()].reverse().find(([c, t]) => t === token && state.sockets.has(c));
    return { ...device, online: connection !== undefined, connection: connection ? connection[0] : null };
  });
}

// A device by kavId, deviceId or connection number; without one, the device online last.
function findDevice(which) {
  const online = devicesList().filter((d) => d.online);
  if (which === undefined || which === null || which === '') {
    if (online.length === 0) throw new Error('no device is online');
    return online.reduce((a, b) => (b.connection > a.connection ? b : a));
  }
  const device = online.find((d) => d.kavId === which || d.deviceId === which || String(d.connection) === String(which));
  if (!device) throw new Error(`device ${which} is not online`);
  return device;
}

function newSession(opts, page) {
  const device = findDevice(opts.device);
  const permissions = opts.permissions || {};
  const sessionId = opts.sessionId ?? crypto.randomUUID();
  if (state.sessions.has(sessionId)) throw new Error(`session ${sessionId} exists`);
  const request = {
    sessionId,
    sessionToken: opts.sessionToken ?? `st_${crypto.randomBytes(24).toString('base64url')}`,
    agentId: opts.agentId ?? 'tech-1',
    agentName: opts.agentName ?? 'Local Technician',
    agentEmail: opts.agentEmail ?? 'technician@localhost',
    organizationName: opts.organizationName ?? 'Local Support',
    reason: opts.reason ?? 'Trying a session locally',
    expiresAt: opts.expiresAt ?? new Date(Date.now() + 10 * 60 * 1000).toISOString(),
    requestedPermissions: {
      remoteControl: permissions.remoteControl ?? true,
      clipboard: permissions.clipboard ?? true,
      fileTransfer: permissions.fileTransfer ?? true,
    },
  };
  const session = {
    sessionId,
    sessionToken: request.sessionToken,
    connection: device.connection,
    kavId: device.kavId,
    request,
    page,
    // Absent keys stay absent in session:approved, so the device's defaults apply.
    iceServers: opts.iceServers,
    enforceTurnRelay: opts.enforceTurnRelay,
    autoApprove: opts.autoApprove ?? true,
    state: 'requested',
    log: [],
    requestedAt: Date.now(),
    approvedAt: null,
  };
  state.sessions.set(sessionId, session);
  toDevice(session, 'session:connection_request', request);
  return session;
}

function record(session, from, event, payload) {
  session.log.push({ from, event, payload, at: Date.now() });
  changed();
}

function toDevice(session, event, payload) {
  const socket = state.sockets.get(session.connection);
  if (!socket) throw new Error(`the device of session ${session.sessionId} is offline`);
  socket.emit(event, payload);
  record(session, 'backend', event, payload);
}

function toPage(session, event, payload) {
  if (session.page && session.page.readyState === 1) session.page.send(JSON.stringify({ event, payload }));
}

function sessionSummary(s) {
  const { page, ...rest } = s;
  return { ...rest, page: page !== null && page !== undefined };
}

function approveSession(session, opts = {}) {
  const payload = { sessionId: session.sessionId };
  const iceServers = opts.iceServers !== undefined ? opts.iceServers : session.iceServers;
  const relay = opts.enforceTurnRelay !== undefined ? opts.enforceTurnRelay : session.enforceTurnRelay;
  if (iceServers !== undefined) payload.iceServers = iceServers;
  if (relay !== undefined) payload.enforceTurnRelay = relay;
  session.approvedAt = Date.now();
  session.state = 'approved';
  toDevice(session, 'session:approved', payload);
  toPage(session, 'session:approved', payload);
}

function endSession(session) {
  const payload = { sessionId: session.sessionId };
  session.state = 'ended';
  toDevice(session, 'session:terminated', payload);
  toPage(session, 'session:terminated', payload);
}

function fromDevice(connection, event, payload) {
  const id = payload && typeof payload === 'object' ? payload.sessionId : undefined;
  let session = typeof id === 'string' ? state.sessions.get(id) : undefined;
  if (!session) session = [...state.sessions.values()].reverse().find((s) => s.connection === connection);
  if (!session) return;
  record(session, 'device', event, payload);
  toPage(session, event, payload);
  if (event === 'session:consent_response') {
    if (payload && payload.decision === 'APPROVED') {
      session.state = 'consented';
      if (session.autoApprove) approveSession(session);
    } else {
      session.state = 'denied';
    }
  } else if (event === 'session:terminate') {
    session.state = 'ended';
  }
}

function pagesChanged() {
  const text = JSON.stringify({ event: 'tech:devices', payload: { devices: devicesList() } });
  for (const page of state.pages) if (page.readyState === 1) page.send(text);
}

function fromPage(page, text) {
  let message;
  try { message = JSON.parse(text); } catch { return; }
  const { event, payload } = message || {};
  const reply = (e, p) => page.send(JSON.stringify({ event: e, payload: p }));
  try {
    if (event === 'tech:devices') {
      reply('tech:devices', { devices: devicesList() });
    } else if (event === 'tech:request') {
      const session = newSession(payload || {}, page);
      reply('tech:requested', { sessionId: session.sessionId, sessionToken: session.sessionToken, kavId: session.kavId, request: session.request });
    } else if (event === 'tech:end') {
      const session = state.sessions.get(payload && payload.sessionId);
      if (!session) throw new Error('unknown session');
      endSession(session);
    } else if (relayedFromPage.has(event)) {
      const session = state.sessions.get(payload && payload.sessionId);
      if (!session) throw new Error('unknown session');
      record(session, 'page', event, payload);
      state.sockets.get(session.connection)?.emit(event, payload);
    } else {
      throw new Error(`unknown event ${event}`);
    }
  } catch (e) {
    reply('tech:error', { event, message: e.message });
  }
}

const pageServer = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1 << 20 });

// ---- control ------------------------------------------------------------------------------

function log(text) { if (!args.control) process.stdout.write(`dev-backend: ${text}\n`); }

const waits = [];
function count(what, event, sessionId) {
  switch (what) {
    case 'session_log': return [...state.sessions.values()]
      .filter((s) => sessionId === undefined || s.sessionId === sessionId)
      .reduce((n, s) => n + s.log.filter((l) => event === undefined || l.event === event).length, 0);
    case 'sessions': return state.sessions.size;
    case 'devices_online': return devicesList().filter((d) => d.online).length;
    case 'registrations': return state.registrations.length;
    case 'received': return state.received.filter((r) => event === undefined || r.event === event).length;
    case 'connects': return state.connects;
    case 'connections': return state.sockets.size;
    case 'raw_connects': return state.raw.connects;
    case 'raw_received': return state.raw.received.length;
    case 'support': return state.supportRequests.length;
    default: throw new Error(`unknown count ${what}`);
  }
}
function changed() {
  for (let i = waits.length - 1; i >= 0; i--) {
    const w = waits[i];
    if (count(w.what, w.event, w.session) >= w.count) { waits.splice(i, 1); w.done(); }
  }
}

function snapshot() {
  return {
    registrations: state.registrations,
    received: state.received,
    auths: state.auths,
    connects: state.connects,
    connections: [...state.sockets.keys()],
    supportRequests: state.supportRequests,
    raw: { connects: state.raw.connects, open: state.raw.sockets.filter((ws) => ws.readyState !== ws.CLOSED).length, received: state.raw.received, upgrade: state.raw.upgrade || null },
  };
}

function getSession(id) {
  const session = id === undefined ? [...state.sessions.values()].pop() : state.sessions.get(id);
  if (!session) throw new Error(`unknown session ${id}`);
  return session;
}

function run(cmd) {
  try { return runCommand(cmd); } catch (e) { return Promise.reject(e); }
}

function runCommand(cmd) {
  switch (cmd.cmd) {
    case 'state': return Promise.resolve(snapshot());
    case 'wait':
      return new Promise((resolve) => {
        const w = { what: cmd.what, event: cmd.event, session: cmd.session, count: cmd.count ?? 1, done: () => resolve({ count: count(cmd.what, cmd.event, cmd.session) }) };
        if (count(w.what, w.event, w.session) >= w.count) w.done(); else waits.push(w);
      });
    case 'register':
      state.registerMode = cmd.hang ? { hang: true } : cmd.stall !== undefined ? { stall: cmd.stall }
        : cmd.delayMs !== undefined ? { delayMs: cmd.delayMs } : cmd.status !== undefined ? { status: cmd.status, body: cmd.bodyBase64 !== undefined ? Buffer.from(cmd.bodyBase64, 'base64') : cmd.body ?? '', type: cmd.type } : null;
      return Promise.resolve({});
    case 'emit': {
      for (const socket of state.sockets.values()) {
        if ('payload' in cmd) socket.emit(cmd.event, cmd.payload); else socket.emit(cmd.event);
      }
      return Promise.resolve({ sockets: state.sockets.size });
    }
    case 'drop': {
      // The transport's close frame, then the end of the stream.
      for (const socket of state.sockets.values()) socket.conn.close();
      return Promise.resolve({});
    }
    case 'raw_send': {
      const ws = lastRaw();
      if (cmd.hex !== undefined) ws.send(Buffer.from(cmd.hex, 'hex'), { binary: !!cmd.binary });
      // "padding" repeated "paddingCount" times, then "tail": a long text without a long command.
      else if (cmd.padding !== undefined) ws.send(cmd.text + cmd.padding.repeat(cmd.paddingCount) + (cmd.tail ?? ''), { binary: false });
      else ws.send(cmd.text, { binary: false });
      return Promise.resolve({});
    }
    case 'raw_flood': {
      // `count` copies of one text message, as fast as the connection takes them (Node's
      // own buffer kept under 1 MiB); answers once all are handed over or the connection
      // ends, or at once with "wait": false (for a reader that holds off until it is driven).
      const ws = lastRaw();
      const flooded = new Promise((resolve) => {
        let sent = 0;
        const done = () => resolve({ sent });
        ws.once('close', done);
        const more = () => {
          while (sent < cmd.count) {
            if (ws.readyState !== ws.OPEN) return done();
            ws.send(cmd.text, { binary: false });
            sent += 1;
            if (ws.bufferedAmount > 1 << 20) { ws._socket.once('drain', more); return undefined; }
          }
          ws.off('close', done);
          return done();
        };
        more();
      });
      return cmd.wait === false ? Promise.resolve({}) : flooded;
    }
    case 'raw_pause': lastRaw()._socket.pause(); return Promise.resolve({});  // reads nothing
    case 'raw_resume': lastRaw()._socket.resume(); return Promise.resolve({});
    case 'raw_ping': lastRaw().ping(); return Promise.resolve({});
    case 'raw_close': lastRaw().close(1000); return Promise.resolve({});
    case 'raw_close_frame_only': {
      // A close frame while the stream stays open: written by hand, since ws would end it.
      lastRaw()._socket.write(Buffer.from([0x88, 0x02, 0x03, 0xe8]));
      return Promise.resolve({});
    }
    case 'raw_end': lastRaw()._socket.end(); return Promise.resolve({});
    case 'raw_terminate': lastRaw().terminate(); return Promise.resolve({});
    case 'support_post': state.support.push({ id: String(state.support.length + 1), from: 'agent', body: cmd.body, at: new Date().toISOString() }); return Promise.resolve({});
    case 'support':
      state.supportMode = cmd.hang ? { hang: true } : cmd.stall !== undefined ? { stall: cmd.stall }
        : cmd.status !== undefined ? { status: cmd.status, body: cmd.bodyBase64 !== undefined ? Buffer.from(cmd.bodyBase64, 'base64') : cmd.body ?? '', type: cmd.type } : null;
      return Promise.resolve({});
    case 'issue_token': {
      // A token as registration would issue it, for tests that start out registered.
      const token = cmd.token ?? `dev-token-${++state.issued}`;
      state.tokens.add(token);
      return Promise.resolve({ token });
    }
    case 'devices': return Promise.resolve({ devices: devicesList() });
    case 'session_request': {
      // As a technician's page would ask, without one: the device's answers are only recorded.
      const session = newSession(cmd, null);
      return Promise.resolve({ sessionId: session.sessionId, sessionToken: session.sessionToken, request: session.request });
    }
    case 'session_approve': approveSession(getSession(cmd.session), cmd); return Promise.resolve({});
    case 'session_end': endSession(getSession(cmd.session)); return Promise.resolve({});
    case 'session_emit': toDevice(getSession(cmd.session), cmd.event, cmd.payload); return Promise.resolve({});
    case 'session': return Promise.resolve({ session: sessionSummary(getSession(cmd.session)) });
    case 'sessions': return Promise.resolve({ sessions: [...state.sessions.values()].map(sessionSummary) });
    default: return Promise.reject(new Error(`unknown command ${cmd.cmd}`));
  }
}

if (args.control) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let cmd;
    try { cmd = JSON.parse(line); } catch { process.stdout.write(`${JSON.stringify({ error: 'invalid JSON' })}\n`); return; }
    run(cmd).then(
      (result) => process.stdout.write(`${JSON.stringify({ id: cmd.id, ok: true, ...result })}\n`),
      (e) => process.stdout.write(`${JSON.stringify({ id: cmd.id, error: e.message })}\n`));
  });
  rl.on('close', () => process.exit(0));
}

server.listen(args.port, args.host, () => {
  process.stdout.write(`${JSON.stringify({ listening: server.address().port })}\n`);
  const base = `${args.tlsCert ? 'https' : 'http'}://${args.host}:${server.address().port}`;
  log(`listening on ${base}`);
  log(`technician's page: ${base}/technician/`);
});
