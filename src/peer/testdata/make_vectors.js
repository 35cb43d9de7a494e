#!/usr/bin/env node
// Computes the known-answer vectors of session_crypto_test.cpp with Node's own crypto
// module, independently of the C++ code. Run: node make_vectors.js > session_crypto_vectors.json
'use strict';
const crypto = require('crypto');

const hex = (b) => Buffer.from(b).toString('hex');

function deriveDirection(salt, ikm, label) {
  const info = Buffer.from('kav-dc-v1 ' + label, 'utf8');
  return Buffer.from(crypto.hkdfSync('sha256', ikm, salt, info, 64));
}

// Counter mode with the 64-bit wrapping counter in the last eight bytes: the first
// eight IV bytes never change. Built from single ECB blocks on purpose, because
// Node's aes-256-ctr carries into the upper half.
function keystream(aesKey, iv, length) {
  const out = Buffer.alloc(Math.ceil(length / 16) * 16);
  let counter = iv.readBigUInt64BE(8);
  for (let i = 0; i * 16 < length; i++) {
    const block = Buffer.alloc(16);
    iv.copy(block, 0, 0, 8);
    block.writeBigUInt64BE(counter, 8);
    const ecb = crypto.createCipheriv('aes-256-ecb', aesKey, null);
    ecb.setAutoPadding(false);
    Buffer.concat([ecb.update(block), ecb.final()]).copy(out, i * 16);
    counter = (counter + 1n) & 0xffffffffffffffffn;
  }
  return out.subarray(0, length);
}

function xor(a, b) {
  const out = Buffer.alloc(a.length);
  for (let i = 0; i < a.length; i++) out[i] = a[i] ^ b[i];
  return out;
}

function tag(macKey, label, seq, iv, ciphertext) {
  const seqBytes = Buffer.alloc(8);
  seqBytes.writeBigUInt64BE(seq);
  return crypto.createHmac('sha256', macKey)
      .update(Buffer.from(label, 'utf8'))
      .update(Buffer.from([0]))
      .update(seqBytes)
      .update(iv)
      .update(ciphertext)
      .digest();
}

function seal(keys, label, seq, iv, plaintextBytes) {
  const aes = keys.subarray(0, 32);
  const mac = keys.subarray(32, 64);
  const ct = xor(plaintextBytes, keystream(aes, iv, plaintextBytes.length));
  const seqBytes = Buffer.alloc(8);
  seqBytes.writeBigUInt64BE(seq);
  const sealed = Buffer.concat([seqBytes, iv, ct, tag(mac, label, seq, iv, ct)]);
  return 'R1.' + sealed.toString('base64');
}

const sessionId = '6f1d2c3b-8a47-4e0f-9b21-5c7d3e9a0f12';
const sessionToken = 'st_9QvT2mXk7LbR4pZs-Ünïcødé';
const salt = Buffer.from(sessionId, 'utf8');
const ikm = Buffer.from(sessionToken, 'utf8');
const v2h = deriveDirection(salt, ikm, 'viewer-to-host');
const h2v = deriveDirection(salt, ikm, 'host-to-viewer');

const ivA = Buffer.from('00112233445566778899aabbccddeeff', 'hex');
const ivB = Buffer.from('f0e1d2c3b4a5968778695a4b3c2d1e0f', 'hex');
const ivWrap = Buffer.from('0102030405060708ffffffffffffffff', 'hex');

const text1 = '{"type":"ping","timestamp":1718000000000}';
const text2 = 'Grüße aus der Ferne: 送信テスト — a longer text that spans several AES blocks.';

const out = {
  session_id: sessionId,
  session_token: sessionToken,
  viewer_to_host: hex(v2h),
  host_to_viewer: hex(h2v),
  // An empty salt acts as 64 zero bytes (HMAC key padding).
  empty_salt_host_to_viewer: hex(deriveDirection(Buffer.alloc(0), ikm, 'host-to-viewer')),
  // Derivation takes any session id and token, the empty ones too.
  empty_salt_and_key_viewer_to_host:
      hex(deriveDirection(Buffer.alloc(0), Buffer.alloc(0), 'viewer-to-host')),
  // What the agent seals (host-to-viewer keys), with a fixed IV per message.
  seals: [
    {label: 'kav-control', seq: 1, iv: hex(ivA), plaintext: text1,
     sealed: seal(h2v, 'kav-control', 1n, ivA, Buffer.from(text1, 'utf8'))},
    {label: 'kav-control', seq: 2, iv: hex(ivB), plaintext: '',
     sealed: seal(h2v, 'kav-control', 2n, ivB, Buffer.alloc(0))},
    {label: 'kav-clipboard', seq: 1, iv: hex(ivWrap), plaintext: text2,
     sealed: seal(h2v, 'kav-clipboard', 1n, ivWrap, Buffer.from(text2, 'utf8'))},
  ],
  // What the technician's side sends (viewer-to-host keys), for opening.
  opens: [
    {label: 'kav-input', seq: 7, plaintext: '{"type":"mouse_move","x":0.5,"y":0.25}',
     sealed: seal(v2h, 'kav-input', 7n, ivA, Buffer.from('{"type":"mouse_move","x":0.5,"y":0.25}', 'utf8'))},
    {label: 'kav-file', seq: 1, plaintext: text2,
     sealed: seal(v2h, 'kav-file', 1n, ivWrap, Buffer.from(text2, 'utf8'))},
  ],
  // A good tag over a plaintext that is not UTF-8 (bytes ff fe 41).
  not_utf8: {label: 'kav-control', seq: 3,
             sealed: seal(v2h, 'kav-control', 3n, ivB, Buffer.from([0xff, 0xfe, 0x41]))},
  // Keystream at the wrap: block 0 uses the IV, block 1 the first eight IV bytes and
  // eight zero bytes, block 2 ... 01.
  wrap: {aes_key: hex(h2v.subarray(0, 32)), iv: hex(ivWrap),
         keystream: hex(keystream(h2v.subarray(0, 32), ivWrap, 48))},
};
process.stdout.write(JSON.stringify(out, null, 2) + '\n');
