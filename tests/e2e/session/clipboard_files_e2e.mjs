// End-to-end test of the clipboard and of received files in a hosted session: kav-connect
// under Xvfb through WebKitWebDriver, the local development backend and headless Chromium
// on the technician's page, in the two network namespaces of session_e2e.mjs. The PC's
// clipboard is read and set with xclip on the agent's display; files land in the test's
// own $HOME/Downloads/KavConnect.
//
//   node clipboard_files_e2e.mjs --binary build/kav-connect --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key --out build
//
// It needs root (namespaces), Chromium and xclip, and exits with 77 (a skip) without them.
// Figures are printed, not checked: the rate of the link and of a 50 MiB file (MB/s). At the
// end the window is closed in the middle of a transfer, and the agent started again over
// work files planted in its folder.

import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Chromium } from '../lib/chromium.mjs';
import { invokeCommand as hostedInvokeCommand, productLog as hostedProductLog, runHosted } from '../lib/hosted_session.mjs';
import { ADDRESS_A } from '../lib/netns.mjs';
import { Checks, DevBackend, Processes, agentEnv, closeWindow, finish, openWindow, parseArgs, sleep, until } from '../lib/window_rig.mjs';

const args = parseArgs(['binary', 'backend', 'key-file', 'out']);

async function outer() {
  await runHosted(fileURLToPath(import.meta.url), 'the clipboard and files test', ['xclip'], 'kavclf-');
}

// ---- inner: the run -----------------------------------------------------------------------

const processes = new Processes();
const checks = new Checks();
const check = checks.check.bind(checks);
let wd;
let page;
let home;
let scratch;
let xenv;

const tech = (expression) => page.evaluate(expression);
const untilTech = (what, expression, timeoutMs = 30000) => until(what, () => tech(expression), timeoutMs);
const received = () => join(home, 'Downloads', 'KavConnect');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const productLog = () => hostedProductLog(home);

const invokeCommand = (command, commandArgs) => hostedInvokeCommand(wd, command, commandArgs);
const agentStatus = async () => (await invokeCommand('get_agent_status', {})).ok;

async function clickXPath(what, xpath, timeoutMs = 15000) {
  await until(what, async () => {
    await wd.click(await wd.findByXPath(xpath));
    return true;
  }, timeoutMs);
}

// ---- the PC's clipboard through xclip ----

let xclipFiles = 0;
function xclipSet(text) {
  const file = join(scratch, `clip-${xclipFiles += 1}`);
  writeFileSync(file, text);
  execFileSync('xclip', ['-selection', 'clipboard', '-i', file], { env: xenv, stdio: 'ignore' });
}
function xclipGet() {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { env: xenv, timeout: 10000, maxBuffer: 8 << 20 }).toString();
  } catch {
    return null;
  }
}

// What the agent sent on a channel, read: [{type, ...}], oldest first.
async function agentMessages(label) {
  const list = await tech(`kavTech.messages(${JSON.stringify(label)})`);
  return list.filter((m) => m.direction === 'in' && m.plaintext).map((m) => JSON.parse(m.plaintext));
}
const clipTexts = async () => (await agentMessages('kav-clipboard')).filter((m) => m.type === 'clipboard_text').map((m) => m.text);
const sendClip = (message) => tech(`kavTech.send('kav-clipboard', ${JSON.stringify(JSON.stringify(message))})`);
const sendFile = (message) => tech(`kavTech.send('kav-file', ${JSON.stringify(JSON.stringify(message))})`);

// Runs `body` in the page with `button` (an id) checked first: false when it is disabled.
const clickInPage = (button, body = '') => tech(`(() => {
  ${body}
  const button = document.getElementById(${JSON.stringify(button)});
  if (button.disabled) return false;
  button.click();
  return true;
})()`);

async function startSession() {
  await tech(`kavTech.request(${JSON.stringify({ permissions: { remoteControl: false, clipboard: true, fileTransfer: true }, iceServers: [] })})`);
  await until('the consent screen', () => wd.findByXPath("//section[@id='pending-request']"));
  await clickXPath('Approve', "//button[normalize-space()='Approve' and not(@disabled)]");
  const connected = await untilTech('Connected', "kavTech.state().connectionState === 'connected'", 30000).catch(() => false);
  check(connected, 'the browser connected');
  await until('the running session', () => wd.findByXPath("//section[@id='active-session']"));
}

// ---- clipboard ----

async function clipboardCases() {
  // The first text the watcher sees is its baseline; the next change is sent.
  xclipSet('baseline on the PC');
  await sleep(2000);
  xclipSet('copied on the PC \u00e9\u2713');
  const fromPc = await until('the PC text on the page',
    async () => (await clipTexts()).includes('copied on the PC \u00e9\u2713'), 10000).catch(() => false);
  check(fromPc, 'text copied on the PC reaches the page');
  check(!(await clipTexts()).includes('baseline on the PC'), 'the baseline is not sent');

  await sendClip({ type: 'clipboard_text', text: 'from the technician \u00fc', timestamp: Date.now() });
  const onPc = await until('the technician text on the PC', () => xclipGet() === 'from the technician \u00fc', 10000).catch(() => false);
  check(onPc, 'text from the page is what the PC clipboard holds');
  await sleep(2500);
  check(!(await clipTexts()).includes('from the technician \u00fc'), 'the technician text does not come back (no echo)');

  // The page's clipboard panel, as a person uses it.
  const markup = '<b>bold</b> on the PC';
  xclipSet(markup);
  const shown = await untilTech('the PC text in the panel',
    `document.getElementById('clipboard-from-pc').textContent === ${JSON.stringify(markup)}`, 10000).catch(() => false);
  check(shown && await tech("document.querySelector('#clipboard-from-pc b') === null"), 'the panel shows the PC text as text');
  const typed = 'typed on the page \u00fc\n<i>second line</i>';
  const clicked = await clickInPage('clipboard-send', `document.getElementById('clipboard-text').value = ${JSON.stringify(typed)};`);
  check(clicked, 'Send to PC is enabled while sharing is on');
  const typedOnPc = await until('the typed text on the PC', () => xclipGet() === typed, 10000).catch(() => false);
  check(typedOnPc, 'the text sent with Send to PC is what the PC clipboard holds');

  // A large text within the 64 KiB message that the agent takes once sealed (a 1 MiB text
  // is the X11 layer's own test).
  const large = '\u00e9'.repeat(20000);
  const sentLarge = await tech(`kavTech.send('kav-clipboard', JSON.stringify({ type: 'clipboard_text', text: '\u00e9'.repeat(20000), timestamp: 1 }))`);
  check(sentLarge.ok, 'the page sent a 40000-byte text', `${JSON.stringify(sentLarge)} max ${(await tech('kavTech.state()')).maxMessageSize}`);
  const largeOnPc = await until('the large text on the PC', () => xclipGet() === large, 15000).catch(() => false);
  check(largeOnPc, 'a 40000-byte text from the page is read whole by xclip');

  // Too long and empty texts stay on the PC.
  const before = (await clipTexts()).length;
  xclipSet('x'.repeat(65537));
  await sleep(2000);
  xclipSet('');
  await sleep(2000);
  check((await clipTexts()).length === before, 'texts over 65536 bytes or empty are not sent');
  xclipSet('y'.repeat(65536));
  const most = await until('a 65536-byte text', async () => (await clipTexts()).length === before + 1, 10000).catch(() => false);
  check(most, 'a text of exactly 65536 bytes is sent');

  // The user switches sharing off in the window: nothing flows either way.
  await clickXPath('the clipboard switch', "//label[@for='session-clipboard']");
  const off = await until('sharing off', async () => (await agentStatus())?.activeSession?.clipboardEnabled === false, 10000).catch(() => false);
  check(off, 'the window switch turns sharing off');
  const toggles = (await agentMessages('kav-clipboard')).filter((m) => m.type === 'clipboard_toggle');
  check(toggles.length === 1 && toggles[0].enabled === false, 'the technician is told sharing is off');
  check(await tech("!document.getElementById('clipboard-sync').checked && document.getElementById('clipboard-send').disabled"),
    "the page's switch reads off and Send to PC is disabled");
  const offCount = (await clipTexts()).length;
  xclipSet('copied while off');
  await sendClip({ type: 'clipboard_text', text: 'sent while off', timestamp: 1 });
  await sleep(2500);
  check((await clipTexts()).length === offCount, 'nothing copied on the PC is sent while off');
  check(xclipGet() === 'copied while off', 'nothing from the page is written while off');

  await sendClip({ type: 'clipboard_toggle', enabled: true });
  await sleep(1000);
  check((await agentStatus())?.activeSession?.clipboardEnabled === false,
    "the technician's toggle cannot switch on what the user switched off");

  await clickXPath('the clipboard switch', "//label[@for='session-clipboard']");
  const on = await until('sharing on', async () => (await agentStatus())?.activeSession?.clipboardEnabled === true, 10000).catch(() => false);
  check(on, 'the window switch turns sharing on again');
  await sendClip({ type: 'clipboard_toggle', enabled: false });
  const paused = await until('paused by the technician', async () => (await agentStatus())?.activeSession?.clipboardEnabled === false, 10000).catch(() => false);
  check(paused, 'the technician may pause what the user allows');
  await sendClip({ type: 'clipboard_toggle', enabled: true });
  const resumed = await until('resumed by the technician', async () => (await agentStatus())?.activeSession?.clipboardEnabled === true, 10000).catch(() => false);
  check(resumed, 'and resume it');
}

// ---- files ----

let transfers = 0;
function offerOf(id, name, bytes, overrides = {}) {
  return {
    type: 'file_offer', transferId: id, direction: 'viewer_to_host', fileName: name,
    fileSizeBytes: bytes.length, mimeType: 'application/octet-stream', sha256: sha256(bytes),
    chunkSize: 16384, totalChunks: Math.max(1, Math.ceil(bytes.length / 16384)), ...overrides,
  };
}

async function sendChunks(id, bytes, chunkSize = 16384) {
  // Built in the page from one base64 text, so the test does not ship every chunk over CDP.
  await tech(`(async () => {
    const all = Uint8Array.from(atob(${JSON.stringify(Buffer.from(bytes).toString('base64'))}), (c) => c.charCodeAt(0));
    for (let i = 0, index = 0; i < all.length; i += ${chunkSize}, index += 1) {
      let text = '';
      const part = all.subarray(i, i + ${chunkSize});
      for (let j = 0; j < part.length; j += 1) text += String.fromCharCode(part[j]);
      const message = JSON.stringify({ type: 'file_chunk', transferId: ${JSON.stringify(id)}, chunkIndex: index, dataBase64: btoa(text) });
      // A full send queue refuses the message: wait and send it again.
      while (!(await kavTech.send('kav-file', message)).ok) await new Promise((r) => setTimeout(r, 20));
    }
  })()`);
}

async function fileEntry(id) {
  const status = await agentStatus();
  return (status?.pendingFiles || []).find((f) => f.transferId === id) || null;
}

async function answerInWindow(id, button) {
  await clickXPath(`${button} for ${id}`,
    `//li[@data-transfer-id='${id}']//button[normalize-space()='${button}' and not(@disabled)]`);
}

async function agentFileMessage(id, type, timeoutMs = 10000) {
  return until(`${type} for ${id}`,
    async () => (await agentMessages('kav-file')).find((m) => m.transferId === id && m.type === type), timeoutMs).catch(() => null);
}

async function sendWholeFile(name, bytes, overrides = {}) {
  const id = `t${transfers += 1}`;
  await sendFile(offerOf(id, name, bytes, overrides));
  await until(`the offer ${id} in the window`, () => wd.findByXPath(`//li[@data-transfer-id='${id}']//button[normalize-space()='Accept']`));
  await answerInWindow(id, 'Accept');
  check(Boolean(await agentFileMessage(id, 'file_accept')), `${name}: accepted in the window, file_accept sent`);
  await sendChunks(id, bytes);
  await sendFile({ type: 'file_complete', transferId: id, sha256: sha256(bytes) });
  return id;
}

async function fileCases() {
  const content = Buffer.from(Array.from({ length: 100000 }, (_, i) => (i * 7) % 256));
  const id = await sendWholeFile('report.bin', content);
  const saved = await until('the saved file', async () => (await fileEntry(id))?.status === 'completed', 15000).catch(() => false);
  check(saved, 'the accepted file is completed');
  check(existsSync(join(received(), 'report.bin')) && sha256(readFileSync(join(received(), 'report.bin'))) === sha256(content),
    'the saved file holds the offered bytes (digest)');
  await until('the saved line', () => wd.findByXPath(`//li[@data-transfer-id='${id}']//*[contains(., 'Saved in Downloads')]`), 5000)
    .then(() => check(true, 'the window says where the file was saved'), () => check(false, 'the window says where the file was saved'));

  // The page's file panel: a file chosen in the input and sent with the button.
  const fromPage = Buffer.from(Array.from({ length: 40000 }, (_, i) => (i * 13 + 5) % 251));
  const chosen = await clickInPage('file-send', `
    const picked = new DataTransfer();
    const bytes = Uint8Array.from(atob(${JSON.stringify(fromPage.toString('base64'))}), (c) => c.charCodeAt(0));
    picked.items.add(new File([bytes], 'from-the-page.bin', { type: 'application/octet-stream' }));
    document.getElementById('file-input').files = picked.files;`);
  check(chosen, 'Send file is enabled in a connected session');
  const pageId = await untilTech('the page offer',
    "kavTech.state().files.find((f) => f.name === 'from-the-page.bin')?.transferId", 10000).catch(() => null);
  await until('the page offer in the window', () => wd.findByXPath(`//li[@data-transfer-id='${pageId}']//button[normalize-space()='Accept']`));
  const statusOf = (transferId) => tech(`document.querySelector('#files li[data-transfer-id="${transferId}"] .file-status')?.textContent`);
  check(await statusOf(pageId) === 'Waiting for the user on the PC', 'the page shows the file waiting for the user', await statusOf(pageId));
  await answerInWindow(pageId, 'Accept');
  const pageSaved = await until('the page file saved', async () => (await fileEntry(pageId))?.status === 'completed', 15000).catch(() => false);
  check(pageSaved && readFileSync(join(received(), 'from-the-page.bin')).equals(fromPage), 'a file sent with Send file arrives intact');
  const pageDone = await until('done on the page', async () => (await statusOf(pageId))?.startsWith('Done'), 5000).catch(() => false);
  check(pageDone, 'the page shows the file as done', await statusOf(pageId));

  // Declined in the window.
  const declined = `t${transfers += 1}`;
  await sendFile(offerOf(declined, 'declined.bin', content));
  await until('the declined offer', () => wd.findByXPath(`//li[@data-transfer-id='${declined}']//button[normalize-space()='Decline']`));
  await answerInWindow(declined, 'Decline');
  const reject = await agentFileMessage(declined, 'file_reject');
  check(reject?.reason === 'Customer declined file', 'declined: file_reject "Customer declined file"', JSON.stringify(reject));
  await sendChunks(declined, content);
  await sendFile({ type: 'file_complete', transferId: declined, sha256: sha256(content) });

  // Cancelled midway.
  const cancelled = `t${transfers += 1}`;
  await sendFile(offerOf(cancelled, 'cancelled.bin', content));
  await until('the cancelled offer', () => wd.findByXPath(`//li[@data-transfer-id='${cancelled}']//button[normalize-space()='Accept']`));
  await answerInWindow(cancelled, 'Accept');
  await agentFileMessage(cancelled, 'file_accept');
  await sendChunks(cancelled, content.subarray(0, 30000));
  await sendFile({ type: 'file_cancel', transferId: cancelled, reason: 'changed my mind' });
  await sendFile({ type: 'file_complete', transferId: cancelled, sha256: sha256(content) });
  const cancelledEntry = await until('cancelled', async () => (await fileEntry(cancelled))?.status === 'cancelled', 10000).catch(() => false);
  check(cancelledEntry, 'cancelled: the entry reads cancelled');

  // Digest mismatch.
  const tampered = Buffer.from(content);
  tampered[5] ^= 1;
  const bad = `t${transfers += 1}`;
  await sendFile(offerOf(bad, 'mismatch.bin', content));
  await until('the mismatch offer', () => wd.findByXPath(`//li[@data-transfer-id='${bad}']//button[normalize-space()='Accept']`));
  await answerInWindow(bad, 'Accept');
  await agentFileMessage(bad, 'file_accept');
  await sendChunks(bad, tampered);
  await sendFile({ type: 'file_complete', transferId: bad, sha256: sha256(content) });
  const error = await agentFileMessage(bad, 'file_error');
  check(error?.error === 'SHA-256 integrity check failed', 'digest mismatch: file_error "SHA-256 integrity check failed"', JSON.stringify(error));
  const failed = await until('the failed entry', async () => (await fileEntry(bad))?.status === 'failed', 10000).catch(() => false);
  check(failed && (await fileEntry(bad)).error === 'SHA-256 integrity check failed', 'digest mismatch: the entry reads failed with the error');
  await until('the failed line', () => wd.findByXPath(`//li[@data-transfer-id='${bad}']//*[normalize-space()='Failed: SHA-256 integrity check failed']`), 5000)
    .then(() => check(true, 'digest mismatch: the window shows the error'), () => check(false, 'digest mismatch: the window shows the error'));

  // Names that try to leave the folder.
  const names = [
    ['../../outside.txt', 'outside.txt'],
    ['C:\\Windows\\System32\\drive.txt', 'drive.txt'],
    ['dir/sub/..', 'received_file.bin'],
    ['nul\u0000byte.txt', 'nul_byte.txt'],
    ['a*b:c?d"e<f>g|h\\i', 'i'],
    ['star*colon:q?.txt', 'star_colon_q_.txt'],
  ];
  for (const [offered, cleaned] of names) {
    const small = Buffer.from(`content of ${cleaned}`);
    const nameId = await sendWholeFile(offered, small);
    const done = await until(`saved ${cleaned}`, async () => (await fileEntry(nameId))?.status === 'completed', 10000).catch(() => false);
    check(done && readFileSync(join(received(), cleaned)).equals(small), `"${JSON.stringify(offered)}" lands as ${cleaned}`);
  }
  check(!existsSync(join(home, 'outside.txt')) && !existsSync(join(home, 'Downloads', 'outside.txt')), 'nothing lands outside the folder');

  // Offers too large for the session are refused; the session goes on.
  const huge = `t${transfers += 1}`;
  await sendFile(offerOf(huge, 'huge.bin', Buffer.alloc(1), { totalChunks: 9007199254740991 }));
  const hugeReject = await agentFileMessage(huge, 'file_reject');
  check(hugeReject?.reason === 'File too large for this session', 'a huge totalChunks is refused', JSON.stringify(hugeReject));
  const big = `t${transfers += 1}`;
  await sendFile(offerOf(big, 'big.bin', Buffer.alloc(1), { fileSizeBytes: 5 * 1024 ** 3 }));
  const bigReject = await agentFileMessage(big, 'file_reject');
  check(bigReject?.reason === 'File too large for this session', 'a huge fileSizeBytes is refused', JSON.stringify(bigReject));

  // Bad input on kav-file changes nothing.
  const badId = `t${transfers += 1}`;
  await sendFile(offerOf(badId, 'bad-input.bin', Buffer.from('abcd')));
  await until('the bad-input offer', () => wd.findByXPath(`//li[@data-transfer-id='${badId}']//button[normalize-space()='Accept']`));
  await answerInWindow(badId, 'Accept');
  await agentFileMessage(badId, 'file_accept');
  for (const text of [
    'not json',
    JSON.stringify({ type: 'file_chunk', transferId: badId, chunkIndex: 7, dataBase64: 'YWJjZA==' }),
    JSON.stringify({ type: 'file_chunk', transferId: badId, chunkIndex: 0, dataBase64: 'YWJjZA' }),
    JSON.stringify({ type: 'file_chunk', transferId: 'nobody', chunkIndex: 0, dataBase64: 'YWJjZA==' }),
    '{"type":"file_chunk","transferId":"x","transferId":"y","chunkIndex":0,"dataBase64":"YWJjZA=="}',
  ]) await tech(`kavTech.send('kav-file', ${JSON.stringify(text)})`);
  await tech("kavTech.sendRawOfLength('kav-file', 16 * 1024 * 1024)").catch(() => null);
  await sleep(1000);
  check((await fileEntry(badId))?.receivedBytes === 0, 'bad chunks are dropped');
  await sendChunks(badId, Buffer.from('abcd'));
  await sendFile({ type: 'file_complete', transferId: badId, sha256: sha256(Buffer.from('abcd')) });
  const after = await until('the file after bad input', async () => (await fileEntry(badId))?.status === 'completed', 10000).catch(() => false);
  check(after, 'the session goes on after bad input');

  // A second file of the same name replaces the first, only once complete.
  const second = Buffer.from('second version of the report');
  const replaceId = `t${transfers += 1}`;
  await sendFile(offerOf(replaceId, 'report.bin', second));
  await until('the replacing offer', () => wd.findByXPath(`//li[@data-transfer-id='${replaceId}']//button[normalize-space()='Accept']`));
  await answerInWindow(replaceId, 'Accept');
  await agentFileMessage(replaceId, 'file_accept');
  await sendChunks(replaceId, second.subarray(0, 10));
  await sleep(500);
  check(sha256(readFileSync(join(received(), 'report.bin'))) === sha256(content), 'the old file stays while the new one is incomplete');
  await sendChunks(replaceId, second);
  await sendFile({ type: 'file_complete', transferId: replaceId, sha256: sha256(second) });
  await until('replaced', async () => (await fileEntry(replaceId))?.status === 'completed', 10000).catch(() => false);
  check(readFileSync(join(received(), 'report.bin')).equals(second), 'the complete second file replaced the first');
  check(readdirSync(received()).every((n) => !n.startsWith('.kav-receiving')), 'no temporary file is left');

  // Figures: the rate of the link itself (unsealed 16 KiB messages on a channel of their
  // own, before and after the file, as the machine's load moves it) and of a 50 MiB file
  // sent as Send file sends it, saved and checked on the PC. A file byte takes about 1.8
  // bytes on the wire (base64 in the JSON, then base64 of the sealed bytes), so the wire
  // rate of the file is printed too.
  const size = 50 * 1024 * 1024;
  const linkRate = async () => {
    const link = await tech(`kavTech.linkRate(${size / 16384}, 16384)`);
    return link.bytes / link.ms / 1000;
  };
  const linkBefore = await linkRate();
  const rateId = await tech(`kavTech.sendFileOfSize('fifty.bin', ${size})`);
  await until('the 50 MiB offer', () => wd.findByXPath(`//li[@data-transfer-id='${rateId}']//button[normalize-space()='Accept']`));
  await answerInWindow(rateId, 'Accept');
  const fiftyDone = await until('the 50 MiB file', async () => (await fileEntry(rateId))?.status === 'completed', 180000).catch(() => false);
  const ended = Date.now();
  check(fiftyDone && sha256(readFileSync(join(received(), 'fifty.bin'))) === sha256(Buffer.alloc(size, 0x5a)),
    'the 50 MiB file is saved intact');
  const sent = (await tech('kavTech.state()')).files.find((f) => f.transferId === rateId);
  const linkAfter = await linkRate();
  const link = (linkBefore + linkAfter) / 2;
  const seconds = (ended - sent.startedAt) / 1000;
  const fileRate = size / seconds / 1e6;
  const wireRate = sent.wireBytes / seconds / 1e6;
  console.log(`figure: link ${link.toFixed(1)} MB/s (${linkBefore.toFixed(1)} before the file, ${linkAfter.toFixed(1)} after); `
    + `file ${fileRate.toFixed(1)} MB/s (50 MiB from file_accept to saved in ${seconds.toFixed(2)} s, `
    + `${wireRate.toFixed(1)} MB/s on the wire); file / link ${(fileRate / link).toFixed(2)}, on the wire ${(wireRate / link).toFixed(2)}`);
}

// ---- the agent's exit in the middle of a transfer, and its next start ----

const workFiles = () => readdirSync(received()).filter((n) => n.startsWith('.kav-receiving-'));

// The agent is the driver's child.
function childrenOf(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
  } catch {
    return [];
  }
}
const running = (pid) => {
  try { return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')); } catch { return false; }
};

async function closedMidTransfer(driver) {
  const size = 200 * 1024 * 1024;
  const id = await tech(`kavTech.sendFileOfSize('interrupted.bin', ${size})`);
  await until('the 200 MiB offer', () => wd.findByXPath(`//li[@data-transfer-id='${id}']//button[normalize-space()='Accept']`));
  await answerInWindow(id, 'Accept');
  const underWay = await until('the transfer under way',
    async () => (await fileEntry(id))?.receivedBytes > (2 << 20) && workFiles().length === 1, 60000).catch(() => false);
  check(underWay, 'closing mid-transfer: 2 MiB of 200 MiB arrived, into a work file');
  const [agent] = childrenOf(driver.pid);
  await wd.closeCurrentWindow().catch(() => null);
  const exited = await until('the agent exits', () => !running(agent), 30000).catch(() => false);
  check(Boolean(agent) && exited, 'closing mid-transfer: the agent exits when its window closes');
  check(workFiles().length === 0, 'closing mid-transfer: no work file is left', workFiles().join(', '));
  check(!existsSync(join(received(), 'interrupted.bin')), 'closing mid-transfer: no part of the file is saved');
  try { process.kill(-driver.pid, 'SIGTERM'); } catch { /* gone */ }
  await sleep(200);
}

async function startOverLeftovers(env) {
  const leftover = join(received(), '.kav-receiving-0123456789abcdef');
  const link = join(received(), '.kav-receiving-fedcba9876543210');
  const victim = join(home, 'victim.txt');
  writeFileSync(leftover, Buffer.alloc(1 << 20, 1));
  writeFileSync(victim, 'keep me');
  symlinkSync(victim, link);
  let driver;
  ({ driver, wd } = await openWindow(processes, env, args.binary));
  const online = await until('the agent online again', async () => (await agentStatus())?.connectionState === 'online', 30000).catch(() => false);
  check(online, 'a new start goes online');
  check(!existsSync(leftover), 'a new start removes the work file an earlier run left');
  check(lstatSync(link).isSymbolicLink() && readFileSync(victim, 'utf8') === 'keep me',
    'a link named like a work file stays, and what it points to is untouched');
  check(productLog().includes('Removed 1 unfinished received file(s) that an earlier run left in'),
    'the start says what it removed');
  await closeWindow(wd, driver);
}

async function inner() {
  home = mkdtempSync(join(tmpdir(), 'kav-clipfiles-e2e-'));
  scratch = mkdtempSync(join(tmpdir(), 'kav-clipfiles-e2e-scratch-'));
  const profile = mkdtempSync(join(tmpdir(), 'kav-clipfiles-e2e-chromium-'));
  for (const folder of [home, scratch, profile]) processes.cleanups.push(() => rmSync(folder, { recursive: true, force: true }));
  try {
    const backend = new DevBackend(processes, args.backend, { host: ADDRESS_A, keyFile: args['key-file'] });
    const url = await backend.url();
    const display = await processes.startXvfb();
    xenv = { ...process.env, DISPLAY: display };
    const env = agentEnv(home, display, url);
    delete env.USERPROFILE;
    let driver;
    ({ driver, wd } = await openWindow(processes, env, args.binary));
    await wd.setRect(720, 700);
    await until('the agent online', async () => (await agentStatus())?.connectionState === 'online', 30000);

    const browser = new Chromium(processes, args.chromium, profile,
      { prefix: ['ip', 'netns', 'exec', args['netns-b']], secureOrigins: [url] });
    page = await browser.open(`${url}/technician/`);
    await until('the technician page', () => tech('window.kavTech && window.kavTech.ready.then(() => true)'));
    await untilTech('the device on the page', 'kavTech.devices().then((d) => d.some((x) => x.online))');

    await startSession();
    console.log('== clipboard');
    await clipboardCases();
    console.log('== files');
    await fileCases();
    await wd.screenshot(join(args.out, 'clipboard-files-e2e-720x700.png'));
    console.log('== exit mid-transfer, then a start over leftovers');
    await closedMidTransfer(driver);
    await startOverLeftovers(env);
  } catch (e) {
    checks.failures += 1;
    console.log(`FAIL ${e.stack || e}`);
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
