// End-to-end test of desktop streaming and remote control: kav-connect under Xvfb (two
// monitors made with xrandr --setmonitor on a 1280x1024 screen), the local development
// backend, and headless Chromium on the technician's page, the agent and the browser in
// two network namespaces of our own (see ../session/session_e2e.mjs for the rig). A small
// X client of ours (desktop_probe) paints the left monitor red and the right one blue,
// keeps a corner square changing, and prints the key and button events it gets.
//
//   node streaming_e2e.mjs --binary build/kav-connect --probe build/.../kav_desktop_probe \
//     --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key --out build
//
// Cases: the picture (colours where the page draws the video, frames at the target rate,
// both monitors listed, select_monitor switches the picture, a requested keyframe);
// input (a pointer move onto the second monitor lands where the pointer mapping says, a
// click and keys reach the probe's window as the right X events); a session that did not
// ask for remote control (nothing injected, one warn line, video flows); Shift held when
// the browser is killed is up again after the teardown. Exits 77 (skip) without root or
// Chromium.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Chromium } from '../lib/chromium.mjs';
import { productLog as hostedProductLog, runHosted } from '../lib/hosted_session.mjs';
import { ADDRESS_A } from '../lib/netns.mjs';
import { Checks, DevBackend, Processes, agentEnv, closeWindow, finish, openWindow, parseArgs, sleep, until } from '../lib/window_rig.mjs';

const args = parseArgs(['binary', 'probe', 'backend', 'key-file', 'out']);

async function outer() {
  await runHosted(fileURLToPath(import.meta.url), 'the streaming test', ['xrandr', 'xdotool'], 'kavstr-');
}

// ---- inner: the run -----------------------------------------------------------------------

const WIDTH = 1280;
const HEIGHT = 1024;
const RED = [255, 0, 0];
const BLUE = [0, 0, 255];

const processes = new Processes();
const checks = new Checks();
const check = checks.check.bind(checks);
let wd;
let backend;
let page;
let browser;
let home;
let display;
let probe;
let profileCount = 0;

const tech = (expression) => page.evaluate(expression);
const untilTech = (what, expression, timeoutMs = 30000) => until(what, () => tech(expression), timeoutMs);

const productLog = () => hostedProductLog(home);

async function productState() {
  return wd.execute("const e = document.querySelector('span[data-state]'); return e ? e.dataset.state : null;");
}

async function untilProductState(state, timeoutMs = 15000) {
  try {
    return await until(`the agent's state ${state}`, async () => ((await productState()) === state ? state : null), timeoutMs);
  } catch {
    return productState();
  }
}

async function approve() {
  await until('the consent screen', () => wd.findByXPath("//section[@id='pending-request']"));
  await wd.click(await until('the button Approve',
    () => wd.findByXPath("//button[normalize-space()='Approve' and not(@disabled)]")));
}

async function openPage(url) {
  const profile = mkdtempSync(join(tmpdir(), `kav-streaming-e2e-chromium-${profileCount++}-`));
  processes.cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  browser = new Chromium(processes, args.chromium, profile,
    { prefix: ['ip', 'netns', 'exec', args['netns-b']], secureOrigins: [url] });
  page = await browser.open(`${url}/technician/`);
  await until('the technician page', () => tech('window.kavTech && window.kavTech.ready.then(() => true)'));
  await untilTech('the device on the page', 'kavTech.devices().then((d) => d.some((x) => x.online) && d)');
}

async function pageSession(what, remoteControl) {
  const { sessionId } = await tech(`kavTech.request(${JSON.stringify({
    permissions: { remoteControl, clipboard: false, fileTransfer: false }, iceServers: [] })})`);
  await approve();
  const connected = await untilTech(`${what}: Connected`, "kavTech.state().connectionState === 'connected'", 30000)
    .catch(() => false);
  check(connected, `${what}: the browser connected`);
  await untilTech(`${what}: video`, "document.querySelector('video').videoWidth > 0", 30000).catch(() => false);
  return sessionId;
}

async function endSession() {
  await tech('kavTech.end()');
  await untilProductState('online');
}

// What the page's video shows: its size, the colour at a few places, decoded frames.
const sampleVideo = () => tech(`(() => {
  const v = document.querySelector('video');
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const at = (fx, fy) => Array.from(g.getImageData(Math.floor(fx * (c.width - 1)), Math.floor(fy * (c.height - 1)), 1, 1).data.slice(0, 3));
  return { width: c.width, height: c.height, middle: at(0.5, 0.5), top: at(0.5, 0.1),
    frames: v.getVideoPlaybackQuality().totalVideoFrames };
})()`);

const near = (rgb, want) => rgb.every((v, i) => Math.abs(v - want[i]) <= 48);

async function untilColour(what, want, timeoutMs = 15000) {
  try {
    return await until(what, async () => {
      const s = await sampleVideo();
      return near(s.middle, want) && near(s.top, want) ? s : null;
    }, timeoutMs);
  } catch {
    return sampleVideo();
  }
}

const sendInput = (message) => tech(`kavTech.send('kav-input', ${JSON.stringify(JSON.stringify(message))})`);

function pointer() {
  const out = execFileSync('xdotool', ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: display } }).toString();
  return { x: Number(/X=(\d+)/.exec(out)[1]), y: Number(/Y=(\d+)/.exec(out)[1]) };
}

// The product's pointer mapping (fractions of a display onto 0..65535 over the virtual
// desktop), then the X backend's way back to a pixel.
function expectedPixel(monitor, fx, fy) {
  const round = (v) => Math.sign(v) * Math.round(Math.abs(v));
  const ax = round((monitor.x + fx * (monitor.width - 1)) * 65535 / (WIDTH - 1));
  const ay = round((monitor.y + fy * (monitor.height - 1)) * 65535 / (HEIGHT - 1));
  return { x: Math.round(ax * (WIDTH - 1) / 65535), y: Math.round(ay * (HEIGHT - 1) / 65535) };
}

const probeLines = () => probe.output.split('\n').filter((l) => l !== '');
// A probe line that starts with `prefix` (key lines end with the key code).
async function untilProbe(what, prefix, timeoutMs = 10000) {
  return until(what, () => probeLines().some((l) => l.startsWith(prefix)), timeoutMs).catch(() => false);
}

async function pictureCase() {
  await pageSession('picture', true);
  // monitors_list is the control channel's first message: it may come a moment after the
  // connection is up.
  const monitors = await untilTech('monitors_list', 'kavTech.state().monitors', 10000).catch(() => []);
  const names = monitors.map((m) => m.name).join(',');
  check(names === 'LEFT,RIGHT', 'picture: monitors_list names both monitors', names);

  const left = await untilColour('the left monitor in the video', RED);
  check(left.width === 640 && left.height === 1024, 'picture: the video is the first monitor\'s size', `${left.width}x${left.height}`);
  check(near(left.middle, RED) && near(left.top, RED), 'picture: the first monitor is red', JSON.stringify(left));

  const before = await sampleVideo();
  await sleep(3000);
  const after = await sampleVideo();
  const fps = (after.frames - before.frames) / 3;
  console.log(`figure: frames decoded by the page on a changing desktop: ${fps.toFixed(1)} per second (target 30)`);
  check(fps >= 10, 'picture: frames keep coming', `${fps} fps`);

  await tech(`kavTech.send('kav-control', '{"type":"select_monitor","monitorIndex":1}')`);
  const right = await untilColour('the right monitor in the video', BLUE);
  check(near(right.middle, BLUE) && near(right.top, BLUE), 'picture: select_monitor 1 shows the blue monitor', JSON.stringify(right));
  // A request within half a second of the last forced keyframe waits for the gate: within
  // a second a new keyframe has arrived either way.
  await sleep(600);
  const statsBefore = await tech('kavTech.videoStats()');
  await tech(`kavTech.send('kav-control', '{"type":"request_keyframe"}')`);
  const statsAfter = await until('a keyframe after request_keyframe', async () => {
    const v = await tech('kavTech.videoStats()');
    return v && statsBefore && v.keyFramesDecoded > statsBefore.keyFramesDecoded ? v : null;
  }, 3000).catch(() => null);
  check(Boolean(statsAfter), 'picture: request_keyframe brings a keyframe', JSON.stringify({ statsBefore, statsAfter }));
  if (statsAfter) console.log(`note: browser picture-loss requests so far: ${statsAfter.pliCount}, full-intra: ${statsAfter.firCount}`);

  return monitors;
}

async function inputCase(monitors) {
  await tech(`kavTech.send('kav-control', '{"type":"select_monitor","monitorIndex":0}')`);
  const want = expectedPixel(monitors[1], 0.5, 0.5);
  await sendInput({ type: 'mouse_move', monitorIndex: 1, x: 0.5, y: 0.5, seq: 1 });
  const moved = await until('the pointer', () => {
    const p = pointer();
    return p.x === want.x && p.y === want.y ? p : null;
  }, 5000).catch(() => pointer());
  check(moved.x === want.x && moved.y === want.y, 'input: the pointer lands where the mapping says',
    `${JSON.stringify(moved)} want ${JSON.stringify(want)}`);

  const click = expectedPixel(monitors[1], 0.25, 0.75);
  await sendInput({ type: 'mouse_button', monitorIndex: 1, button: 'left', action: 'down', x: 0.25, y: 0.75, seq: 2 });
  await sendInput({ type: 'mouse_button', monitorIndex: 1, button: 'left', action: 'up', x: 0.25, y: 0.75, seq: 3 });
  check(await untilProbe('the click', `button release 1 ${click.x} ${click.y}`),
    'input: a click reaches the window at its place', probeLines().slice(-4).join(' | '));
  check(probeLines().includes(`button press 1 ${click.x} ${click.y}`), 'input: the button went down first');

  const key = (action, vkCode, code, extended, seq) => ({ type: 'key_event', action, vkCode, code, extended,
    shift: false, ctrl: false, alt: false, meta: false, seq });
  const keys = [
    [0xA0, 'ShiftLeft', false, 'Shift_L'],
    [0x41, 'KeyA', false, 'a'],
    [0x25, 'ArrowLeft', true, 'Left'],
    [0x2E, 'Delete', true, 'Delete'],
  ];
  let seq = 10;
  for (const [vk, code, extended] of keys) await sendInput(key('down', vk, code, extended, seq++));
  for (const [vk, code, extended] of [...keys].reverse()) await sendInput(key('up', vk, code, extended, seq++));
  check(await untilProbe('the last key', 'key release Shift_L'), 'input: the keys reach the window');
  const keyLines = probeLines().filter((l) => l.startsWith('key '));
  const wantLines = [...keys.map((k) => `key press ${k[3]}`), ...[...keys].reverse().map((k) => `key release ${k[3]}`)];
  check(JSON.stringify(keyLines.map((l) => l.split(' ').slice(0, 3).join(' '))) === JSON.stringify(wantLines),
    'input: letters, Shift and extended keys arrive as the right X events in order', keyLines.join(' | '));
  check(productLog().includes('First key from the viewer in session'), 'input: the first key is logged');

  // The page's own remote control: pointer and keys over the video.
  await tech(`(() => {
    const v = document.querySelector('video');
    const r = v.getBoundingClientRect();
    const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true };
    v.dispatchEvent(new PointerEvent('pointermove', at));
    v.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyQ', key: 'q', bubbles: true }));
    v.dispatchEvent(new KeyboardEvent('keyup', { code: 'KeyQ', key: 'q', bubbles: true }));
  })()`);
  const centre = expectedPixel(monitors[0], 0.5, 0.5);
  const onPage = await until('the page\'s pointer', () => {
    const p = pointer();
    return Math.abs(p.x - centre.x) <= 2 && Math.abs(p.y - centre.y) <= 2 ? p : null;
  }, 5000).catch(() => pointer());
  check(Math.abs(onPage.x - centre.x) <= 2 && Math.abs(onPage.y - centre.y) <= 2,
    "input: the page's pointer over the video lands on the shown display", `${JSON.stringify(onPage)} want ${JSON.stringify(centre)}`);
  check(await untilProbe("the page's key", 'key release q'), "input: the page's keys reach the window");

  // A burst of bad messages: nothing of it is injected and the session goes on.
  const linesBefore = probeLines().length;
  const pointerBefore = pointer();
  await tech(`(() => {
    const bad = ['{', 'null', '[]', '{"type":"mouse_move"}', '{"type":"mouse_teleport","x":0}',
      '{"type":"key_event","action":"down","vkCode":70000,"code":"","extended":false,"shift":false,"ctrl":false,"alt":false,"meta":false,"seq":1}',
      '{"type":"mouse_move","monitorIndex":-1,"x":0,"y":0,"seq":1}',
      '{"type":"mouse_wheel","monitorIndex":0,"deltaX":2.5,"deltaY":0,"x":0,"y":0,"seq":1}'];
    const sends = [];
    for (let i = 0; i < 10000; i++) sends.push(kavTech.send('kav-input', bad[i % bad.length]));
    return Promise.all(sends).then(() => true);
  })()`);
  let pong = null;
  try { pong = (await tech('kavTech.ping()')).pong; } catch { /* checked below */ }
  check(Boolean(pong), 'bad input: the session answers a ping after 10 000 bad messages');
  await sleep(500);
  check(probeLines().length === linesBefore, 'bad input: nothing reached the window', probeLines().slice(linesBefore, linesBefore + 3).join(' | '));
  const pointerAfter = pointer();
  check(pointerAfter.x === pointerBefore.x && pointerAfter.y === pointerBefore.y, 'bad input: the pointer did not move');
  await endSession();
}

async function viewOnlyCase() {
  const sessionId = await pageSession('view only', false);
  const start = pointer();
  const linesBefore = probeLines().length;
  for (let i = 0; i < 5; i++) {
    await sendInput({ type: 'mouse_move', monitorIndex: 0, x: 0.1 * i, y: 0.1, seq: i });
    await sendInput({ type: 'key_event', action: 'down', vkCode: 0x42, code: 'KeyB', extended: false,
      shift: false, ctrl: false, alt: false, meta: false, seq: 100 + i });
  }
  const before = await sampleVideo();
  await sleep(1500);
  const after = await sampleVideo();
  const now = pointer();
  check(now.x === start.x && now.y === start.y, 'view only: the pointer did not move', `${JSON.stringify(start)} -> ${JSON.stringify(now)}`);
  check(probeLines().length === linesBefore, 'view only: no key reached the window', probeLines().slice(linesBefore).join(' | '));
  const warned = productLog().split('\n').filter((l) => l.includes(`Session ${sessionId} did not ask for remote control`));
  check(warned.length === 1, 'view only: one warn line', warned.join(' | '));
  check(after.frames > before.frames, 'view only: video still flows', `${before.frames} -> ${after.frames}`);
  await endSession();
}

async function shiftHeldCase() {
  await pageSession('shift held', true);
  const count = (prefix) => probeLines().filter((l) => l.startsWith(prefix)).length;
  const pressed = count('key press Shift_L');
  await sendInput({ type: 'key_event', action: 'down', vkCode: 0xA0, code: 'ShiftLeft', extended: false,
    shift: true, ctrl: false, alt: false, meta: false, seq: 1 });
  check(await until('Shift down', () => count('key press Shift_L') > pressed, 5000).catch(() => false),
    'shift held: Shift went down');
  const released = count('key release Shift_L');
  browser.kill();
  const up = await until('Shift up after the teardown',
    () => count('key release Shift_L') > released, 45000).catch(() => false);
  check(up, 'shift held: Shift is up again after the browser was killed');
  check(await untilProductState('online', 30000) === 'online', 'shift held: the agent is online');
}

async function inner() {
  home = mkdtempSync(join(tmpdir(), 'kav-streaming-e2e-'));
  processes.cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  try {
    backend = new DevBackend(processes, args.backend, { host: ADDRESS_A, keyFile: args['key-file'] });
    const url = await backend.url();
    display = await processes.startXvfb();
    const xenv = { ...process.env, DISPLAY: display };
    // The probe paints the desktop and, as a client that stays, keeps the server from
    // resetting (and forgetting the monitors) when xrandr disconnects.
    probe = processes.start(args.probe, [`0,0,640,${HEIGHT},ff0000`, `640,0,640,${HEIGHT},0000ff`], xenv);
    await until('the desktop probe', () => probeLines().includes('ready'));
    execFileSync('xrandr', ['--setmonitor', 'LEFT', '640/169x1024/271+0+0', 'screen'], { env: xenv });
    execFileSync('xrandr', ['--setmonitor', 'RIGHT', '640/169x1024/271+640+0', 'none'], { env: xenv });
    let driver;
    ({ driver, wd } = await openWindow(processes, agentEnv(home, display, url), args.binary));
    check(await untilProductState('online', 30000) === 'online', 'the agent is online');

    await openPage(url);
    const run = async (name, fn) => {
      const started = Date.now();
      console.log(`== ${name}`);
      try {
        return await fn();
      } finally {
        console.log(`   (${Date.now() - started} ms)`);
      }
    };
    const monitors = await run('picture', pictureCase);
    if (monitors && monitors.length === 2) await run('input', () => inputCase(monitors));
    await run('view-only', viewOnlyCase);
    await run('shift-held', shiftHeldCase);
    await closeWindow(wd, driver);
  } catch (e) {
    checks.failures += 1;
    console.log(`FAIL ${e.stack || e}`);
  } finally {
    if (checks.failures > 0) {
      if (page) console.log(`--- page console:\n${page.console.slice(-40).join('\n')}`);
      console.log(`--- probe:\n${probe ? probe.output.slice(-2000) : ''}`);
      console.log(`--- agent log (end):\n${productLog().slice(-6000)}`);
    }
    processes.stopAll();
  }
  finish(checks);
}

if (args.inner) await inner(); else await outer();
