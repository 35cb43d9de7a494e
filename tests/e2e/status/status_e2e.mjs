// End-to-end test of the status, support and server screens in the real window: kav-connect
// under Xvfb, driven through WebKitWebDriver, connected to the local development backend.
//
//   node status_e2e.mjs --binary build/kav-connect --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key --out build
//
// Checks: the status screen shows the agent online with the identity the backend issued;
// a connection request pushed by the backend appears with the technician's name,
// organisation (once), reason and requested permissions (screenshot at 720 x 560); a
// session's Disconnect asks first, and a session's end, by either side, leaves a notice; a
// support message written in the window reaches the backend and shows in the conversation,
// which takes the window's height, and neither a notice nor the counter moves the form's
// fields; moving to the server
// again makes the agent register anew, and WebKit's processes hold none of the agent's
// connections; a refused registration shows offline with its error on one line and the
// note that the agent retries; the firewall state, quiet while unknown, with the fix and
// its answer where a rule blocks the agent (a scripted netsh stands in for Windows'); the
// log folder opened from This PC; and a server address the agent could never reach is
// refused beside its field, with nothing saved. Every process is ended in all cases.

import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, DevBackend, Processes, agentEnv, closeWindow, finish, openWindow, parseArgs, until } from '../lib/window_rig.mjs';

const args = parseArgs(['binary', 'backend', 'key-file', 'out']);

const processes = new Processes();
const checks = new Checks();
const check = checks.check.bind(checks);

const request = {
  sessionId: 'sess-e2e-1',
  sessionToken: 'never-shown',
  agentId: 'agent-42',
  agentName: 'Ada Lovelace',
  agentEmail: 'ada@helpdesk.example',
  organizationName: 'Northwind Helpdesk',
  reason: 'Printer setup after the office move',
  expiresAt: '2026-12-21T23:30:00Z',
  requestedPermissions: { remoteControl: true, clipboard: true, fileTransfer: false },
};

async function textOf(wd, xpath) {
  return wd.text(await wd.findByXPath(xpath));
}

// Brought to the middle of the window (the window scrolls at its smaller sizes).
function showCentred(wd, id) {
  return wd.execute('document.getElementById(arguments[0]).scrollIntoView({ block: "center" }); return true;', id);
}

// The screen at both sizes the window is made for, the part about `id` in view, back at
// 720 x 560 afterwards.
async function screenshotsAt(wd, stem, id) {
  for (const [width, height] of [[1000, 700], [720, 560]]) {
    await wd.setRect(width, height);
    await showCentred(wd, id);
    check(await wd.execute('return document.documentElement.scrollWidth <= window.innerWidth;'),
      `${stem}: no horizontal scrolling at ${width} x ${height}`);
    await wd.screenshot(join(args.out, `${stem}-${width}x${height}.png`));
  }
}

// The stand-ins the agent finds instead of the system's programs: netsh prints the listing
// the test wrote last (none: it fails, as a netsh that cannot tell), xdg-open records the
// folder it was asked to show.
function writeStandins(home) {
  const bin = join(home, 'bin');
  mkdirSync(bin);
  const netsh = join(bin, 'netsh');
  writeFileSync(netsh, `#!/bin/sh\n[ -f "${bin}/listing" ] || exit 1\ncat "${bin}/listing"\n`);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${bin}/opened.tmp" && mv "${bin}/opened.tmp" "${bin}/opened"\n`);
  chmodSync(netsh, 0o755);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const listing = (action) => writeFileSync(join(bin, 'listing'),
    `\r\nRule Name:                            Kav Connect\r\n${'-'.repeat(70)}\r\nEnabled:                              Yes\r\n` +
    `Direction:                            In\r\nAction:                               ${action}\r\n` +
    `Program:                              ${realpathSync(args.binary).toUpperCase()}\r\nOk.\r\n`);
  return { bin, netsh, listing, opened: join(bin, 'opened') };
}

const firewallText = (wd) => wd.execute(
  "const e = document.getElementById('firewall-state'); return e && e.dataset.firewall !== 'checking' && e.textContent;");

// Entering the status screen checks the firewall, and its answer draws the screen anew:
// read the screen once that is done.
async function enterStatus(wd) {
  await wd.click(await wd.findByXPath("//button[@id='tab-status']"));
  return until('the firewall check', () => firewallText(wd));
}

// Unknown (this platform's answer) is shown quietly; a blocking rule brings the fix, whose
// answer (here: this platform has none) is shown; a check after the rule changed reads ok.
async function firewallTest(wd, standins) {
  check((await enterStatus(wd)) === 'Unknown', 'an unknown firewall reads Unknown');
  check(await wd.execute("return !document.getElementById('firewall-blocked') && !document.getElementById('firewall-error') && " +
    "getComputedStyle(document.getElementById('firewall-state')).fontWeight < 500;"),
  'an unknown firewall is shown quietly, with nothing to do');

  standins.listing('Block');
  // Entering the status screen checks again.
  await wd.click(await wd.findByXPath("//button[@id='tab-support']"));
  check((await enterStatus(wd)) === 'Blocks Kav Connect',
    'a rule that blocks the agent reads as blocking');
  check((await textOf(wd, "//div[@id='firewall-blocked']")).includes('your technician cannot connect'),
    'the user reads what the block means');
  await screenshotsAt(wd, 'status-e2e-firewall-blocked', 'firewall-blocked');
  await wd.click(await wd.findByXPath("//button[@id='firewall-fix']"));
  const error = await until('the fix answer', () =>
    wd.execute("const e = document.getElementById('firewall-error'); return e && e.textContent;"));
  check(error === 'The firewall could not be changed: The firewall fix is not available on this platform',
    'the fix\'s error is shown', error);
  check(await wd.execute("return Boolean(document.getElementById('firewall-fix'));"), 'the fix can be tried again');
  await screenshotsAt(wd, 'status-e2e-firewall-fix', 'firewall-error');

  // Where Windows accepts the elevated launch the fix answers null: that answer, which this
  // platform cannot give, is handed to the page in the agent's place, once.
  await wd.execute(`window.addEventListener('kav-ipc-call', function once(event) {
    const call = JSON.parse(event.detail);
    if (call.cmd !== 'fix_firewall') return;
    event.stopImmediatePropagation();
    window.removeEventListener('kav-ipc-call', once, true);
    document.dispatchEvent(new CustomEvent('kav-ipc-answer', { detail: JSON.stringify({ id: call.id, answer: { ok: null } }) }));
  }, true);`);
  await wd.click(await wd.findByXPath("//button[@id='firewall-fix']"));
  const answer = await until('the accepted fix', () =>
    wd.execute("const e = document.getElementById('firewall-answer'); return e && e.textContent;"));
  check(answer.startsWith('The firewall rules are being changed.') && answer.includes('Check again') &&
    !(await wd.execute("return Boolean(document.getElementById('firewall-error'));")),
  'an accepted fix says what comes next, and the earlier error is gone', answer);
  await screenshotsAt(wd, 'status-e2e-firewall-fix-accepted', 'firewall-answer');

  standins.listing('Allow');
  await wd.click(await wd.findByXPath("//button[@id='firewall-check']"));
  check((await until('the firewall after the change', () => firewallText(wd))) === 'Allows Kav Connect',
    'checking again reads the changed rule');
  check(await wd.execute("return !document.getElementById('firewall-blocked') && !document.getElementById('firewall-error');"),
    'an allowing firewall offers no fix and no stale error');
}

// The log folder opens from This PC: the file browser is asked for the agent's log folder.
async function logFolderTest(wd, home, standins) {
  await showCentred(wd, 'open-log-folder');
  await wd.click(await wd.findByXPath("//button[@id='open-log-folder']"));
  const said = await until('the log folder answer', async () => {
    const text = await textOf(wd, "//span[@id='log-folder-state']");
    return text && text !== 'Opening…' ? text : null;
  });
  check(said === 'Opened in a file window', 'opening the log folder says so', said);
  const opened = await until('the file browser', () => existsSync(standins.opened) && readFileSync(standins.opened, 'utf8'));
  const folder = join(home, '.local', 'state', 'KavVoda', 'logs');
  check(opened === `${folder}\n`, 'the file browser was asked for the log folder', opened);
  check(readdirSync(folder).includes('kav-connect.log'), 'the log folder holds the log');
  await screenshotsAt(wd, 'status-e2e-log-folder', 'log-folder');
}

async function statusTest(wd, backend) {
  await wd.setRect(720, 560);
  const online = await until('the status screen online', async () =>
    (await textOf(wd, "//span[@data-state='online']")) === 'Online', 30000);
  check(online, 'the status screen shows the agent online');
  await until('the first firewall check', () => firewallText(wd));
  const kavId = await until('the Kav ID', async () => {
    const text = await textOf(wd, "//dd[@id='kav-id']");
    return text.startsWith('KAV-') ? text : null;
  });
  check(kavId === 'KAV-0001', 'the Kav ID issued by the backend is shown', kavId);
  check((await textOf(wd, "//dd[@id='backend-url']")) === await backend.url(), 'the backend URL is shown');
  check((await textOf(wd, "//dd[@id='hostname']")).length > 0, 'the host name is shown');
  check((await textOf(wd, "//ul[@id='displays']")).length > 0, 'the display list is shown');
  await wd.screenshot(join(args.out, 'status-e2e-online.png'));

  // A request that runs out while it is shown turns to Expired with no change of status.
  const soon = {
    ...request, sessionId: 'sess-e2e-0', reason: 'Runs out soon', expiresAt: new Date(Date.now() + 4000).toISOString(),
  };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: soon });
  check(await until('the request before its expiry', () =>
    wd.execute("const b = document.getElementById('consent-approve'); return b && !b.disabled;")),
  'a request before its expiry can be approved');
  check(await until('the request running out', () =>
    wd.execute("return Boolean(document.getElementById('request-expired'));"), 15000),
  'a shown request turns to Expired once its expiry passes');

  // A technician asks to connect: the backend pushes the request over signaling.
  const pushed = await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: request });
  check(pushed.sockets === 1, 'the backend pushed the request to the agent', JSON.stringify(pushed));
  const shown = await until('the pending request', async () =>
    (await textOf(wd, "//dd[@id='request-reason']")) === request.reason);
  check(Boolean(shown), 'the pending request is shown');
  check((await textOf(wd, "//span[@data-state='pending_consent']")) === 'Connection request',
    'the state reads as a connection request');
  check((await textOf(wd, "//strong[@id='request-agent']")) === 'Ada Lovelace', 'the technician is named');
  check((await textOf(wd, "//strong[@id='request-organization']")) === 'Northwind Helpdesk',
    'the organisation is named');
  check(await wd.execute("return document.getElementById('pending-request').textContent" +
    ".split('Northwind Helpdesk').length === 2;"), 'the request names the organisation once');
  check((await textOf(wd, "//dd[@id='request-reason']")) === 'Printer setup after the office move',
    'the reason is shown');
  const expires = await textOf(wd, "//dd[@id='request-expires']");
  check(expires.includes('2026') && !expires.includes('T23:30'), 'the expiry reads as a local time', expires);
  const permissions = await textOf(wd, "//ul[@id='request-permissions']");
  check(permissions.includes('See the screen: requested') && permissions.includes('Control the screen: requested') &&
    permissions.includes('Clipboard: requested') && permissions.includes('Files: not requested'),
    'each requested right is shown in words', permissions);
  check(await wd.execute("return document.getElementById('grant-clipboard').checked && " +
    "!document.getElementById('grant-clipboard').disabled;"), 'the clipboard switch is on and can be changed');
  check(await wd.execute("return !document.getElementById('grant-files').checked && " +
    "document.getElementById('grant-files').disabled;"), 'the files switch is off and disabled (not requested)');
  check(await wd.execute("return document.getElementById('consent-approve').disabled;"),
    'an expired request cannot be approved');
  check((await textOf(wd, "//span[@id='request-expired']")) === 'Expired', 'the request shows as expired');
  const page = await wd.execute('return document.body.innerText;');
  check(!page.includes('never-shown') && !page.includes('agent-42'),
    'neither the session token nor the technician id reaches the page');
  check(await wd.execute('return document.documentElement.scrollWidth <= window.innerWidth;'),
    'no horizontal scrolling at 720 x 560');
  await wd.screenshot(join(args.out, 'status-e2e-request-720x560.png'));
}

// The running session's card is gone; the notice says why, until it is dismissed or the
// state changes.
async function endedNotice(wd) {
  await until('the end of the session on screen', async () =>
    !(await wd.execute("return Boolean(document.getElementById('active-session'));")));
  return until('the ended-session notice', async () =>
    wd.execute("const e = document.getElementById('session-ended-text'); return e && e.textContent;"));
}

async function terminates(backend, sessionId) {
  const state = await backend.command({ cmd: 'state' });
  return state.received.filter((r) => r.event === 'session:terminate' && r.payload.sessionId === sessionId);
}

// A fresh request approved with the clipboard switched off, the session it starts (the
// backend approves; no technician answers the offer), then the customer's Disconnect,
// which asks first.
async function sessionTest(wd, backend) {
  const fresh = {
    ...request,
    sessionId: 'sess-e2e-2',
    expiresAt: new Date(Date.now() + 3600 * 1000).toISOString(),
    requestedPermissions: { remoteControl: false, clipboard: true, fileTransfer: true },
  };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: fresh });
  await until('the fresh request', async () =>
    (await wd.execute("const b = document.getElementById('consent-approve'); return b && !b.disabled;")));
  const rights = await textOf(wd, "//ul[@id='request-permissions']");
  check(rights.includes('Control the screen: not requested') && rights.includes('Files: requested'),
    'the fresh request shows its rights', rights);
  await wd.screenshot(join(args.out, 'status-e2e-consent-720x560.png'));
  await wd.click(await wd.findByXPath("//label[@for='grant-clipboard']"));
  check(await wd.execute("return !document.getElementById('grant-clipboard').checked;"),
    'the clipboard switch turns off');
  await wd.click(await wd.findByXPath("//button[@id='consent-approve']"));
  const answer = await until('the consent response', async () => {
    const state = await backend.command({ cmd: 'state' });
    return state.received.find((r) => r.event === 'session:consent_response') || null;
  });
  check(JSON.stringify(answer.payload) ===
    '{"clipboardApproved":false,"decision":"APPROVED","fileTransferApproved":true,"sessionId":"sess-e2e-2"}',
  'the consent response carries the decision and the switches', JSON.stringify(answer.payload));

  await backend.command({ cmd: 'emit', event: 'session:approved', payload: { sessionId: 'sess-e2e-2', iceServers: [] } });
  const shown = await until('the running session', () => wd.findByXPath("//section[@id='active-session']"), 20000);
  check(Boolean(shown), 'the running session is shown');
  check((await textOf(wd, "//dd[@id='session-technician']")) === 'Ada Lovelace (Northwind Helpdesk)',
    'the connected technician is named');
  check((await textOf(wd, "//dd[@id='session-since']")).includes('less than a minute'), 'since when is shown');
  // Frames go out only when the screen changes: a still screen does not read as 0 fps.
  const figures = await textOf(wd, "//dd[@id='session-figures']");
  check(/^(Idle: a picture is sent whenever your screen changes|\d+ fps · \d+ kbit\/s)$/.test(figures) &&
    !figures.startsWith('0 fps · 0 '), 'the video figures are true and calm', figures);
  const offer = await until('the offer', async () => {
    const state = await backend.command({ cmd: 'state' });
    return state.received.find((r) => r.event === 'webrtc:offer') || null;
  });
  check(offer.payload.sessionId === 'sess-e2e-2' && offer.payload.sdp.type === 'offer' &&
    offer.payload.sdp.sdp.includes('a=msid:kav-stream kav-desktop'),
  'the agent sent its offer with the video track\'s ids');
  check(await wd.execute('return document.documentElement.scrollWidth <= window.innerWidth;'),
    'no horizontal scrolling in a session at 720 x 560');
  await wd.screenshot(join(args.out, 'status-e2e-session-720x560.png'));

  // The elevation button shows only while the agent runs without administrator rights; on
  // this platform it answers that there is no elevation.
  const hasElevate = await wd.execute("return Boolean(document.getElementById('session-elevate'));");
  const admin = await wd.execute(
    "return [...document.querySelectorAll('dt')].find((d) => d.textContent === 'Administrator')" +
    '.nextElementSibling.textContent;');
  check(hasElevate === (admin === 'No'), 'the elevation button shows exactly when not elevated', admin);
  if (hasElevate) {
    await wd.click(await wd.findByXPath("//button[@id='session-elevate']"));
    const refused = await until('the elevation answer', async () => {
      const text = await wd.execute("const e = document.getElementById('session-error'); return e && e.textContent;");
      return text || null;
    });
    check(refused.includes('Restarting with administrator rights is not available on this platform'),
      'the elevation button answers that this platform has no elevation', refused);
  }

  // Disconnect asks first; keeping the session ends nothing.
  await wd.click(await wd.findByXPath("//button[@id='session-disconnect']"));
  check((await textOf(wd, "//span[@id='session-disconnect-question']")).startsWith('End the support session?'),
    'Disconnect asks before it ends the session');
  await wd.screenshot(join(args.out, 'status-e2e-disconnect-720x560.png'));
  await wd.click(await wd.findByXPath("//button[@id='session-disconnect-cancel']"));
  check(await wd.execute("return Boolean(document.getElementById('session-disconnect')) && " +
    "!document.getElementById('session-disconnect-ask');"), 'keeping the session brings Disconnect back');
  await wd.click(await wd.findByXPath("//button[@id='session-disconnect']"));
  await wd.click(await wd.findByXPath("//button[@id='session-disconnect-confirm']"));
  const ended = await until('the end of the session', async () => (await terminates(backend, 'sess-e2e-2'))[0]);
  check(JSON.stringify(ended.payload) === '{"reason":"Customer ended session","sessionId":"sess-e2e-2"}',
    'Disconnect ends the session for the technician', JSON.stringify(ended.payload));
  await until('online again', async () => (await textOf(wd, "//span[@data-state='online']")) === 'Online');
  check((await endedNotice(wd)) === 'You ended the support session with Ada Lovelace.',
    'the status screen says that the user ended the session');
  check((await terminates(backend, 'sess-e2e-2')).length === 1, 'only the confirmed Disconnect ended the session');
  await wd.click(await wd.findByXPath("//button[@id='session-ended-dismiss']"));
  check(!(await wd.execute("return Boolean(document.getElementById('session-ended'));")), 'the notice can be dismissed');
}

// A session the technician's side ends (the backend's session:terminated): the notice says
// that it ended and goes with the next change of state, here the next request.
async function technicianEndTest(wd, backend) {
  const next = { ...request, sessionId: 'sess-e2e-3', expiresAt: new Date(Date.now() + 3600 * 1000).toISOString() };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: next });
  await until('the next request', () =>
    wd.execute("const b = document.getElementById('consent-approve'); return b && !b.disabled;"));
  await wd.click(await wd.findByXPath("//button[@id='consent-approve']"));
  await until('the approval', async () => {
    const state = await backend.command({ cmd: 'state' });
    return state.received.some((r) => r.event === 'session:consent_response' && r.payload.sessionId === 'sess-e2e-3');
  });
  await backend.command({ cmd: 'emit', event: 'session:approved', payload: { sessionId: 'sess-e2e-3', iceServers: [] } });
  await until('the next session', () => wd.findByXPath("//section[@id='active-session']"), 20000);
  await backend.command({ cmd: 'emit', event: 'session:terminated', payload: { sessionId: 'sess-e2e-3' } });
  check((await endedNotice(wd)) === 'The support session with Ada Lovelace has ended.',
    'the status screen says that the session ended');
  await wd.screenshot(join(args.out, 'status-e2e-ended-720x560.png'));
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: { ...next, sessionId: 'sess-e2e-4' } });
  await until('the request after it', () => wd.findByXPath("//section[@id='pending-request']"));
  check(!(await wd.execute("return Boolean(document.getElementById('session-ended'));")),
    'the notice goes with the next change of state');
  await wd.click(await wd.findByXPath("//button[@id='consent-deny']"));
  await until('online after the denial', async () => (await textOf(wd, "//span[@data-state='online']")) === 'Online');
}

async function supportTest(wd, backend) {
  await backend.command({ cmd: 'support_post', body: 'Hello! How can we help?' });
  await wd.click(await wd.findByXPath("//button[@id='tab-support']"));
  await until('the support team message', async () =>
    (await textOf(wd, "//ol[@id='support-conversation']")).includes('Hello! How can we help?'));
  const contactWidth = () => wd.execute("return document.getElementById('support-contact').getBoundingClientRect().width;");
  const emptyWidth = await contactWidth();
  await wd.type(await wd.findByXPath("//textarea[@id='support-body']"), '  The printer is offline.  ');
  check((await contactWidth()) === emptyWidth, 'the contact field keeps its width as the counter grows');
  await wd.type(await wd.findByXPath("//input[@id='support-contact']"), 'me@example.org');
  await wd.click(await wd.findByXPath("//button[@id='support-send']"));
  await until('the sent message in the conversation', async () =>
    (await textOf(wd, "//ol[@id='support-conversation']")).includes('The printer is offline.'));
  const state = await backend.command({ cmd: 'state' });
  const post = state.supportRequests.find((r) => r.method === 'POST');
  check(post && post.verdict === null, 'the message went as a signed request', JSON.stringify(post));
  check(post && post.body === '{"body":"The printer is offline.","contact":"me@example.org"}',
    'the message was trimmed and carries the contact', post && post.body);
  await wd.screenshot(join(args.out, 'status-e2e-support-720x560.png'));
  // At 720 x 560 the conversation takes the height the form leaves, and a notice comes
  // below the form: the send button stays where it was.
  const layout = await wd.execute(`
    const chat = document.getElementById('support-conversation').getBoundingClientRect();
    const send = () => document.getElementById('support-send').getBoundingClientRect().top;
    const before = send();
    const notice = document.getElementById('support-error');
    notice.textContent = 'The conversation could not be loaded: a test notice';
    notice.removeAttribute('data-empty');
    const after = send();
    notice.textContent = '';
    notice.setAttribute('data-empty', '');
    return { chat: chat.height, moved: after - before, bottom: chat.bottom, inner: window.innerHeight };`);
  check(layout.chat >= 200, 'the conversation uses the window height at 720 x 560', JSON.stringify(layout));
  check(layout.moved === 0, 'a notice does not move the send button', JSON.stringify(layout));
}

// What the page says of typed addresses, and that it keeps an address the agent could
// never register with: nothing is saved and the agent stays where it was.
const addressCases = [
  ['', null],
  ['  ', null],
  ['support.example.com', null],
  [' https://support.example.com/ ', null],
  ['http://127.0.0.1:8080', null],
  ['localhost:3000', null],
  ['https://support.example.com/kav', null],
  ['https://bücher.example', null],
  ['https://[::1]:8443', null],
  ['support server', '“support server” is not a valid server name. Check the address, for example support.example.com.'],
  ['https://exa<mple.com', '“exa<mple.com” is not a valid server name. Check the address, for example support.example.com.'],
  ['https://support.example.com:99999', 'The port must be a number from 1 to 65535.'],
  ['https://xn--zz', '“xn--zz” is not a valid server name. Check the address, for example support.example.com.'],
  ['999.1.1.1', '“999.1.1.1” is not a valid server name. Check the address, for example support.example.com.'],
  ['ftp://support.example.com', 'The address must begin with https:// or http://, or with the server name.'],
  ['HTTPS://support.example.com', 'The address must begin with https:// or http://, or with the server name.'],
  ['https://', 'Enter the server name, for example support.example.com.'],
  ['https:///kav', 'Enter the server name, for example support.example.com.'],
  ['https://support.example.com/?id=1', 'A server address ends before any ? or #.'],
  ['support.example.com#top', 'A server address ends before any ? or #.'],
];

async function serverAddressTest(wd, home, backend) {
  await wd.click(await wd.findByXPath("//button[@id='tab-server']"));
  const answers = await wd.executeAsync(`const [cases, done] = arguments;
    import('/assets/backend_view.js').then((m) => done(cases.map((c) => m.backendAddressProblem(c[0]))),
      (e) => done(String(e)));`, addressCases);
  addressCases.forEach(([text, expected], i) => {
    check(answers[i] === expected, `the address ${JSON.stringify(text)} is judged as expected`, JSON.stringify(answers[i]));
  });

  const config = join(home, '.config', 'KavVoda', 'agent-config.json');
  const saved = readFileSync(config, 'utf8');
  const input = await wd.findByXPath("//input[@id='backend-input']");
  await wd.clear(input);
  await wd.type(input, 'support server');
  await wd.click(await wd.findByXPath("//button[@id='backend-connect']"));
  check((await textOf(wd, "//p[@id='backend-input-problem']")) === addressCases.find((c) => c[0] === 'support server')[1],
    'the problem is said beside the field');
  check(await wd.execute("return document.getElementById('backend-input').getAttribute('aria-invalid') === 'true' && " +
    "document.getElementById('backend-result').hidden;"), 'the field is marked and no switch is reported');
  await screenshotsAt(wd, 'status-e2e-server-address', 'backend-form');
  check(readFileSync(config, 'utf8') === saved, 'nothing is saved');
  await wd.type(input, '.example.com');
  check((await textOf(wd, "//p[@id='backend-input-problem']")) === '', 'editing the address clears the problem');
  await enterStatus(wd);
  const where = await until('the status screen', () => wd.execute(
    "const url = document.getElementById('backend-url'); const badge = document.querySelector('[data-state]');" +
    'return url && badge && { url: url.textContent, state: badge.dataset.state };'));
  check(where.url === await backend.url() && where.state === 'online', 'the agent keeps its server and stays online',
    JSON.stringify(where));
}

async function serverTest(wd, backend) {
  await wd.click(await wd.findByXPath("//button[@id='tab-server']"));
  const input = await wd.findByXPath("//input[@id='backend-input']");
  await wd.clear(input);
  await wd.type(input, ` ${await backend.url()}/ `);
  await wd.click(await wd.findByXPath("//button[@id='backend-connect']"));
  const result = await until('the switch result', async () => {
    const text = await textOf(wd, "//p[@id='backend-result']");
    return text ? text : null;
  });
  check(result.startsWith('Connecting to the server.'), 'the switch is accepted', result);
  check((await textOf(wd, "//p[@id='backend-input-problem']")) === '', 'a good address brings no problem');
  await wd.click(await wd.findByXPath("//button[@id='tab-status']"));
  const kavId = await until('the new registration', async () => {
    const text = await textOf(wd, "//dd[@id='kav-id']");
    return text === 'KAV-0002' && (await textOf(wd, "//span[@data-state='online']")) === 'Online' ? text : null;
  });
  check(kavId === 'KAV-0002', 'the agent registered anew and is online again');
}

// A registration refused with a web server's error page: the agent is offline, the page's
// text shows as one line beside the note that the agent retries on its own.
async function offlineTest(wd, backend) {
  await backend.command({ cmd: 'register', status: 500, type: 'text/html',
    body: '<html>\n  <body>\n    <h1>Internal error</h1>\n  </body>\n</html>\n' });
  await wd.click(await wd.findByXPath("//button[@id='tab-server']"));
  const input = await wd.findByXPath("//input[@id='backend-input']");
  await wd.clear(input);
  await wd.type(input, await backend.url());
  await wd.click(await wd.findByXPath("//button[@id='backend-connect']"));
  await enterStatus(wd);
  const error = await until('the registration error', async () => {
    const text = await wd.execute("const e = document.getElementById('last-error'); return e ? e.textContent : null;");
    return text && text.startsWith('Device registration failed') ? text : null;
  });
  check(error === 'Device registration failed (500 Internal Server Error): <html> <body> <h1>Internal error</h1> </body> </html>',
    'the error page shows as one line of text', JSON.stringify(error));
  const lines = await wd.execute(`
    const e = document.getElementById('last-error');
    return Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight));`);
  check(lines <= 2, 'the error takes one line on the screen', String(lines));
  check((await textOf(wd, "//p[@id='offline-hint']")).includes('keeps trying to connect on its own'),
    'an offline user reads that the agent retries on its own');
  await backend.command({ cmd: 'register' });
}

// The processes the agent starts (WebKit's, which keep every descriptor they inherit) hold
// none of the agent's connections to the backend, after a backend switch as well.
function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(entry));
    } catch { /* gone */ }
  }
  return out;
}

function socketInodes(pid) {
  const out = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (match) out.add(match[1]);
    } catch { /* closed meanwhile */ }
  }
  return out;
}

function backendConnections(port) {
  const out = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && parseInt(fields[2].split(':')[1], 16) === port) out.add(fields[9]);
    }
  }
  return out;
}

function descriptorTest(driverPid, port) {
  const agent = childrenOf(driverPid).find((pid) => {
    try { return readlinkSync(`/proc/${pid}/exe`).endsWith('kav-connect'); } catch { return false; }
  });
  check(Boolean(agent), 'the agent process is found');
  if (!agent) return;
  const connections = backendConnections(port);
  const own = [...socketInodes(agent)].filter((inode) => connections.has(inode));
  check(own.length > 0, 'the agent holds its connection to the backend');
  const helpers = childrenOf(agent);
  check(helpers.length > 0, 'the agent has started its web processes');
  for (const pid of helpers) {
    const held = [...socketInodes(pid)].filter((inode) => connections.has(inode));
    let name = String(pid);
    try { name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { /* gone */ }
    check(held.length === 0, `${name} holds no connection of the agent`, held.join(' '));
  }
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'kav-status-e2e-'));
  processes.cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  try {
    const backend = new DevBackend(processes, args.backend, { keyFile: args['key-file'] });
    const display = await processes.startXvfb();
    const standins = writeStandins(home);
    const env = agentEnv(home, display, await backend.url(),
      { KAV_E2E_NETSH: standins.netsh, PATH: `${standins.bin}:${process.env.PATH}` });
    const { driver, wd } = await openWindow(processes, env, args.binary);
    await statusTest(wd, backend);
    await firewallTest(wd, standins);
    await logFolderTest(wd, home, standins);
    await sessionTest(wd, backend);
    await technicianEndTest(wd, backend);
    await supportTest(wd, backend);
    await serverAddressTest(wd, home, backend);
    await serverTest(wd, backend);
    descriptorTest(driver.pid, Number(new URL(await backend.url()).port));
    await offlineTest(wd, backend);
    await closeWindow(wd, driver);
  } catch (e) {
    checks.failures += 1;
    console.log(`FAIL ${e.stack || e}`);
    processes.dumpOutputs();
  } finally {
    processes.stopAll();
  }
  if (!existsSync(join(args.out, 'status-e2e-request-720x560.png'))) checks.failures += 1;
  finish(checks);
}

main();
