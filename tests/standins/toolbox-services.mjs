// Local HTTPS stand-in for the toolbox's outside services: the speed-test paths (/__down,
// /__up) at rates the test imposes, and the translation path (/get). It prints
// {"listening":port} once it listens and answers "stats" lines on standard input with one
// JSON line. It ends when its standard input closes.
//
// node toolbox-services.mjs --cert C --key K [--down-rate B/s] [--up-rate B/s]
//   [--ping-delays 30,40] [--refuse-uploads]

import https from 'node:https';
import fs from 'node:fs';
import readline from 'node:readline';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const flag = (name) => args.includes(name);

const downRate = Number(option('--down-rate', '4000000'));
const upRate = Number(option('--up-rate', '2000000'));
const pingDelays = option('--ping-delays', '0').split(',').map(Number);
const refuseUploads = flag('--refuse-uploads');

const stats = {
  connections: 0, pings: 0, downloads: 0, uploads: 0, activeTransfers: 0,
  translations: [], userAgents: [],
};

// One bucket per direction, shared by every connection: the rates are totals.
function bucket(rate) {
  let next = 0;
  // Resolves when `bytes` may pass. Idle time earns at most a quarter second of credit, which
  // also makes up for timers that fire late on a busy machine.
  return (bytes) => {
    const now = Date.now();
    next = Math.max(next, now - 250) + (bytes / rate) * 1000;
    return new Promise((resolve) => setTimeout(resolve, next - now));
  };
}
// Runs `fn` once at least `ms` have passed by the monotonic clock. A timer alone may fire a
// little early: Node counts its delay from the event loop's cached time, which can lag the
// moment it is set, so a ping answered by setTimeout alone could come back under the delay.
function atLeastAfter(ms, fn) {
  const start = process.hrtime.bigint();
  const check = () => {
    const left = ms - Number(process.hrtime.bigint() - start) / 1e6;
    if (left > 0) setTimeout(check, Math.ceil(left)); else fn();
  };
  check();
}

const downBucket = bucket(downRate);
const upBucket = bucket(upRate);

const chunk = Buffer.alloc(65536, 0x61);

async function sendBytes(res, total) {
  stats.activeTransfers++;
  try {
    let left = total;
    while (left > 0 && !res.destroyed) {
      const n = Math.min(left, chunk.length);
      await downBucket(n);
      if (res.destroyed) break;
      const ok = res.write(n === chunk.length ? chunk : chunk.subarray(0, n));
      left -= n;
      if (!ok) {
        await new Promise((resolve) => {
          const done = () => { res.off('drain', done); res.off('close', done); resolve(); };
          res.on('drain', done);
          res.on('close', done);
        });
      }
    }
    res.end();
  } finally {
    stats.activeTransfers--;
  }
}

function speedHeaders() {
  return {
    'cf-meta-ip': '127.0.0.1',
    'cf-meta-city': 'New York',
    'cf-meta-country': 'US',
    'cf-meta-asn': '64500',
    'cf-ray': '0123456789abcdef-FRA',
    'content-type': 'application/octet-stream',
  };
}

function translation(req, res, url) {
  stats.translations.push(req.url);
  const q = url.searchParams.get('q') ?? '';
  const pair = url.searchParams.get('langpair') ?? '';
  const reply = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(body);
  };
  switch (q) {
    case 'html': res.writeHead(200, { 'content-type': 'text/html' }); res.end('<html>busy</html>'); return;
    case 'float': return reply(200, '{"responseData":{"translatedText":"x"},"responseStatus":200.0}');
    case 'quota': return reply(403, '{"responseData":{"translatedText":"QUOTA EXCEEDED"},"responseStatus":403}');
    case 'string': return reply(500, '{"responseStatus":"200","responseData":{"translatedText":"fine"},"extra":1}');
    case 'array': return reply(200, '[{"translatedText":"arr"},200]');
    case 'null': return reply(200, '{"responseData":{"translatedText":"nope"},"responseStatus":null}');
    case 'twice': return reply(200, '{"responseData":{"translatedText":"a"},"responseData":{"translatedText":"b"},"responseStatus":200}');
    case 'silent': return; // never answers
    default: return reply(200, JSON.stringify({ responseData: { translatedText: `[${pair}] ${q}` }, responseStatus: 200, matches: [] }));
  }
}

const server = https.createServer({
  cert: fs.readFileSync(option('--cert')),
  key: fs.readFileSync(option('--key')),
  keepAlive: true,
}, async (req, res) => {
  const url = new URL(req.url, 'https://localhost');
  stats.userAgents.push(req.headers['user-agent'] ?? null);
  if (url.pathname === '/__down') {
    const bytes = Number(url.searchParams.get('bytes') ?? '0');
    if (bytes === 0) {
      const delay = pingDelays[stats.pings % pingDelays.length];
      stats.pings++;
      atLeastAfter(delay, () => { res.writeHead(200, speedHeaders()); res.end(); });
      return;
    }
    stats.downloads++;
    res.writeHead(200, { ...speedHeaders(), 'content-length': String(bytes) });
    await sendBytes(res, bytes);
    return;
  }
  if (url.pathname === '/__up' && req.method === 'POST') {
    stats.uploads++;
    if (refuseUploads) {
      res.writeHead(413, { connection: 'close' });
      res.end();
      req.destroy();
      return;
    }
    stats.activeTransfers++;
    req.on('data', (data) => {
      req.pause();
      upBucket(data.length).then(() => req.resume());
    });
    req.on('end', () => { stats.activeTransfers--; res.writeHead(200); res.end(); });
    req.on('close', () => { if (!req.complete) stats.activeTransfers--; });
    return;
  }
  if (url.pathname === '/get') return translation(req, res, url);
  res.writeHead(404);
  res.end();
});
server.on('secureConnection', () => { stats.connections++; });
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ listening: server.address().port }) + '\n');
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim() === 'stats') process.stdout.write(JSON.stringify(stats) + '\n');
});
input.on('close', () => process.exit(0));
