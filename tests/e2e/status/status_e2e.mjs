// End-to-end test of the status, support and server screens in the real window: kav-connect
// under Xvfb, driven through WebKitWebDriver, connected to the local development backend.
//
//   node status_e2e.mjs --binary build/kav-connect --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key --out build
//
// Checks: the status screen shows the agent online with the identity the backend issued;
// a connection request pushed by the backend appears with the technician's name,
// organisation (once), reason and requested permissions, its texts without the
// bidirectional and other controls they came with (screenshots at 720 x 560 and
// 1000 x 700); a session's Disconnect asks first, and a session's end, by either side,
// leaves a notice; offline, a request cannot be answered and says why, and an answer lost
// with the connection leaves a notice; a request waiting while another screen is shown
// marks the Status tab; a support message written in the window reaches the backend and
// shows in the conversation, which takes the window's height, and neither a notice nor the
// counter moves the form's fields; a send error stays until the user sends again or
// dismisses it, a load error names the status line; Connect on the Server screen asks
// before it ends a running session, and the status screen says why it ended; moving to
// the server again makes the agent register anew, and WebKit's processes hold none of the
// agent's connections; a refused registration shows offline with its error on one line
// and the note that the agent retries, unless the error will come back at every try; the
// firewall state, quiet while unknown, with the fix and its answer where a rule blocks the
// agent (a scripted netsh stands in for Windows'); the log folder asked for from This PC,
// named; and a server address the agent could never reach is refused beside its field,
// with nothing saved. Every process is ended in all cases.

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
  const folder = join(home, '.local', 'state', 'KavVoda', 'logs');
  // Nobody can tell whether a file window showed it: the page says what it asked for.
  check(said === `Asked the system to open ${folder}`, 'opening the log folder names the folder', said);
  const opened = await until('the file browser', () => existsSync(standins.opened) && readFileSync(standins.opened, 'utf8'));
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
  // The technician's texts carry bidirectional and other controls: the e-mail would read
  // "support@your-bank.com", the organisation as the sender wishes.
  const fresh = {
    ...request,
    sessionId: 'sess-e2e-2',
    agentEmail: 'support@\u202emoc.knab-ruoy\u202c',
    organizationName: '\u2067Northwind\u200f Helpdesk\u2069',
    reason: 'Printer\tsetup\u061c after the \u001bmove\u200e\n(second floor)\u202d',
    expiresAt: new Date(Date.now() + 3600 * 1000).toISOString(),
    requestedPermissions: { remoteControl: false, clipboard: true, fileTransfer: true },
  };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: fresh });
  await until('the fresh request', async () =>
    (await wd.execute("const b = document.getElementById('consent-approve'); return b && !b.disabled;")));
  const rights = await textOf(wd, "//ul[@id='request-permissions']");
  check(rights.includes('Control the screen: not requested') && rights.includes('Files: requested'),
    'the fresh request shows its rights', rights);
  const fields = await wd.execute(`
    const text = (id) => document.getElementById(id).textContent;
    const card = document.getElementById('pending-request');
    return {
      email: text('request-email'), organization: text('request-organization'), reason: text('request-reason'),
      controls: /[\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]/.test(card.textContent),
      isolated: ['request-agent', 'request-organization', 'request-email', 'request-reason']
        .every((id) => document.getElementById(id).querySelector('bdi') !== null),
    };`);
  check(fields.email === 'support@moc.knab-ruoy', 'the e-mail shows without its bidirectional controls', fields.email);
  check(fields.organization === 'Northwind Helpdesk' && fields.reason === 'Printer setup after the move (second floor)',
    'the organisation and the reason show without controls', JSON.stringify(fields));
  check(!fields.controls && fields.isolated, 'no control reaches the card, and each field is isolated',
    JSON.stringify(fields));
  await screenshotsAt(wd, 'status-e2e-consent', 'pending-request');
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
    'the connected technician is named, without controls');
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

const approveEnabled = (wd) =>
  wd.execute("const b = document.getElementById('consent-approve'); return Boolean(b) && !b.disabled;");

async function untilState(wd, state, timeoutMs = 30000) {
  return until(`the state ${state}`, async () =>
    wd.execute('const b = document.querySelector("[data-state]"); return b && b.dataset.state === arguments[0];', state),
  timeoutMs);
}

// The signaling connection drops while a request is shown. Offline, the request's buttons
// are disabled with the reason; back online they answer again. An answer that fails (it
// was given in the moment the connection dropped, before the screen showed it) leaves a
// notice after its card is gone, until dismissed or the next request.
async function unreachableTest(wd, backend) {
  const waiting = {
    ...request, sessionId: 'sess-e2e-5', expiresAt: new Date(Date.now() + 3600 * 1000).toISOString(),
  };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: waiting });
  await until('the request', () => approveEnabled(wd));
  // Registrations are refused from now on, so the agent stays offline after the drop.
  await backend.command({ cmd: 'register', status: 503, body: 'down' });
  await backend.command({ cmd: 'drop' });
  await untilState(wd, 'offline');
  const offline = await wd.execute(`
    const hint = document.getElementById('request-offline-hint');
    return { approve: document.getElementById('consent-approve').disabled,
      deny: document.getElementById('consent-deny').disabled, hint: hint && hint.textContent };`);
  check(offline.approve && offline.deny, 'offline, Approve and Deny are disabled', JSON.stringify(offline));
  check(Boolean(offline.hint) && offline.hint.startsWith('Kav Connect is not connected to the support server'),
    'offline, the reason is beside the buttons', JSON.stringify(offline));
  await screenshotsAt(wd, 'status-e2e-request-offline', 'pending-request');

  let clicked = false;
  for (let attempt = 0; attempt < 3 && !clicked; attempt += 1) {
    // Back online: the request waited, and can be answered again.
    await backend.command({ cmd: 'register' });
    // Connected again, the agent reads online with the request still waiting.
    await untilState(wd, 'online', 40000);
    check(await until('the buttons back', () => approveEnabled(wd)), 'back online, the request can be answered');
    await backend.command({ cmd: 'register', status: 503, body: 'down' });
    // In the page: the moment the agent reports the drop, and before the page's own poll
    // has drawn it, the user presses Approve.
    const [outcome] = await Promise.all([
      wd.executeAsync(`const done = arguments[0];
        import('/assets/ipc.js').then(async ({ invoke }) => {
          for (let i = 0; i < 5000; i += 1) {
            const status = await invoke('get_agent_status');
            if (status.connectionState === 'offline') {
              const approve = document.getElementById('consent-approve');
              if (!approve || approve.disabled) { done('late'); return; }
              approve.click();
              done('clicked');
              return;
            }
          }
          done('never offline');
        }, (e) => done(String(e)));`),
      backend.command({ cmd: 'drop' }),
    ]);
    clicked = outcome === 'clicked';
    if (!clicked) console.log(`note: attempt ${attempt + 1}: ${outcome}`);
  }
  check(clicked, 'an answer was given as the connection dropped');
  const notice = await until('the failed answer\'s notice', () =>
    wd.execute("const e = document.getElementById('consent-failed-text'); return e && e.textContent;"));
  check(notice === 'Your answer did not reach Ada Lovelace: Not connected to signaling server. ' +
    'The technician can send the request again.', 'a failed answer leaves a notice', notice);
  check(!(await wd.execute("return Boolean(document.getElementById('pending-request'));")),
    'the request the agent dropped is gone');
  await screenshotsAt(wd, 'status-e2e-answer-failed', 'consent-failed');

  // The next request takes the notice's place (Dismiss works as on the ended-session notice).
  await backend.command({ cmd: 'register' });
  await untilState(wd, 'online', 40000);
  check(Boolean(await wd.execute("return document.getElementById('consent-failed');")),
    'the notice stays across the reconnection');
  const next = { ...waiting, sessionId: 'sess-e2e-6' };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: next });
  await until('the request', () => approveEnabled(wd));
  check(!(await wd.execute("return Boolean(document.getElementById('consent-failed'));")),
    'the next request takes the notice\'s place');
  await wd.click(await wd.findByXPath("//button[@id='consent-deny']"));
  await untilState(wd, 'online');
}

// A request that comes in while another screen is shown marks the Status tab.
async function statusTabMarkTest(wd, backend) {
  await wd.click(await wd.findByXPath("//button[@id='tab-support']"));
  const marked = () => wd.execute("return document.getElementById('tab-status').hasAttribute('data-attention');");
  check(!(await marked()), 'no mark without a request');
  const asking = { ...request, sessionId: 'sess-e2e-7', expiresAt: new Date(Date.now() + 3600 * 1000).toISOString() };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: asking });
  check(await until('the mark', marked, 10000), 'a waiting request marks the Status tab on another screen');
  check((await wd.execute("return document.getElementById('tab-status').getAttribute('aria-label');")) ===
    'Status: a technician asks to connect', 'the mark is said to assistive technology too');
  await screenshotsAt(wd, 'status-e2e-tab-mark', 'tab-status');
  await enterStatus(wd);
  check(!(await marked()), 'on the Status screen the tab carries no mark');
  await until('the request', () => approveEnabled(wd));
  await wd.click(await wd.findByXPath("//button[@id='consent-deny']"));
  await untilState(wd, 'online');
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
    const text = document.getElementById('support-error-text');
    text.textContent = 'The conversation could not be loaded: a test notice';
    notice.removeAttribute('data-empty');
    const after = send();
    text.textContent = '';
    notice.setAttribute('data-empty', '');
    return { chat: chat.height, moved: after - before, bottom: chat.bottom, inner: window.innerHeight };`);
  check(layout.chat >= 200, 'the conversation uses the window height at 720 x 560', JSON.stringify(layout));
  check(layout.moved === 0, 'a notice does not move the send button', JSON.stringify(layout));

  // A send error stays through the next loads, until the user sends again or dismisses it.
  const notice = () => wd.execute("const e = document.getElementById('support-error'); " +
    "return e.hasAttribute('data-empty') ? '' : document.getElementById('support-error-text').textContent;");
  await backend.command({ cmd: 'support', status: 429, body: 'limit' });
  await wd.type(await wd.findByXPath("//textarea[@id='support-body']"), 'One more thing');
  await wd.click(await wd.findByXPath("//button[@id='support-send']"));
  check(await until('the send error', async () => (await notice()) === 'Too many messages today. Please wait for a reply.'),
    'a refused message says why');
  await backend.command({ cmd: 'support' });
  const posted = (await backend.command({ cmd: 'state' })).supportRequests.length;
  await until('the next load', async () =>
    (await backend.command({ cmd: 'state' })).supportRequests.slice(posted).some((r) => r.method === 'GET'), 20000);
  await wd.execute('return new Promise((done) => setTimeout(() => done(true), 300));');
  check((await notice()) === 'Too many messages today. Please wait for a reply.', 'the send error outlives the next load');
  await screenshotsAt(wd, 'status-e2e-support-error', 'support-error');
  await wd.click(await wd.findByXPath("//button[@id='support-error-dismiss']"));
  check((await notice()) === '', 'the send error can be dismissed');

  // A load that fails with a server's error page names its status, not the page.
  await backend.command({ cmd: 'support', status: 500, type: 'text/html',
    body: '<html><body><h1>Internal error</h1></body></html>' });
  await wd.click(await wd.findByXPath("//button[@id='tab-server']"));
  await wd.click(await wd.findByXPath("//button[@id='tab-support']"));
  const loadError = await until('the load error', notice);
  check(loadError === 'The conversation could not be loaded: 500 Internal Server Error.',
    'a load error shows the status line', loadError);
  await backend.command({ cmd: 'support' });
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
  ['http://support.example.com:0', 'The port must be a number from 1 to 65535.'],
  ['https://support.example.com:00/kav', 'The port must be a number from 1 to 65535.'],
  ['https://support.example.com:443', null],
  // The browser's URL parser drops tabs and line breaks; the text saved would keep them.
  ['support\t.example.com', 'The address holds a tab, a line break or another invisible character: type it again without it.'],
  ['https://support.example.com/\nkav', 'The address holds a tab, a line break or another invisible character: type it again without it.'],
  ['sup\u200bport.example.com', 'The address holds a tab, a line break or another invisible character: type it again without it.'],
  ['https://support.example.com/a b', 'A server address holds no blanks.'],
  ['https://user:secret@support.example.com', 'Leave out the user name and password (the part before the @): the address is saved and shown on the Status screen as typed.'],
  ['user@support.example.com', 'Leave out the user name and password (the part before the @): the address is saved and shown on the Status screen as typed.'],
  [`https://${'a'.repeat(5000)}.example.com`, 'A server address is at most 300 characters long.'],
  [`https://${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.example.com`, null],
];

async function serverAddressTest(wd, home, backend) {
  await wd.click(await wd.findByXPath("//button[@id='tab-server']"));
  const answers = await wd.executeAsync(`const [cases, done] = arguments;
    import('/assets/backend_view.js').then((m) => done(cases.map((c) => m.backendAddressProblem(c[0]))),
      (e) => done(String(e)));`, addressCases);
  addressCases.forEach(([text, expected], i) => {
    check(answers[i] === expected, `the address ${JSON.stringify(text.slice(0, 80))} is judged as expected`,
      JSON.stringify(answers[i]));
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

// Connect on the Server screen ends a running session: it asks first, as Disconnect does,
// and the status screen says afterwards why the session ended, through the states that
// the switch goes through.
async function switchDuringSessionTest(wd, backend) {
  const asking = { ...request, sessionId: 'sess-e2e-8', expiresAt: new Date(Date.now() + 3600 * 1000).toISOString() };
  await backend.command({ cmd: 'emit', event: 'session:connection_request', payload: asking });
  await until('the request', () => approveEnabled(wd));
  await wd.click(await wd.findByXPath("//button[@id='consent-approve']"));
  await until('the approval', async () => (await backend.command({ cmd: 'state' })).received
    .some((r) => r.event === 'session:consent_response' && r.payload.sessionId === 'sess-e2e-8'));
  await backend.command({ cmd: 'emit', event: 'session:approved', payload: { sessionId: 'sess-e2e-8', iceServers: [] } });
  await until('the session', () => wd.findByXPath("//section[@id='active-session']"), 20000);

  await wd.click(await wd.findByXPath("//button[@id='tab-server']"));
  const input = await wd.findByXPath("//input[@id='backend-input']");
  await wd.clear(input);
  await wd.type(input, await backend.url());
  const registrations = (await backend.command({ cmd: 'state' })).registrations.length;
  await wd.click(await wd.findByXPath("//button[@id='backend-connect']"));
  const question = await until('the question', () =>
    wd.execute("const e = document.getElementById('backend-confirm-question'); return e && e.textContent;"));
  check(question === 'Moving to another server ends the support session with Ada Lovelace. ' +
    'The technician will no longer see your screen.', 'Connect during a session asks first', question);
  await screenshotsAt(wd, 'status-e2e-server-confirm', 'backend-confirm-ask');
  await wd.click(await wd.findByXPath("//button[@id='backend-keep']"));
  const kept = await wd.execute(`return import('/assets/ipc.js').then(({ invoke }) => invoke('get_agent_status'))
    .then((s) => ({ session: Boolean(s.activeSession), asked: !document.getElementById('backend-confirm-ask').hidden }));`);
  check(kept.session && !kept.asked, 'keeping the session changes nothing', JSON.stringify(kept));
  check((await backend.command({ cmd: 'state' })).registrations.length === registrations, 'nor registers anew');

  await wd.click(await wd.findByXPath("//button[@id='backend-connect']"));
  await wd.click(await until('the question again', () => wd.findByXPath("//button[@id='backend-confirm']")));
  const result = await until('the switch result', async () => {
    const text = await textOf(wd, "//p[@id='backend-result']");
    return text || null;
  });
  check(result.startsWith('The support session was ended. Connecting to the server.'), 'the switch says so', result);
  await enterStatus(wd);
  await until('online after the switch', async () => (await textOf(wd, "//span[@data-state='online']")) === 'Online', 40000);
  check((await endedNotice(wd)) === 'You ended the support session with Ada Lovelace by moving to another server.',
    'the status screen says that the switch ended the session, once online again');
  await screenshotsAt(wd, 'status-e2e-switch-ended', 'session-ended');
  await wd.click(await wd.findByXPath("//button[@id='session-ended-dismiss']"));
}

async function serverTest(wd, backend) {
  await enterStatus(wd);
  const before = await textOf(wd, "//dd[@id='kav-id']");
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
    return text.startsWith('KAV-') && text !== before &&
      (await textOf(wd, "//span[@data-state='online']")) === 'Online' ? text : null;
  });
  check(kavId !== before, 'the agent registered anew and is online again', `${before} -> ${kavId}`);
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

  // An error that comes back at every try gets no such promise.
  await backend.command({ cmd: 'register', status: 404, body: 'no such device API' });
  await until('the refusal', async () => (await wd.execute(
    "const e = document.getElementById('last-error'); return e && e.textContent;") || '').includes('(404 Not Found)'), 40000);
  const lasting = await until('the hint', () => wd.execute(
    "const e = document.getElementById('offline-hint'); return e && { text: e.textContent, lasting: e.hasAttribute('data-lasting') };"));
  check(lasting.lasting && lasting.text.startsWith('This will not pass by itself') &&
    !lasting.text.includes('nothing you need to do'), 'a lasting error does not say that it passes', JSON.stringify(lasting));
  await screenshotsAt(wd, 'status-e2e-offline-lasting', 'offline-hint');
  const judged = await wd.executeAsync(`const [cases, done] = arguments;
    import('/assets/status_view.js').then((m) => done(cases.map((c) => m.errorLasts(c[0]))), (e) => done(String(e)));`,
  lastingCases);
  lastingCases.forEach(([text, expected], i) => {
    check(judged[i] === expected, `the error ${JSON.stringify(text)} is ${expected ? 'lasting' : 'passing'}`);
  });
  await backend.command({ cmd: 'register' });
}

// The agent's own error texts, and whether retrying can cure them.
const lastingCases = [
  ['Host not found (authoritative)', true],
  ['Host not found (non-authoritative), try again later', false],
  ['Connection refused', false],
  ['timed out after 30s', false],
  ['TLS handshake failed: certificate verify failed (SSL routines) (self-signed certificate)', true],
  ['TLS handshake failed: stream truncated', false],
  ['Device registration failed (404 Not Found): x', true],
  ['Device registration failed (401 Unauthorized): invalid signature', true],
  ['Device registration failed (429 Too Many Requests): slow down', false],
  ['Device registration failed (503 Service Unavailable): down', false],
];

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
    await unreachableTest(wd, backend);
    await statusTabMarkTest(wd, backend);
    await supportTest(wd, backend);
    await serverAddressTest(wd, home, backend);
    await switchDuringSessionTest(wd, backend);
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
