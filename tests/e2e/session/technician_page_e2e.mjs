// The technician's page in headless Chromium against an agent played by a second tab of the
// same browser: a Socket.IO device of its own that approves, offers video and the four
// channels, seals with the host-to-viewer keys and answers pings. It checks the page
// without the product: the offer answered, the channels opened, sealing both ways, the
// display list and the ping round trip shown, both ends of a session. Runs in a namespace
// of its own (root and Chromium needed, else it exits 77 as a skip).
//
//   node technician_page_e2e.mjs --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key --out build

import crypto from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Chromium, findChromium } from '../lib/chromium.mjs';
import { ADDRESS_A, onPath, runInsideNamespaces, skip } from '../lib/netns.mjs';
import { Checks, DevBackend, Processes, until } from '../lib/window_rig.mjs';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const required of ['backend', 'key-file', 'out']) if (!args[required]) throw new Error(`missing --${required}`);

// The agent's side, run in the second tab. Texts of the page are shown, never parsed as HTML.
const FAKE_AGENT = String.raw`(async (auth) => {
  const { sessionCrypto, keysFromRaw, seal, open } = await import('/technician/sealing.mjs');
  const LABELS = ['kav-input', 'kav-control', 'kav-clipboard', 'kav-file'];
  const agent = { events: [], received: [], state: 'new', channels: {} };
  window.fakeAgent = agent;
  const ws = new WebSocket('ws://' + location.host + '/socket.io/?EIO=4&transport=websocket');
  const emit = (event, payload) => ws.send('42' + JSON.stringify([event, payload]));
  let pc = null;
  let keys = null;
  let request = null;
  let answered = false;
  const early = [];
  const sendSealed = async (channel, text) => channel.send(await seal(keys, channel.label, text));
  const monitors = [{ index: 0, id: 'm0', name: 'Display 1', width: 1920, height: 1080, x: 0, y: 0, dpiScale: 1, isPrimary: true },
    { index: 1, id: 'm1', name: 'Display 2', width: 1280, height: 1024, x: 1920, y: 0, dpiScale: 1.25, isPrimary: false }];
  async function start(approved) {
    const derived = await sessionCrypto(request.sessionId, request.sessionToken);
    keys = await keysFromRaw(derived.rawReceive, derived.rawSend);
    pc = new RTCPeerConnection({ iceServers: [] });
    pc.onconnectionstatechange = () => { agent.state = pc.connectionState; };
    pc.onicecandidate = (e) => { if (e.candidate) emit('webrtc:ice_candidate', { sessionId: request.sessionId, candidate: e.candidate.toJSON() }); };
    const canvas = document.createElement('canvas');
    canvas.width = 320; canvas.height = 240;
    const g = canvas.getContext('2d');
    setInterval(() => { g.fillStyle = '#' + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, '0'); g.fillRect(0, 0, 320, 240); }, 50);
    const stream = canvas.captureStream(20);
    pc.addTrack(stream.getVideoTracks()[0], stream);
    for (const label of LABELS) {
      const channel = pc.createDataChannel(label);
      agent.channels[label] = channel;
      let chain = Promise.resolve();
      channel.onmessage = (e) => {
        chain = chain.then(async () => {
          const opened = await open(keys, label, typeof e.data === 'string' ? e.data : '');
          agent.received.push({ label, ...opened, sequence: opened.sequence ? Number(opened.sequence) : null });
          if (label === 'kav-control' && opened.plaintext) {
            const m = JSON.parse(opened.plaintext);
            if (m.type === 'ping') {
              await sendSealed(channel, JSON.stringify({ type: 'pong', timestamp: m.timestamp,
                agentStats: { fps: 30, bitrateKbps: 1480, width: 2560, height: 1440, codec: 'H264', encoderName: 'OpenH264' } }));
            }
          }
        });
      };
      if (label === 'kav-control') {
        channel.onopen = () => sendSealed(channel, JSON.stringify({ type: 'monitors_list', monitors, activeMonitorIndex: 0, isElevated: false }));
      }
    }
    const offer = await pc.createOffer();
    emit('webrtc:offer', { sessionId: request.sessionId, sdp: { type: 'offer', sdp: offer.sdp } });
    await pc.setLocalDescription(offer);
  }
  ws.onmessage = async (e) => {
    const text = e.data;
    if (text.startsWith('0')) ws.send('40');
    else if (text.startsWith('40')) emit('device:auth', auth);
    else if (text === '2') ws.send('3');
    else if (text.startsWith('42')) {
      const [event, payload] = JSON.parse(text.slice(2));
      agent.events.push({ event, payload });
      if (event === 'session:connection_request') {
        request = payload;
        emit('session:consent_response', { clipboardApproved: true, decision: 'APPROVED', fileTransferApproved: false, sessionId: payload.sessionId });
      } else if (event === 'session:approved') {
        await start(payload);
      } else if (event === 'webrtc:answer') {
        await pc.setRemoteDescription(payload.sdp);
        answered = true;
        for (const c of early.splice(0)) await pc.addIceCandidate(c);
      } else if (event === 'webrtc:ice_candidate') {
        if (answered) await pc.addIceCandidate(payload.candidate); else early.push(payload.candidate);
      } else if (event === 'session:terminated') {
        pc.close();
        agent.state = 'closed';
      }
    }
  };
  agent.terminate = (reason) => { emit('session:terminate', { reason, sessionId: request.sessionId }); pc.close(); };
  await new Promise((resolve) => { ws.onopen = resolve; });
  return true;
})`;

function deviceAuth(token) {
  // The key the backend checks with: the build's.
  const key = Buffer.from(readFileSync(args['key-file'], 'utf8').trim(), 'ascii');
  const ts = String(Date.now());
  const nonce = crypto.randomBytes(16).toString('hex');
  const digest = crypto.createHash('sha256').update(token).digest('hex');
  const sig = crypto.createHmac('sha256', key).update(['SOCKET', 'device:auth', ts, nonce, digest].join('\n')).digest('hex');
  return { deviceToken: token, sig: { app: 'voda', ts, nonce, sig } };
}

async function inner() {
  const processes = new Processes();
  const checks = new Checks();
  const check = checks.check.bind(checks);
  const profile = mkdtempSync(join(tmpdir(), 'kav-page-e2e-chromium-'));
  processes.cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  let page;
  let agentTab;
  try {
    const backend = new DevBackend(processes, args.backend, { host: ADDRESS_A, keyFile: args['key-file'] });
    const url = await backend.url();
    const browser = new Chromium(processes, args.chromium, profile, { secureOrigins: [url] });
    agentTab = await browser.open(`${url}/technician/style.css`);
    await until('the agent tab', () => agentTab.evaluate('document.readyState === "complete"'));
    const { token } = await backend.command({ cmd: 'issue_token' });
    await agentTab.evaluate(`${FAKE_AGENT}(${JSON.stringify(deviceAuth(token))})`);
    await backend.command({ cmd: 'wait', what: 'devices_online' });

    page = await browser.open(`${url}/technician/`);
    const tech = (e) => page.evaluate(e);
    await until('the page', () => tech('window.kavTech && window.kavTech.ready.then(() => true)'));
    await until('the device in the list', () => tech("document.querySelector('#device').options[0].value !== ''"));
    await tech("document.querySelector('#right-file-transfer').click()");
    await tech("document.querySelector('#request').click()");
    await until('Connected', () => tech("kavTech.state() && kavTech.state().connectionState === 'connected'"), 20000);
    const state = await tech('kavTech.state()');
    check(state.request.requestedPermissions.fileTransfer === false && state.request.requestedPermissions.clipboard === true,
      'the rights ticked on the page are asked for', JSON.stringify(state.request.requestedPermissions));
    check(state.consent && state.consent.decision === 'APPROVED', 'the consent answer reached the page');
    await until('the four channels', () => tech("Object.values(kavTech.state().channels).filter((c) => c.state === 'open').length === 4"));
    await until('the display list', () => tech("document.querySelectorAll('#displays li').length === 2"));
    check((await tech("document.querySelector('#displays').textContent")).includes('Display 2 1280×1024'), 'the displays are shown');
    const list = (await tech("kavTech.messages('kav-control')")).find((m) => m.type === 'monitors_list');
    check(list && list.preview.startsWith('R1.') && list.error === null, 'monitors_list opened on the page');

    const { rttMs, pong } = await tech('kavTech.ping()');
    check(pong.agentStats.encoderName === 'OpenH264' && rttMs >= 0, 'ping answered with agentStats', JSON.stringify(pong));
    await until('the round trip shown', () => tech("/\\d+ ms/.test(document.querySelector('#ping-result').textContent)"));

    // Sealing from the page, good and bad, as the agent's side opens it.
    await tech(`(async () => {
      await kavTech.send('kav-input', '{"type":"mouse_move","x":0.5,"y":0.5}');
      await kavTech.send('kav-input', '{"type":"mouse_move","x":0.6,"y":0.5}');
      const once = await kavTech.seal('kav-file', 'twice');
      await kavTech.sendRaw('kav-file', once);
      await kavTech.sendRaw('kav-file', once);
      await kavTech.sendSealedAs('kav-clipboard', 'kav-file', 'wrong label');
      await kavTech.sendRaw('kav-clipboard', 'plain');
    })()`);
    const received = await until('the agent side opened them', async () => {
      const r = await agentTab.evaluate('fakeAgent.received');
      return r.filter((m) => m.label !== 'kav-control').length >= 6 ? r : null;
    });
    const on = (label) => received.filter((m) => m.label === label).map((m) => m.error ?? `${m.sequence}:${m.plaintext}`);
    check(JSON.stringify(on('kav-input')) === JSON.stringify(['1:{"type":"mouse_move","x":0.5,"y":0.5}', '2:{"type":"mouse_move","x":0.6,"y":0.5}']),
      'sealed sends open in order with sequence numbers 1 and 2', JSON.stringify(on('kav-input')));
    check(JSON.stringify(on('kav-file')) === JSON.stringify(['1:twice', 'Replayed']), 'a replayed text is refused',
      JSON.stringify(on('kav-file')));
    check(JSON.stringify(on('kav-clipboard')) === JSON.stringify(['BadTag', 'NotEncrypted']), 'wrong label and plain text are refused',
      JSON.stringify(on('kav-clipboard')));
    const big = await tech("kavTech.sendRawOfLength('kav-input', 16 * 1024 * 1024)");
    // The browser refuses what is larger than the agent's announced message size; the page
    // answers that instead of throwing.
    check(big.ok === false && /max-message-size/.test(big.error), 'a 16 MiB send is refused by the browser, and said so', JSON.stringify(big));

    await until('video', () => tech("document.querySelector('#video').videoWidth === 320"), 15000);
    await page.call('Emulation.setDeviceMetricsOverride', { width: 1280, height: 860, deviceScaleFactor: 1, mobile: false });
    writeFileSync(join(args.out, 'technician-page.png'), await page.screenshot());

    // The device's end, then a second session and the technician's end.
    await agentTab.evaluate("fakeAgent.terminate('Customer ended session')");
    await until('the end shown', () => tech("kavTech.state().ended && kavTech.state().ended.reason === 'Customer ended session'"));
    check((await tech("document.querySelector('#ended').textContent")).includes('Customer ended session'), 'the device\'s end is shown');
    const second = await tech('kavTech.request({ iceServers: [] })');
    await until('the second session', () => tech("kavTech.state().connectionState === 'connected'"), 20000);
    check(second.sessionId !== state.sessionId, 'a second session has its own id');
    await tech('(async () => { await kavTech.ping(); kavTech.end(); })()');
    const ended = await until('session:terminated at the agent', () => agentTab.evaluate(
      "fakeAgent.events.some((e) => e.event === 'session:terminated' && e.payload.sessionId === " + JSON.stringify(second.sessionId) + ')'));
    check(ended, "the technician's end reaches the device as session:terminated");
  } catch (e) {
    checks.failures += 1;
    console.log(`FAIL ${e.stack || e}`);
  } finally {
    if (checks.failures > 0) {
      processes.dumpOutputs();
      if (page) {
        console.log(`--- page console:\n${page.console.join('\n')}`);
        console.log(`--- page state: ${JSON.stringify(await page.evaluate('kavTech.state()').catch((e) => e.message))}`);
      }
      if (agentTab) {
        console.log(`--- agent tab console:\n${agentTab.console.join('\n')}`);
        console.log(`--- agent tab: ${JSON.stringify(await agentTab.evaluate('({ state: fakeAgent.state, events: fakeAgent.events.map((e) => e.event) })').catch((e) => e.message))}`);
      }
    }
    processes.stopAll();
  }
  console.log(checks.failures === 0 ? 'all checks passed' : `${checks.failures} check(s) failed`);
  process.exit(checks.failures === 0 ? 0 : 1);
}

if (args.inner) {
  await inner();
} else {
  if (process.getuid() !== 0) skip("the technician page's test needs root for its network namespace");
  const chromium = findChromium();
  if (!chromium) skip("the technician page's test needs Chromium (Debian package chromium)");
  if (!onPath('ip')) skip("the technician page's test needs ip");
  process.argv.push('--chromium', chromium);
  await runInsideNamespaces(fileURLToPath(import.meta.url), 'kavpage-', 'single');
}
