// The rig of the real-window tests: child processes in process groups of their own that are
// ended in every case, Xvfb on a display it picks itself, WebKitWebDriver spoken to over
// plain WebDriver HTTP, and the local development backend driven over its standard input.

import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer as createNetServer } from 'node:net';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Checks {
  constructor() { this.failures = 0; }
  check(condition, what, detail = '') {
    if (condition) {
      console.log(`ok   ${what}`);
    } else {
      this.failures += 1;
      console.log(`FAIL ${what}${detail ? `: ${detail}` : ''}`);
    }
  }
}

export class Processes {
  constructor() {
    this.children = [];
    this.cleanups = [];
  }

  start(command, argv, env, stdin = 'ignore') {
    const child = spawn(command, argv, { env, detached: true, stdio: [stdin, 'pipe', 'pipe'] });
    child.output = '';
    child.stdout.on('data', (d) => { child.output += d; });
    child.stderr.on('data', (d) => { child.output += d; });
    child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.children.push(child);
    return child;
  }

  stopAll() {
    for (const child of [...this.children].reverse()) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    for (const cleanup of this.cleanups) cleanup();
  }

  dumpOutputs() {
    for (const child of this.children) {
      if (child.output) console.log(`--- output of ${child.spawnargs.join(' ').slice(0, 120)}:\n${child.output.slice(-4000)}`);
    }
  }

  // Xvfb picks a free display itself and writes its number to the given descriptor.
  async startXvfb() {
    const child = spawn('Xvfb', ['-displayfd', '1', '-noreset', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      detached: true, stdio: ['ignore', 'pipe', 'ignore'],
    });
    this.children.push(child);
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    return until('Xvfb', () => (/\d+\n/.test(text) ? `:${text.trim()}` : null));
  }
}

export async function until(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(100);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }

  async request(method, path, body) {
    const response = await fetch(`${this.base}${path}`, {
      method,
      // A driver that hangs fails the call instead of the whole test's time.
      signal: AbortSignal.timeout(60000),
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  async newSession(binary) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
    this.session = `/session/${value.sessionId}`;
    await this.request('POST', `${this.session}/timeouts`, { script: 15000, pageLoad: 15000 });
  }

  execute(script, ...scriptArgs) {
    return this.request('POST', `${this.session}/execute/sync`, { script, args: scriptArgs });
  }

  executeAsync(script, ...scriptArgs) {
    return this.request('POST', `${this.session}/execute/async`, { script, args: scriptArgs });
  }

  async findByXPath(xpath) {
    const value = await this.request('POST', `${this.session}/element`, { using: 'xpath', value: xpath });
    return Object.values(value)[0];
  }

  text(element) {
    return this.request('GET', `${this.session}/element/${element}/text`);
  }

  url() {
    return this.request('GET', `${this.session}/url`);
  }

  click(element) {
    return this.request('POST', `${this.session}/element/${element}/click`, {});
  }

  clear(element) {
    return this.request('POST', `${this.session}/element/${element}/clear`, {});
  }

  type(element, text) {
    return this.request('POST', `${this.session}/element/${element}/value`, { text });
  }

  setRect(width, height) {
    return this.request('POST', `${this.session}/window/rect`, { width, height });
  }

  async screenshot(file) {
    // Two animation frames first, so that the page has painted.
    await this.executeAsync(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
    const png = await this.request('GET', `${this.session}/screenshot`);
    writeFileSync(file, Buffer.from(png, 'base64'));
  }

  deleteSession() {
    return this.request('DELETE', this.session);
  }

  // Closes the window the session drives, as its close button would.
  closeCurrentWindow() {
    return this.request('DELETE', `${this.session}/window`);
  }
}

// The local development backend with its control channel on standard input. keyFile: the
// build's signing-key file (build/<preset>/generated/app-signing-key), which the agent under
// test signs with; without it the backend would check with the development key and refuse
// a build made with any other.
export class DevBackend {
  // host: the address to listen on (127.0.0.1 unless given).
  constructor(processes, script, { host = '127.0.0.1', keyFile } = {}) {
    if (!keyFile) throw new Error('DevBackend: no signing-key file given (--key-file)');
    this.host = host;
    const env = { ...process.env, KAV_APP_SIGNING_KEY_FILE: keyFile };
    delete env.KAV_APP_SIGNING_KEY;
    this.child = processes.start('node', [script, '--control', '--port', '0', '--host', host], env, 'pipe');
    this.pending = new Map();
    this.nextId = 1;
    this.buffer = '';
    this.listening = new Promise((resolve, reject) => {
      this.onListening = resolve;
      // A backend that ends before it listens says why on its standard error.
      this.child.exited.then(({ code, signal }) => reject(new Error(
        `the local backend ended before it listened (${signal ?? `exit ${code}`}): ${this.child.output.trim().split('\n').pop() ?? ''}`)));
    });
    this.listening.catch(() => {});
    this.child.stdout.on('data', (d) => {
      this.buffer += d;
      let newline;
      while ((newline = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, newline);
        this.buffer = this.buffer.slice(newline + 1);
        let message;
        try { message = JSON.parse(line); } catch { continue; }
        if ('listening' in message) this.onListening(message.listening);
        const waiter = this.pending.get(message.id);
        if (waiter) {
          this.pending.delete(message.id);
          if (message.error) waiter.reject(new Error(message.error)); else waiter.resolve(message);
        }
      }
    });
  }

  async url() {
    return `http://${this.host}:${await this.listening}`;
  }

  command(cmd) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ ...cmd, id })}\n`);
    });
  }
}

// `--name value` pairs from the command line; the test stops at once when one it cannot do
// without is missing.
export function parseArgs(required) {
  const args = {};
  for (let i = 2; i + 1 < process.argv.length; i += 2) {
    args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  }
  for (const name of required) {
    if (!args[name]) throw new Error(`missing --${name}`);
  }
  return args;
}

// The agent's environment: its own $HOME and the backend, with nothing of the caller's
// session that would point it at other folders or open WebKit's inspector.
export function agentEnv(home, display, backendUrl, extra = {}) {
  const env = { ...process.env, DISPLAY: display, HOME: home, NO_COLOR: '1', KAV_BACKEND_URL: backendUrl, ...extra };
  delete env.WEBKIT_INSPECTOR_SERVER;
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_STATE_HOME;
  return env;
}

// Starts WebKitWebDriver in env and opens the agent's window through it.
export async function openWindow(processes, env, binary) {
  const driverPort = await freePort();
  const driver = processes.start('WebKitWebDriver', [`--port=${driverPort}`], env);
  const wd = new WebDriver(driverPort);
  await until('WebKitWebDriver', () => wd.request('GET', '/status'));
  await wd.newSession(binary);
  return { driver, wd };
}

// Closes the window and ends the driver before the processes are stopped, so that the
// agent sees an ordinary close.
export async function closeWindow(wd, driver) {
  await wd.deleteSession();
  try { process.kill(-driver.pid, 'SIGTERM'); } catch { /* gone */ }
  await sleep(200);
}

export function finish(checks) {
  console.log(checks.failures === 0 ? 'all checks passed' : `${checks.failures} check(s) failed`);
  process.exit(checks.failures === 0 ? 0 : 1);
}
