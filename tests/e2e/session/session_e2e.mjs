// End-to-end test of a hosted session: kav-connect under Xvfb in automation mode, driven
// through WebKitWebDriver, the local development backend, and headless Chromium on the
// backend's technician page, with the agent and the browser in two network namespaces of
// our own joined by a veth pair (kt0 10.77.0.1 in a, kt1 10.77.0.2 in b). The agent's ICE
// policy refuses loopback and veth* interfaces, hence the renamed ends.
//
//   node session_e2e.mjs --binary build/kav-connect --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key --out build
//
// It needs root (namespaces) and Chromium, and exits with 77 (a skip) when either is
// missing; the namespaces come from ../lib/netns.mjs.
//
// Cases, in one run of the agent: deny; approve (the consent answer on the wire, Connected,
// monitors_list sealed on kav-control, ping and pong with agentStats); bad input on every
// channel; deny while a session runs; a second approval while a session runs; the customer's
// Disconnect; the technician's end; a technician who never answers (the watchdog); the
// browser killed. Two figures are printed, not checked: milliseconds from session:approved
// to the offer and to Connected.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Chromium } from '../lib/chromium.mjs';
import { invokeCommand as hostedInvokeCommand, productLog as hostedProductLog, runHosted } from '../lib/hosted_session.mjs';
import { ADDRESS_A } from '../lib/netns.mjs';
import { Checks, DevBackend, Processes, agentEnv, closeWindow, finish, openWindow, parseArgs, sleep, until } from '../lib/window_rig.mjs';

const LABELS = ['kav-input', 'kav-control', 'kav-clipboard', 'kav-file'];

const args = parseArgs(['binary', 'backend', 'key-file', 'out']);

async function outer() {
  await runHosted(fileURLToPath(import.meta.url), 'the hosted-session test', [], 'kavses-');
}

// ---- inner: the run -----------------------------------------------------------------------

const processes = new Processes();
const checks = new Checks();
const check = checks.check.bind(checks);
let wd;
let backend;
let page;
let browser;
let home;

const tech = (expression) => page.evaluate(expression);
const untilTech = (what, expression, timeoutMs = 30000) => until(what, () => tech(expression), timeoutMs);

const productLog = () => hostedProductLog(home);
const occurrences = (text, part) => text.split(part).length - 1;

const invokeCommand = (command, commandArgs) => hostedInvokeCommand(wd, command, commandArgs);

// The agent's connection state, as the status screen reads it.
async function productState() {
  const status = await invokeCommand('get_agent_status', {});
  return status.ok ? status.ok.connectionState : `error: ${status.error}`;
}

async function untilProductState(state, timeoutMs = 15000) {
  try {
    return await until(`the agent's state ${state}`, async () => ((await productState()) === state ? state : null), timeoutMs);
  } catch {
    return productState();
  }
}

// Found and clicked again while the screen redraws under it (a stale element).
async function clickXPath(what, xpath, timeoutMs = 15000) {
  await until(what, async () => {
    await wd.click(await wd.findByXPath(xpath));
    return true;
  }, timeoutMs);
}

const clickButton = (text) => clickXPath(`the button ${text}`, `//button[normalize-space()='${text}' and not(@disabled)]`);

// The consent screen's switch for clipboard or files, found by the text of its label.
async function setSwitch(words, on) {
  const xpath = `//label[contains(translate(normalize-space(), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), '${words}')]`;
  const input = await until(`the ${words} switch`, async () => {
    const found = await wd.execute(`
      const label = document.evaluate(${JSON.stringify(xpath)}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      if (!label) return null;
      const input = label.control || label.querySelector('input');
      return input ? { checked: input.checked, disabled: input.disabled } : null;`);
    return found;
  });
  if (input.checked !== on) await clickXPath(`the ${words} switch`, xpath);
  const now = await wd.execute(`
    const label = document.evaluate(${JSON.stringify(xpath)}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
    const input = label.control || label.querySelector('input');
    return input.checked;`);
  check(now === on, `the ${words} switch is ${on ? 'on' : 'off'}`);
}

async function consent(approve, switches = {}) {
  await until('the consent screen', () => wd.findByXPath("//section[@id='pending-request']"));
  for (const [words, on] of Object.entries(switches)) await setSwitch(words, on);
  await clickButton(approve ? 'Approve' : 'Deny');
}

async function sessionLog(sessionId) {
  return (await backend.command({ cmd: 'session', session: sessionId })).session;
}

async function waitDeviceEvent(sessionId, event, timeoutMs = 15000) {
  return until(`${event} from the agent`, async () => {
    const session = await sessionLog(sessionId);
    return session.log.find((l) => l.from === 'device' && l.event === event) || null;
  }, timeoutMs);
}

// A page session up to Connected and the display list.
async function pageSession(what, permissions = { remoteControl: true, clipboard: true, fileTransfer: true }, switches = {}) {
  const { sessionId } = await tech(`kavTech.request(${JSON.stringify({ permissions, iceServers: [] })})`);
  await consent(true, switches);
  const connected = await untilTech(`${what}: Connected`, "kavTech.state().connectionState === 'connected'", 30000)
    .catch(() => false);
  check(connected, `${what}: the browser connected`, JSON.stringify(await tech('kavTech.state()')));
  await untilTech(`${what}: monitors_list`, "kavTech.messages('kav-control').some((m) => m.type === 'monitors_list')", 15000)
    .catch(() => false);
  return sessionId;
}

async function pingWorks(what) {
  try {
    const { pong } = await tech('kavTech.ping()');
    return pong;
  } catch (e) {
    check(false, `${what}: ping answered`, e.message);
    return null;
  }
}

async function denyCase() {
  const { sessionId } = await backend.command({ cmd: 'session_request', permissions: { remoteControl: true, clipboard: true, fileTransfer: true } });
  await consent(false, { clipboard: true });
  const response = await waitDeviceEvent(sessionId, 'session:consent_response');
  check(JSON.stringify(response.payload) === JSON.stringify({ clipboardApproved: false, decision: 'DENIED', fileTransferApproved: false, sessionId }),
    'deny: DENIED with both flags false', JSON.stringify(response.payload));
  check(await untilProductState('online') === 'online', 'deny: the agent is online');
  check(!(await sessionLog(sessionId)).log.some((l) => l.event === 'session:approved'), 'deny: no approval follows');
}

async function approveCase() {
  const sessionId = await pageSession('approve', { remoteControl: true, clipboard: true, fileTransfer: true },
    { clipboard: false, file: true });
  const log = (await sessionLog(sessionId)).log;
  const response = log.find((l) => l.event === 'session:consent_response');
  check(response && Object.keys(response.payload).join(',') === 'clipboardApproved,decision,fileTransferApproved,sessionId',
    'approve: the consent answer carries the four keys in order', response && JSON.stringify(response.payload));
  check(response && response.payload.decision === 'APPROVED' && response.payload.clipboardApproved === false
    && response.payload.fileTransferApproved === true && response.payload.sessionId === sessionId,
  "approve: the consent answer carries the user's switches", response && JSON.stringify(response.payload));
  check(await untilProductState('in_session') === 'in_session', 'approve: the agent is in a session');
  const card = await until('the running session on the status screen', async () => {
    const text = await wd.text(await wd.findByXPath("//section[@id='active-session']"));
    return text.includes('Local Technician') ? text : null;
  }, 10000).catch(async () => JSON.stringify((await invokeCommand('get_agent_status', {})).ok?.activeSession ?? null));
  check(card.includes('Local Technician') && card.includes('Disconnect'), 'approve: the status screen shows the running session',
    card);

  const state = await tech('kavTech.state()');
  check(state.connectionState === 'connected', 'approve: Connected');
  check([...state.channelOrder].sort().join() === [...LABELS].sort().join(), 'approve: the four channels opened',
    state.channelOrder.join());
  check(LABELS.every((l) => state.channels[l] && state.channels[l].state === 'open'), 'approve: every channel is open',
    JSON.stringify(state.channels));
  check(state.track && state.track.trackId === 'kav-desktop' && state.track.streamId === 'kav-stream',
    'approve: the video track is kav-desktop in kav-stream', JSON.stringify(state.track));
  const list = (await tech("kavTech.messages('kav-control')")).find((m) => m.type === 'monitors_list');
  check(list && list.direction === 'in' && list.error === null && list.preview.startsWith('R1.'),
    'approve: monitors_list came sealed on kav-control', list && list.preview.slice(0, 80));
  check(state.monitors && state.monitors.length >= 1 && state.monitors[0].width === 1280,
    'approve: the display list shows the Xvfb screen', JSON.stringify(state.monitors));

  const pong = await pingWorks('approve');
  const stats = pong && pong.agentStats;
  check(stats && stats.codec === 'H264' && stats.encoderName === 'OpenH264'
    && ['fps', 'bitrateKbps', 'width', 'height'].every((k) => Number.isInteger(stats[k])),
  'approve: ping answered by pong with agentStats', JSON.stringify(pong));
  const pongText = (await tech("kavTech.messages('kav-control')")).filter((m) => m.type === 'pong').pop();
  check(pongText && /^\{"type":"pong","timestamp":\d+,"agentStats":\{"fps":/.test(pongText.plaintext),
    'approve: the pong is written type first, then timestamp and agentStats', pongText && pongText.plaintext);

  // Frames come once the capture loop sends them; a note, not a check of this test.
  const video = await untilTech('video frames', "kavTech.state().video.width > 0 && kavTech.state().video", 5000)
    .catch(() => null);
  console.log(`note: video on the page: ${video ? `${video.width}x${video.height}` : 'none within 5 s'}`);
  await page.call('Emulation.setDeviceMetricsOverride', { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });
  writeFileSync(join(args.out, 'session-e2e-technician-page.png'), await page.screenshot());
  const approvedAt = (await sessionLog(sessionId)).approvedAt;
  const offer = log.find((l) => l.from === 'device' && l.event === 'webrtc:offer');
  console.log(`figure: session:approved to the offer: ${offer ? offer.at - approvedAt : '?'} ms`);
  console.log(`figure: session:approved to Connected: ${state.connectedAt - approvedAt} ms`);
  const offerLine = /Offer sent for session \S+ after (\d+) ms/.exec(productLog());
  if (offerLine) console.log(`figure: the agent's own "Offer sent" line: after ${offerLine[1]} ms`);
  return sessionId;
}

// Bad input on every channel: each is dropped, the refusals the sealing names are logged,
// and the session goes on.
async function badInputCase() {
  const before = productLog();
  const sizes = [];
  for (const label of LABELS) {
    const other = LABELS[(LABELS.indexOf(label) + 1) % LABELS.length];
    const L = JSON.stringify(label);
    await tech(`(async () => {
      const ping = (t) => JSON.stringify({ type: 'ping', timestamp: t });
      const tampered = await kavTech.seal(${L}, ping(900001));
      const at = 30; // inside the IV
      const swapped = tampered[at] === 'A' ? 'B' : 'A';
      await kavTech.sendRaw(${L}, tampered.slice(0, at) + swapped + tampered.slice(at + 1));
      const once = await kavTech.seal(${L}, ping(900002));
      await kavTech.sendRaw(${L}, once);
      await kavTech.sendRaw(${L}, once);
      await kavTech.sendSealedAs(${L}, ${JSON.stringify(other)}, ping(900003));
      await kavTech.sendRaw(${L}, ping(900004));
      await kavTech.send(${L}, 'this is not JSON');
      await kavTech.send(${L}, JSON.stringify({ type: 'no_such_type' }));
      await kavTech.sendBinary(${L}, 'fffe41');
    })()`);
    const big = await tech(`kavTech.sendRawOfLength(${L}, 16 * 1024 * 1024)`);
    if (big.ok) {
      sizes.push(`${label}: 16 MiB sent`);
    } else {
      // The browser sends nothing larger than the agent's announced message size: the
      // largest text it lets through, unsealed, instead.
      const max = (await tech('kavTech.state()')).maxMessageSize;
      const largest = await tech(`kavTech.sendRawOfLength(${L}, ${Math.min(max || 65536, 16 * 1024 * 1024)})`);
      sizes.push(`${label}: 16 MiB refused by the browser, ${max} characters ${largest.ok ? 'sent' : `refused (${largest.error})`}`);
    }
  }
  console.log(`note: ${sizes.join('; ')}`);
  const pong = await pingWorks('bad input');
  check(pong && pong.agentStats, 'bad input: the session still answers a ping');
  const state = await tech('kavTech.state()');
  check(state.connectionState === 'connected' && LABELS.every((l) => state.channels[l].state === 'open'),
    'bad input: the session and its channels are still up', JSON.stringify(state.channels));
  const replayed = (await tech("kavTech.messages('kav-control')"))
    .filter((m) => m.type === 'pong' && m.plaintext.includes('"timestamp":900002'));
  check(replayed.length === 1, 'bad input: a replayed ping on kav-control is answered once', String(replayed.length));
  const tamperedAnswered = (await tech("kavTech.messages('kav-control')"))
    .some((m) => m.type === 'pong' && /"timestamp":90000[134]/.test(m.plaintext));
  check(!tamperedAnswered, 'bad input: tampered, wrong-label and unsealed pings are not answered');
  check(await productState() === 'in_session', 'bad input: the agent is still in the session');
  const shown = await wd.findByXPath("//section[@id='active-session']").then(() => true, () => false);
  check(shown, 'bad input: the status screen still shows the running session',
    JSON.stringify((await invokeCommand('get_agent_status', {})).ok));

  const want = (label) => ({
    unsealed: `Dropped an unencrypted ${label} message: the other PC must update Kav Connect`,
    badTag: `Dropped a ${label} message that failed authentication: BadTag`,
    replayed: `Dropped a ${label} message that failed authentication: Replayed`,
  });
  await until('the warn lines', () => {
    const added = productLog().slice(before.length);
    return LABELS.every((l) => occurrences(added, want(l).replayed) >= 1) ? true : null;
  }, 10000).catch(() => null);
  const added = productLog().slice(before.length);
  for (const label of LABELS) {
    const w = want(label);
    check(occurrences(added, w.badTag) === 2 && occurrences(added, w.replayed) === 1 && occurrences(added, w.unsealed) >= 1,
      `bad input: ${label} refusals logged (2 BadTag, 1 Replayed, unsealed)`,
      `BadTag ${occurrences(added, w.badTag)}, Replayed ${occurrences(added, w.replayed)}, unsealed ${occurrences(added, w.unsealed)}`);
  }
  // The input channel names why it dropped a text it opened (the reader's description,
  // which may quote a type name), never the text itself.
  const leaked = added.split('\n').filter((l) => l.includes('this is not JSON'));
  check(leaked.length === 0, 'bad input: no plaintext reaches the log', leaked.join('\n').slice(0, 1000));
  check(occurrences(added, 'Dropped an input message this version does not understand: ') >= 2,
    'bad input: kav-input says why it dropped what opened but did not read');
}

async function denyWhileRunningCase() {
  const { sessionId } = await backend.command({ cmd: 'session_request', permissions: { remoteControl: false, clipboard: false, fileTransfer: false } });
  await consent(false);
  const response = await waitDeviceEvent(sessionId, 'session:consent_response');
  check(response.payload.decision === 'DENIED', 'deny while running: DENIED');
  check(await untilProductState('in_session') === 'in_session', 'deny while running: the agent stays in_session');
  await sleep(500);
  check(await productState() === 'in_session', 'deny while running: still in_session a moment later');
  check(Boolean(await pingWorks('deny while running')), 'deny while running: the running session still answers');
}

async function secondApprovalCase(first) {
  const second = await pageSession('second approval');
  check(second !== first, 'second approval: a new session');
  const pong = await pingWorks('second approval');
  check(Boolean(pong), "second approval: the new session's keys apply (ping and pong sealed with them)");
  const before = occurrences(productLog(), 'Dropped a kav-control message that failed authentication: BadTag');
  await tech(`(async () => kavTech.sendRaw('kav-control',
    await kavTech.sealWithSession(${JSON.stringify(first)}, 'kav-control', JSON.stringify({ type: 'ping', timestamp: 900100 }))))()`);
  const refused = await until('the old keys refused', () => occurrences(productLog(),
    'Dropped a kav-control message that failed authentication: BadTag') > before, 10000).catch(() => false);
  check(refused, "second approval: a ping sealed with the first session's keys is refused");
  const closed = await untilTech('the first session closed',
    `kavTech.previous().some((p) => p.sessionId === ${JSON.stringify(first)}
      && (p.connectionState !== 'connected' || Object.values(p.channels).every((c) => c.state === 'closed')))`, 15000)
    .catch(() => false);
  check(closed, 'second approval: the first session was closed', JSON.stringify(await tech('kavTech.previous()')));
  check(!(await sessionLog(first)).log.some((l) => l.event === 'session:terminate'
    && l.payload.reason === 'Connection to the support agent was lost'), 'second approval: the first ended without a lost-peer report');
  check(await productState() === 'in_session', 'second approval: the agent is in a session');
  return second;
}

async function customerDisconnectCase(sessionId) {
  await clickButton('Disconnect');
  await clickButton('End session');  // the window asks first
  const terminate = await waitDeviceEvent(sessionId, 'session:terminate').catch(() => null);
  check(terminate && terminate.payload.reason === 'Customer ended session',
    'customer disconnect: session:terminate "Customer ended session"', terminate && JSON.stringify(terminate.payload));
  check(await untilProductState('online') === 'online', 'customer disconnect: the agent is online');
  check(await until('the peer closed', () => productLog().includes(`WebRTC state for ${sessionId}: Closed`), 10000)
    .catch(() => false), "customer disconnect: the agent closed the session's peer");
  const ended = await untilTech('the page sees the end', "kavTech.state().ended && kavTech.state().ended.by === 'device'", 10000)
    .catch(() => false);
  check(ended, 'customer disconnect: the page learns of it');
}

async function technicianEndCase() {
  const sessionId = await pageSession('technician end');
  check(await untilProductState('in_session') === 'in_session', 'technician end: in a session');
  await tech('kavTech.end()');
  check(await untilProductState('online') === 'online', 'technician end: the agent is online');
  const closed = await until('the peer closed', () => productLog().includes(`WebRTC state for ${sessionId}: Closed`), 10000)
    .catch(() => false);
  check(closed, "technician end: the agent closed the session's peer");
  await sleep(1000);
  check(!(await sessionLog(sessionId)).log.some((l) => l.from === 'device' && l.event === 'session:terminate'),
    'technician end: the agent sends no session:terminate back');
}

async function watchdogCase(timeoutMs) {
  // Asked for without a page: nobody answers the offer.
  const { sessionId } = await backend.command({ cmd: 'session_request' });
  const started = Date.now();
  await consent(true);
  await waitDeviceEvent(sessionId, 'webrtc:offer');
  const terminate = await waitDeviceEvent(sessionId, 'session:terminate', timeoutMs + 20000).catch(() => null);
  check(terminate && terminate.payload.reason === 'Connection to the support agent was lost',
    'watchdog: the unanswered session ends', terminate && JSON.stringify(terminate.payload));
  const took = Date.now() - started;
  console.log(`note: the unanswered session ended after ${took} ms (the agent waits ${timeoutMs} ms)`);
  check(took >= timeoutMs, 'watchdog: not before its time', `${took} ms`);
  check(productLog().includes(`Viewer never connected to session ${sessionId}`), 'watchdog: its warn line');
  check(await untilProductState('online') === 'online', 'watchdog: the agent is online');
}

async function browserKilledCase() {
  const sessionId = await pageSession('browser killed');
  browser.kill();
  const killedAt = Date.now();
  const terminate = await waitDeviceEvent(sessionId, 'session:terminate', 45000).catch(() => null);
  const after = Date.now() - killedAt;
  check(terminate && terminate.payload.reason === 'Connection to the support agent was lost',
    'browser killed: session:terminate "Connection to the support agent was lost"', terminate && JSON.stringify(terminate.payload));
  check(terminate && terminate.at - killedAt <= 30000, 'browser killed: the session ends within 30 s', `${after} ms`);
  console.log(`note: the session ended ${terminate ? terminate.at - killedAt : after} ms after the browser was killed`);
  check(await untilProductState('online') === 'online', 'browser killed: the agent is online');
}

async function inner() {
  home = mkdtempSync(join(tmpdir(), 'kav-session-e2e-'));
  const profile = mkdtempSync(join(tmpdir(), 'kav-session-e2e-chromium-'));
  processes.cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  processes.cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  // The agent's wait for the viewer, shortened through its test facility.
  const watchdogMs = Number(args['watchdog-ms'] || 5000);
  // Stopped from outside (the outer process, ctest's time-out) or past our own limit: say
  // where it stood before everything goes.
  const giveUp = (why) => {
    console.log(`FAIL ${why}`);
    processes.dumpOutputs();
    if (page) console.log(`--- page console:\n${page.console.slice(-40).join('\n')}`);
    console.log(`--- agent log (end):\n${productLog().slice(-6000)}`);
    processes.stopAll();
    process.exit(1);
  };
  process.on('SIGTERM', () => giveUp('stopped from outside'));
  setTimeout(() => giveUp('the whole run took longer than 240 s'), 240000).unref();
  try {
    backend = new DevBackend(processes, args.backend, { host: ADDRESS_A, keyFile: args['key-file'] });
    const url = await backend.url();
    const display = await processes.startXvfb();
    const env = agentEnv(home, display, url, { KAV_TEST_VIEWER_CONNECT_TIMEOUT_MS: String(watchdogMs) });
    let driver;
    ({ driver, wd } = await openWindow(processes, env, args.binary));
    await wd.setRect(720, 560);
    check(await untilProductState('online', 30000) === 'online', 'the agent is online');

    browser = new Chromium(processes, args.chromium, profile,
      { prefix: ['ip', 'netns', 'exec', args['netns-b']], secureOrigins: [url] });
    page = await browser.open(`${url}/technician/`);
    await until('the technician page', () => tech('window.kavTech && window.kavTech.ready.then(() => true)'));
    const devices = await untilTech('the device on the page', 'kavTech.devices().then((d) => d.filter((x) => x.online).length > 0 && d)');
    check(devices.some((d) => d.online && d.kavId === 'KAV-0001'), 'the page lists the registered device');

    const cases = args.only ? args.only.split(',') : null;
    const run = async (name, fn) => {
      if (cases && !cases.includes(name)) return undefined;
      const started = Date.now();
      console.log(`== ${name}`);
      try {
        return await fn();
      } finally {
        console.log(`   (${Date.now() - started} ms)`);
      }
    };
    await run('deny', denyCase);
    const first = await run('approve', approveCase);
    await run('bad-input', badInputCase);
    await wd.screenshot(join(args.out, 'session-e2e-running-720x560.png'));
    await run('deny-while-running', denyWhileRunningCase);
    const second = await run('second-approval', () => secondApprovalCase(first));
    await run('customer-disconnect', () => customerDisconnectCase(second));
    await run('technician-end', technicianEndCase);
    await run('watchdog', () => watchdogCase(watchdogMs));
    await run('browser-killed', browserKilledCase);
    await closeWindow(wd, driver);
  } catch (e) {
    checks.failures += 1;
    console.log(`FAIL ${e.stack || e}`);
    await wd.screenshot(join(args.out, 'session-e2e-failure.png')).catch(() => {});
  } finally {
    if (checks.failures > 0) {
      processes.dumpOutputs();
      if (page) console.log(`--- page console:\n${page.console.slice(-40).join('\n')}`);
      console.log(`--- agent log (end):\n${productLog().slice(-6000)}`);
    }
    processes.stopAll();
  }
  finish(checks);
}

if (args.inner) await inner(); else await outer();
