// Agent to agent: one kav-connect hosts a session through the local development backend, a
// second kav-connect's page views it through the viewer commands. The test carries the
// signaling between the backend (the host's side) and the viewing page. The two agents run
// in two network namespaces of our own, each under its own Xvfb and WebKitWebDriver.
//
//   node agent_to_agent_e2e.mjs --binary build/kav-connect --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key --out build
//
// Checks: the host's picture decodes in the viewing page; the host's sealed display list on
// kav-control opens there with the session's keys; a sealed ping from the viewing page is
// answered by a sealed pong. It needs root (namespaces) and exits 77 (a skip) without it.

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { ADDRESS_A, ADDRESS_B, onPath, runInsideNamespaces, skip } from '../lib/netns.mjs';
import { Checks, DevBackend, Processes, WebDriver, freePort, until } from '../lib/window_rig.mjs';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
for (const required of ['binary', 'backend', 'key-file', 'out']) {
  if (!args[required]) throw new Error(`missing --${required}`);
}

async function outer() {
  if (process.getuid() !== 0) skip('the agent-to-agent test needs root for its network namespaces');
  for (const tool of ['ip', 'Xvfb', 'WebKitWebDriver']) {
    if (!onPath(tool)) skip(`the agent-to-agent test needs ${tool}`);
  }
  await runInsideNamespaces(fileURLToPath(import.meta.url), 'kava2a-', 'pair');
}

const processes = new Processes();
const checks = new Checks();
const check = checks.check.bind(checks);
const homes = [];

// Runs an async function body in a window; `args` are its arguments.
async function run(wd, body, ...values) {
  const answer = await wd.executeAsync(`const done = arguments[arguments.length - 1];
    (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
      .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e) }));`, ...values);
  if (answer.error) throw new Error(answer.error);
  return answer.ok;
}

async function startAgent(name, { netns, host, backendUrl }) {
  const home = mkdtempSync(join(tmpdir(), `kav-a2a-${name}-`));
  homes.push(home);
  const display = await processes.startXvfb();
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display, HOME: home, NO_COLOR: '1' };
  if (backendUrl) env.KAV_BACKEND_URL = backendUrl;
  delete env.WEBKIT_INSPECTOR_SERVER;
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_STATE_HOME;
  const argv = [`--port=${port}`, `--host=${host}`];
  if (netns) processes.start('ip', ['netns', 'exec', netns, 'WebKitWebDriver', ...argv], env);
  else processes.start('WebKitWebDriver', argv, env);
  const wd = new WebDriver(port);
  wd.base = `http://${host}:${port}`;
  await until(`the ${name}'s WebKitWebDriver`, () => wd.request('GET', '/status'));
  await wd.newSession(args.binary);
  return wd;
}

async function inner() {
  try {
    const backend = new DevBackend(processes, args.backend, { host: ADDRESS_A, keyFile: args['key-file'] });
    const url = await backend.url();
    const host = await startAgent('host', { host: '127.0.0.1', backendUrl: url });
    const viewer = await startAgent('viewer', { netns: args['netns-b'], host: ADDRESS_B });

    await until('the host online', async () => {
      const status = await run(host, "const m = await import('./assets/ipc.js'); return m.invoke('get_agent_status', {});");
      return status.connectionState === 'online';
    }, 30000);

    // The technician's request, approved on the host's consent screen.
    const { sessionId, sessionToken } = await backend.command({
      cmd: 'session_request', permissions: { remoteControl: true, clipboard: false, fileTransfer: false }, iceServers: [],
    });
    await until('the consent screen', () => host.findByXPath("//section[@id='pending-request']"));
    await until('Approve', async () => {
      await host.click(await host.findByXPath("//button[normalize-space()='Approve' and not(@disabled)]"));
      return true;
    });

    // The viewing page: the viewer module, the session's keys, an event log.
    const sealing = readFileSync(join(fileURLToPath(new URL('.', import.meta.url)), '../../../tools/dev-backend/technician/sealing.mjs'), 'utf8');
    await run(viewer, `
      const [source, sessionId, sessionToken] = args;
      const m = await import('./assets/viewer.js');
      const sealing = await import(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
      const t = { m, sealing, events: [], opened: [] };
      window.kavA2a = t;
      t.keys = await sealing.sessionCrypto(sessionId, sessionToken);
      t.viewer = await m.Viewer.open('a2a', { iceServers: [] }, (e) => {
        t.events.push(e);
        if (e.type === 'dataChannelMessage') {
          sealing.open(t.keys, e.label, e.data).then((o) => t.opened.push({ label: e.label, ...o }));
        }
      });
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'position:fixed;top:0;left:0;width:640px;height:400px;z-index:10';
      document.body.appendChild(canvas);
      t.pump = new m.FramePump(t.viewer, new m.FrameCanvas(canvas));
      t.pump.start();`, sealing, sessionId, sessionToken);

    // The host's offer, our answer, candidates both ways.
    const fromDevice = async (event) => (await backend.command({ cmd: 'session', session: sessionId })).session.log
      .filter((l) => l.from === 'device' && l.event === event);
    const offer = await until('the host offer', async () => (await fromDevice('webrtc:offer'))[0], 30000);
    const answer = await run(viewer, `
      await window.kavA2a.viewer.setRemoteDescription(args[0]);
      return window.kavA2a.viewer.createAnswer();`, offer.payload.sdp);
    await backend.command({ cmd: 'session_emit', session: sessionId, event: 'webrtc:answer', payload: { sessionId, sdp: answer } });
    let hostCandidates = 0;
    let ourCandidates = 0;
    const carry = async () => {
      const theirs = await fromDevice('webrtc:ice_candidate');
      for (const c of theirs.slice(hostCandidates)) {
        await run(viewer, 'await window.kavA2a.viewer.addIceCandidate(args[0]);', c.payload.candidate);
      }
      hostCandidates = theirs.length;
      const ours = await run(viewer, `return window.kavA2a.events.filter((e) => e.type === 'iceCandidate').map((e) => e.candidate);`);
      for (const candidate of ours.slice(ourCandidates)) {
        await backend.command({ cmd: 'session_emit', session: sessionId, event: 'webrtc:ice_candidate', payload: { sessionId, candidate } });
      }
      ourCandidates = ours.length;
    };
    const connected = await until('the viewer connected', async () => {
      await carry();
      const events = await run(viewer, 'return window.kavA2a.events.filter((e) => e.type === "connectionState").map((e) => e.state);');
      return events.includes('connected');
    }, 30000).catch(() => false);
    check(connected, 'the viewing agent connects to the hosting agent');
    const carrier = setInterval(() => { carry().catch(() => {}); }, 200);

    const picture = await until('pictures', async () => {
      const p = await run(viewer, 'const f = window.kavA2a.pump.last; return f ? { frames: window.kavA2a.pump.frames, width: f.width, height: f.height } : null;');
      return p && p.frames >= 3 ? p : null;
    }, 30000).catch(() => null);
    check(picture && picture.width > 0 && picture.height > 0, "the host's desktop decodes in the viewing page", JSON.stringify(picture));

    const list = await until('the sealed display list', async () => {
      const opened = await run(viewer, 'return window.kavA2a.opened;');
      return opened.find((o) => o.label === 'kav-control' && o.plaintext && o.plaintext.includes('monitors_list')) || null;
    }, 20000).catch(() => null);
    check(list !== null, 'the host\'s sealed display list opens in the viewing page', JSON.stringify(list));

    const pong = await until('a pong', async () => {
      await run(viewer, `
        const t = window.kavA2a;
        if (!t.pinged) {
          t.pinged = true;
          const text = await t.sealing.seal(t.keys, 'kav-control', JSON.stringify({ type: 'ping', timestamp: 4242 }));
          await t.viewer.send('kav-control', text);
        }`);
      const opened = await run(viewer, 'return window.kavA2a.opened;');
      return opened.find((o) => o.plaintext && o.plaintext.includes('"pong"') && o.plaintext.includes('4242')) || null;
    }, 20000).catch(() => null);
    check(pong !== null, 'a sealed ping from the viewing page is answered by a sealed pong', JSON.stringify(pong));
    await viewer.screenshot(join(args.out, 'agent-to-agent-viewer.png'));

    clearInterval(carrier);
    await run(viewer, 'await window.kavA2a.pump.stop(); await window.kavA2a.viewer.close();');
    await viewer.deleteSession();
    await host.deleteSession();
  } catch (e) {
    checks.failures += 1;
    console.log(`FAIL ${e.stack || e}`);
  } finally {
    if (checks.failures > 0) processes.dumpOutputs();
    processes.stopAll();
    for (const home of homes) rmSync(home, { recursive: true, force: true });
  }
  console.log(checks.failures === 0 ? 'all checks passed' : `${checks.failures} check(s) failed`);
  process.exit(checks.failures === 0 ? 0 : 1);
}

if (args.inner) await inner(); else await outer();
