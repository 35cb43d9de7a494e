// End-to-end test of the real window: kav-connect under Xvfb, driven through
// WebKitWebDriver with plain WebDriver HTTP calls.
//
//   node shell_e2e.mjs --binary build/kav-connect --probe build/kav_fatal_probe \
//                      --out build --version 1.0.7
//
// Checks: the page loads from the compiled-in table through the app:// scheme (module
// scripts and a module worker), calls through the bridge are answered, an ungranted shell
// command is refused with the ACL text, a remote origin cannot reach the bridge (neither
// as a frame inside our page nor by navigating the window), screenshots at the default and
// the minimum size; then the fatal path: a shell that cannot build shows the message box,
// which is closed with xdotool, and the process ends with 1 after its FATAL log line; without
// a display the message reaches standard error with the product named once; last,
// a normal run opens no remote-inspector port whichever inspector variable is set.
//
// Every process started here runs in a process group of its own and is ended in all cases.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { WebDriver, freePort, sleep, until } from '../lib/window_rig.mjs';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
for (const required of ['binary', 'probe', 'out', 'version']) {
  if (!args[required]) throw new Error(`missing --${required}`);
}

const children = [];
const cleanups = [];
let failures = 0;

function check(condition, what, detail = '') {
  if (condition) {
    console.log(`ok   ${what}`);
  } else {
    failures += 1;
    console.log(`FAIL ${what}${detail ? `: ${detail}` : ''}`);
  }
}

function start(command, argv, env) {
  const child = spawn(command, argv, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  children.push(child);
  return child;
}

function stopAll() {
  for (const child of [...children].reverse()) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  for (const cleanup of cleanups) cleanup();
}

// Xvfb picks a free display itself and writes its number to the given descriptor.
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    detached: true, stdio: ['ignore', 'pipe', 'ignore'],
  });
  children.push(child);
  let text = '';
  child.stdout.on('data', (d) => { text += d; });
  return until('Xvfb', () => (/\d+\n/.test(text) ? `:${text.trim()}` : null));
}

// A call through the page's own ipc module; resolves to {ok} or {err}.
const invokeScript = `
  const [command, commandArgs, done] = arguments;
  import('/assets/ipc.js')
    .then((ipc) => ipc.invoke(command, commandArgs))
    .then((value) => done({ ok: value === undefined ? '<undefined>' : value }),
          (error) => done({ err: String(error) }));`;

async function windowTest(display, home) {
  const driverPort = await freePort();
  // The agent registers at start: keep it on loopback (nothing listens on port 9).
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    NO_COLOR: '1',
    KAV_BACKEND_URL: 'http://127.0.0.1:9',
  };
  delete env.WEBKIT_INSPECTOR_SERVER;
  // Configuration and logs go under the fresh home folder.
  for (const name of ['XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'APPDATA', 'LOCALAPPDATA']) delete env[name];
  const driver = start('WebKitWebDriver', [`--port=${driverPort}`], env);
  const wd = new WebDriver(driverPort);
  await until('WebKitWebDriver', () => wd.request('GET', '/status'));
  await wd.newSession(args.binary);

  // The first screen, rendered by module scripts from the compiled-in table.
  const heading = await until('the first screen',
    () => wd.findByXPath("//h1[normalize-space()='Kav Connect']"));
  check(Boolean(heading), 'the page shows the product name');
  const version = await until('the version', async () => {
    const text = await wd.text(await wd.findByXPath("//dd[@id='version']"));
    return text && text !== '…' ? text : null;
  });
  check(version === args.version, 'the version came through the bridge (plugin:app|version)', version);
  check((await wd.url()).startsWith('app://localhost/'), 'the page is served by the app:// scheme');
  check(await wd.execute('return window.isSecureContext;'), 'the page is a secure context');

  const scriptType = await wd.executeAsync(`
    const done = arguments[0];
    fetch('/assets/ipc.js').then((r) => done(r.headers.get('content-type')), (e) => done(String(e)));`);
  check(scriptType === 'text/javascript', 'scripts are served as text/javascript', scriptType);

  // A module worker loading one of our modules through the scheme.
  const fromWorker = await wd.executeAsync(`
    const done = arguments[0];
    const source = "import('app://localhost/assets/identity.js').then((m) => postMessage(m.versionLabel('9.9.9')), (e) => postMessage('failed: ' + e));";
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })), { type: 'module' });
    worker.onmessage = (e) => done(e.data);
    worker.onerror = (e) => done('worker error: ' + e.message);`);
  check(fromWorker === 'Version 9.9.9', 'a module worker loads our modules', fromWorker);

  // Program commands through the bridge.
  const devLog = await wd.executeAsync(invokeScript, 'dev_log', { message: 'from the e2e test' });
  check(devLog.ok === null, 'dev_log answers null', JSON.stringify(devLog));
  const missing = await wd.executeAsync(invokeScript, 'dev_log', {});
  check(missing.err ===
    'invalid args `message` for command `dev_log`: command dev_log missing required key message',
  'dev_log without its message is refused', JSON.stringify(missing));
  const unknown = await wd.executeAsync(invokeScript, 'no_such_command', {});
  check(unknown.err === 'Command no_such_command not found', 'an unknown command is not found',
    JSON.stringify(unknown));

  // Shell commands: granted ones run, others get the ACL refusal before they run.
  const hide = await wd.executeAsync(invokeScript, 'plugin:window|hide', {});
  check(hide.err === 'command plugin:window|hide not allowed by ACL', 'plugin:window|hide is refused',
    JSON.stringify(hide));
  const exit = await wd.executeAsync(invokeScript, 'plugin:process|exit', { code: 3 });
  check(exit.err === 'command plugin:process|exit not allowed by ACL', 'plugin:process|exit is refused',
    JSON.stringify(exit));
  const title = await wd.executeAsync(invokeScript, 'plugin:window|title', {});
  check(title.ok === 'Kav Connect', 'plugin:window|title is answered', JSON.stringify(title));

  // Windows the page opens: only our own pages, under the session label scheme.
  const opened = await wd.executeAsync(invokeScript, 'plugin:webview|create_webview_window',
    { options: { label: 'session-e2e', title: 'Session', width: 480, height: 360 } });
  check(opened.ok === null, 'the page opens a session window', JSON.stringify(opened));
  const windows = await wd.executeAsync(invokeScript, 'plugin:window|get_all_windows', {});
  check(JSON.stringify(windows.ok) === '["main","session-e2e"]', 'both windows are listed',
    JSON.stringify(windows));
  const remoteWindow = await wd.executeAsync(invokeScript, 'plugin:webview|create_webview_window',
    { options: { label: 'session-remote', url: 'https://example.com/' } });
  check(remoteWindow.err === "only the application's own pages can be shown in a window",
    'a window with a remote page is refused', JSON.stringify(remoteWindow));
  const closed = await wd.executeAsync(invokeScript, 'plugin:window|close', { label: 'session-e2e' });
  check(closed.ok === null, 'the session window closes', JSON.stringify(closed));
  const left = await until('the session window to go', async () => {
    const all = await wd.executeAsync(invokeScript, 'plugin:window|get_all_windows', {});
    return JSON.stringify(all.ok) === '["main"]' ? all : null;
  });
  check(Boolean(left), 'only the main window is left');

  // A remote origin: a frame inside our page sees no bridge and cannot reach our document.
  const remote = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(`<!doctype html><script>
      const report = { handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kav) };
      try {
        parent.document.dispatchEvent(new CustomEvent('kav-ipc-call', { detail: '{"id":1,"cmd":"dev_log","args":{"message":"x"}}' }));
        report.dispatch = 'reached';
      } catch (e) { report.dispatch = e.name; }
      parent.postMessage(JSON.stringify(report), '*');
    </script>`);
  });
  await new Promise((resolve) => remote.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => remote.close());
  const remoteUrl = `http://127.0.0.1:${remote.address().port}/probe.html`;
  const frameReport = JSON.parse(await wd.executeAsync(`
    const [url, done] = arguments;
    window.addEventListener('message', (e) => done(e.data), { once: true });
    const frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.src = url;
    document.body.append(frame);`, remoteUrl));
  check(frameReport.handler === false, 'a remote frame sees no bridge handler', JSON.stringify(frameReport));
  check(frameReport.dispatch === 'SecurityError', 'a remote frame cannot reach our document',
    JSON.stringify(frameReport));
  await wd.execute('document.querySelectorAll("iframe").forEach((f) => f.remove());');

  // Navigating the window to a remote origin is refused: it stays on our page.
  await wd.execute('location.href = arguments[0];', remoteUrl);
  await sleep(1500);
  const after = await wd.url();
  check(after.startsWith('app://localhost/'), 'the window refuses to show a remote page', after);
  const stillAnswered = await wd.executeAsync(invokeScript, 'dev_log', { message: 'still here' });
  check(stillAnswered.ok === null, 'the bridge still serves our page', JSON.stringify(stillAnswered));

  await wd.screenshot(join(args.out, 'shell-e2e-default.png'));
  await wd.setRect(720, 560);
  await sleep(500);
  const size = await wd.execute('return [window.innerWidth, window.innerHeight];');
  console.log(`     page size at the minimum window: ${size.join(' x ')}`);
  await wd.screenshot(join(args.out, 'shell-e2e-720x560.png'));
  check(await wd.execute('return document.documentElement.scrollWidth <= window.innerWidth;'),
    'no horizontal scrolling at 720 x 560');

  await wd.deleteSession();
  try { process.kill(-driver.pid, 'SIGTERM'); } catch { /* gone */ }
}

async function fatalPathTest(display, home) {
  const env = { ...process.env, DISPLAY: display, HOME: home, NO_COLOR: '1' };
  const probe = start(args.probe, [], env);
  // The dialog's title is the caption; focus it and press its default button.
  const window = await until('the message box', () => {
    try {
      return execFileSync('xdotool', ['search', '--name', '^Kav Connect$'], { env })
        .toString().trim().split('\n')[0];
    } catch {
      return null;
    }
  });
  await sleep(500);
  execFileSync('xdotool', ['windowfocus', '--sync', window], { env });
  execFileSync('xdotool', ['key', '--clearmodifiers', 'Return'], { env });
  const result = await Promise.race([probe.exited, sleep(15000).then(() => ({ code: 'still running' }))]);
  check(result.code === 1, 'the fatal path exits with 1 after the box is closed', JSON.stringify(result));
  const log = readFileSync(join(home, '.local/state/KavVoda/logs/kav-connect.log'), 'utf8');
  const line = log.split('\n').find((l) => l.includes('FATAL: '));
  check(Boolean(line) && line.includes(
    'ERROR kav_voda_agent::app_log: FATAL: Kav Connect could not start: the probe shell cannot be built'),
  'the log holds the FATAL line', line);
}

// Without a display there is no box: the message goes to standard error as the box would
// have said it, the product's name once.
async function noDisplayTest(home) {
  const env = { ...process.env, HOME: home, NO_COLOR: '1', KAV_BACKEND_URL: 'http://127.0.0.1:9' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const agent = start(args.binary, [], env);
  const result = await Promise.race([agent.exited, sleep(20000).then(() => ({ code: 'still running' }))]);
  check(result.code === 1, 'without a display the agent exits with 1', JSON.stringify(result));
  const lines = agent.output.split('\n');
  check(lines.some((l) => l.startsWith('Kav Connect could not start: ')) &&
    !agent.output.includes('Kav Connect: Kav Connect'),
  'without a display standard error names the product once', agent.output.slice(-600));
}

// A normal run opens no remote inspector, whichever of WebKit's variables asks for one:
// from the inspector the page's bridge would reach every command.
async function inspectorTest(display, home) {
  for (const name of ['WEBKIT_INSPECTOR_SERVER', 'WEBKIT_INSPECTOR_HTTP_SERVER']) {
    const port = await freePort();
    const env = {
      ...process.env, DISPLAY: display, HOME: home, NO_COLOR: '1',
      KAV_BACKEND_URL: 'http://127.0.0.1:9', [name]: `127.0.0.1:${port}`,
    };
    const agent = start(args.binary, [], env);
    const window = await until('the main window', () => {
      try {
        return execFileSync('xdotool', ['search', '--name', '^Kav Connect$'], { env })
          .toString().trim().split('\n')[0];
      } catch {
        return null;
      }
    });
    check(Boolean(window), `the agent starts with ${name} set`);
    await sleep(1500);
    const answered = await new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.on('connect', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    check(!answered, `no inspector port opens with ${name} set`);
    try { process.kill(-agent.pid, 'SIGKILL'); } catch { /* gone */ }
    await agent.exited;
  }
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'kav-shell-e2e-'));
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  try {
    const display = await startXvfb();
    await windowTest(display, home);
    await fatalPathTest(display, home);
    await noDisplayTest(home);
    await inspectorTest(display, home);
  } catch (e) {
    failures += 1;
    console.log(`FAIL ${e.stack || e}`);
    for (const child of children) {
      if (child.output) console.log(`--- output of ${child.spawnargs[0]}:\n${child.output.slice(-4000)}`);
    }
  } finally {
    stopAll();
  }
  if (!existsSync(join(args.out, 'shell-e2e-720x560.png'))) failures += 1;
  console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}

main();
