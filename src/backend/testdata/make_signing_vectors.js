// Computes the signing vectors of app_sign_test.cpp with Node's own crypto, independently of
// the agent's code: node make_signing_vectors.js > signing_vectors.json
'use strict';
const crypto = require('crypto');
const key = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef';
const sha = (s) => crypto.createHash('sha256').update(s, 'utf8').digest('hex');
const cases = [
  { method: 'POST', path: '/api/devices/register', ts: '1700000000123', nonce: '00112233445566778899aabbccddeeff', body: '{"a":1}' },
  { method: 'post', path: '/api/x?b=2&a=1', ts: '0', nonce: 'ffffffffffffffffffffffffffffffff', body: '' },
  { method: 'stra\u00dfe', path: '/', ts: '42', nonce: '0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f', body: '\u00e9' },
  { method: 'SOCKET', path: 'device:auth', ts: '1700000000000', nonce: 'abcdefabcdefabcdefabcdefabcdefab', body: 'dev-token-1' },
];
const out = cases.map((c) => {
  const digest = sha(c.body);
  const canonical = [c.method.toUpperCase(), c.path, c.ts, c.nonce, digest].join('\n');
  return { ...c, digest, sig: crypto.createHmac('sha256', Buffer.from(key, 'ascii')).update(canonical, 'utf8').digest('hex') };
});
process.stdout.write(JSON.stringify({ key, cases: out }, null, 1) + '\n');
