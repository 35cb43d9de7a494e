// A small WhatsApp host of our own for the supervisor's tests: it speaks the agent's line
// envelope (an init line first, LF-separated JSON lines after it, tagged output lines
// "\x1eWAP " + text) and does what each test line asks. Every line it receives is appended
// to received.log in its data folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const tag = '\x1eWAP ';
let dataDir = null;
let ignoreShutdown = false;
let buffer = Buffer.alloc(0);

// A paused or ended standard input no longer keeps Node running.
const stayAlive = () => setInterval(() => {}, 1000);
const say = (text) => process.stdout.write(tag + text + '\n');

function handle(line) {
  if (dataDir) fs.appendFileSync(path.join(dataDir, 'received.log'), line + '\n');
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    say(JSON.stringify({ event: 'not-json', line }));
    return;
  }
  if (message.type === 'init') {
    dataDir = message.dataDir;
    fs.appendFileSync(path.join(dataDir, 'received.log'), line + '\n');
    say(JSON.stringify({
      event: 'ready', keyBytes: Buffer.from(message.key, 'base64').length,
      key: message.key, version: message.version, cwd: process.cwd(),
    }));
    return;
  }
  switch (message.method) {
    case 'echo': say(message.text); break;
    case 'raw': process.stdout.write(Buffer.from(message.b64, 'base64')); break;
    case 'stderr': process.stderr.write(message.text + '\n'); break;
    case 'vault': fs.writeFileSync(path.join(dataDir, 'vault.bin'), 'v'); say('vault'); break;
    case 'exit': process.exit(message.code ?? 0); break;
    case 'spawn': {
      // A helper of the host's own (in its process group), left running.
      const child = spawn('sleep', ['600'], { stdio: 'ignore' });
      say(JSON.stringify({ event: 'spawned', pid: child.pid }));
      break;
    }
    case 'spawn-detached': {
      // A helper that leaves the host's process group and session and keeps its output.
      const child = spawn('sleep', ['600'], { detached: true, stdio: ['ignore', 'inherit', 'inherit'] });
      child.unref();
      say(JSON.stringify({ event: 'spawned', pid: child.pid }));
      break;
    }
    case 'ignore-shutdown': ignoreShutdown = true; stayAlive(); say('ignoring'); break;
    case 'stop-reading': process.stdin.pause(); stayAlive(); say('deaf'); break;
    case 'shutdown': if (!ignoreShutdown) process.exit(0); break;
    default: say(JSON.stringify({ event: 'got', method: message.method ?? null }));
  }
}

// Lines end at LF only, as the envelope says; a CR stays part of its line.
process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  let lf;
  while ((lf = buffer.indexOf(0x0a)) >= 0) {
    const line = buffer.subarray(0, lf).toString('utf8');
    buffer = buffer.subarray(lf + 1);
    handle(line);
  }
});
process.stdin.on('end', () => { if (!ignoreShutdown) process.exit(0); });
