// Headless Chromium driven over the DevTools protocol on a pipe (file descriptors 3 and 4),
// so the test needs no port: the browser may sit in another network namespace.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

export function findChromium() {
  for (const path of ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/local/bin/chromium']) {
    if (existsSync(path)) return path;
  }
  return null;
}

export class Chromium {
  // prefix: a command that runs the browser (for example ip netns exec NAME). secureOrigins:
  // plain-HTTP origins that count as secure (WebCrypto needs a secure context, and only
  // loopback ones are by default).
  constructor(processes, binary, profile, { prefix = [], secureOrigins = [] } = {}) {
    const flags = [
      '--headless=new', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
      '--disable-extensions', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--mute-audio', '--autoplay-policy=no-user-gesture-required',
      // Raw host candidates instead of mDNS names libnice cannot resolve.
      '--disable-features=WebRtcHideLocalIpsWithMdns', `--user-data-dir=${profile}`,
      '--remote-debugging-pipe', 'about:blank',
    ];
    if (secureOrigins.length > 0) flags.unshift(`--unsafely-treat-insecure-origin-as-secure=${secureOrigins.join(',')}`);
    if (process.getuid && process.getuid() === 0) flags.unshift('--no-sandbox');
    const argv = [...prefix, binary, ...flags];
    this.child = spawn(argv[0], argv.slice(1), { detached: true, stdio: ['ignore', 'pipe', 'pipe', 'pipe', 'pipe'] });
    this.child.output = '';
    this.child.stdout.on('data', (d) => { this.child.output += d; });
    this.child.stderr.on('data', (d) => { this.child.output += d; });
    this.child.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    processes.children.push(this.child);
    this.toBrowser = this.child.stdio[3];
    this.fromBrowser = this.child.stdio[4];
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    let buffer = Buffer.alloc(0);
    this.fromBrowser.on('data', (d) => {
      buffer = Buffer.concat([buffer, d]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
    this.fromBrowser.on('error', () => {});
    this.toBrowser.on('error', () => {});
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    } else {
      for (const listener of this.listeners) listener(message);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      this.toBrowser.write(`${JSON.stringify(message)}\0`);
    });
  }

  // A new tab on url, attached: answers a Page whose evaluate runs in it.
  async open(url) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId, targetId);
    await page.call('Runtime.enable');
    this.listeners.push((m) => {
      if (m.sessionId === sessionId && m.method === 'Runtime.consoleAPICalled') {
        page.console.push(m.params.args.map((a) => a.value ?? a.description ?? '').join(' '));
      }
      if (m.sessionId === sessionId && m.method === 'Runtime.exceptionThrown') {
        page.console.push(`exception: ${m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text}`);
      }
    });
    await page.call('Page.enable');
    await page.call('Page.navigate', { url });
    return page;
  }

  kill() {
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

export class Page {
  constructor(browser, sessionId, targetId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.targetId = targetId;
    this.console = [];
  }

  call(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  // Runs an expression (awaiting a promise it gives) and answers its value by JSON.
  async evaluate(expression) {
    const result = await this.call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      throw new Error(`in the page: ${result.exceptionDetails.exception?.description ?? result.exceptionDetails.text}`);
    }
    return result.result.value;
  }

  async screenshot() {
    const { data } = await this.call('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(data, 'base64');
  }
}
