// The page's sealing module against the vectors that the agent's own tests use, and the
// refusals the agent makes on its side.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  deriveDirectionKeys, fromBase64, fromHex, keysFromRaw, keystreamXor, open, seal, sessionCrypto, toBase64, toHex,
} from '../technician/sealing.mjs';

const vectors = JSON.parse(readFileSync(new URL('../../../src/peer/testdata/session_crypto_vectors.json', import.meta.url)));

test('derivation gives the committed key sets', async () => {
  const { session_id: id, session_token: token } = vectors;
  assert.equal(toHex(await deriveDirectionKeys(id, token, 'viewer-to-host')), vectors.viewer_to_host);
  assert.equal(toHex(await deriveDirectionKeys(id, token, 'host-to-viewer')), vectors.host_to_viewer);
  assert.equal(toHex(await deriveDirectionKeys('', token, 'host-to-viewer')), vectors.empty_salt_host_to_viewer);
  assert.equal(toHex(await deriveDirectionKeys('', '', 'viewer-to-host')), vectors.empty_salt_and_key_viewer_to_host);
});

test('the keystream wraps in its low 64 bits', async () => {
  const keys = await keysFromRaw(fromHex(vectors.host_to_viewer), fromHex(vectors.viewer_to_host));
  assert.equal(vectors.wrap.aes_key, toHex(fromHex(vectors.host_to_viewer).subarray(0, 32)));
  const stream = await keystreamXor(keys.send.aes, fromHex(vectors.wrap.iv), new Uint8Array(48));
  assert.equal(toHex(stream), vectors.wrap.keystream);
});

test('sealing with a given sequence and IV gives the committed texts', async () => {
  const keys = await sessionCrypto(vectors.session_id, vectors.session_token);
  const ivs = { 7: '00112233445566778899aabbccddeeff', 1: '0102030405060708ffffffffffffffff' };
  for (const v of vectors.opens) {
    const sealed = await seal(keys, v.label, v.plaintext, { sequence: v.seq, iv: fromHex(ivs[v.seq]) });
    assert.equal(sealed, v.sealed, v.label);
  }
});

test('what the agent sealed opens, once, on its own label only', async () => {
  const keys = await sessionCrypto(vectors.session_id, vectors.session_token);
  const [first, second, clipboard] = vectors.seals;
  assert.deepEqual(await open(keys, 'kav-control', first.sealed), { plaintext: first.plaintext, sequence: 1n });
  assert.deepEqual(await open(keys, 'kav-control', first.sealed), { error: 'Replayed' });
  assert.deepEqual(await open(keys, 'kav-control', second.sealed), { plaintext: '', sequence: 2n });
  assert.deepEqual(await open(keys, 'kav-input', clipboard.sealed), { error: 'BadTag' });
  assert.equal((await open(keys, 'kav-clipboard', clipboard.sealed)).plaintext, clipboard.plaintext);
});

test('refusals: not sealed, malformed, tampered, not UTF-8', async () => {
  const keys = await sessionCrypto(vectors.session_id, vectors.session_token);
  const text = vectors.seals[0].sealed;
  assert.deepEqual(await open(keys, 'kav-control', 'R1'), { error: 'NotEncrypted' });
  assert.deepEqual(await open(keys, 'kav-control', '{"type":"pong"}'), { error: 'NotEncrypted' });
  assert.deepEqual(await open(keys, 'kav-control', 'R1.'), { error: 'Malformed' });
  assert.deepEqual(await open(keys, 'kav-control', text.replace(/=+$/, '')), { error: 'Malformed' });
  const bytes = fromBase64(text.slice(3));
  bytes[30] ^= 1;
  assert.deepEqual(await open(keys, 'kav-control', `R1.${toBase64(bytes)}`), { error: 'BadTag' });
  // Sealed the other way round: a good tag over bytes that are not UTF-8.
  const mirror = await keysFromRaw(fromHex(vectors.host_to_viewer), fromHex(vectors.viewer_to_host));
  assert.deepEqual(await open(mirror, 'kav-control', vectors.not_utf8.sealed), { error: 'Malformed' });
  assert.deepEqual(await open(mirror, 'kav-control', vectors.not_utf8.sealed), { error: 'Replayed' });
});

test('sequence numbers count per label from 1, and lengths follow the format', async () => {
  const keys = await sessionCrypto('s', 't');
  const mirror = await keysFromRaw(keys.rawReceive, keys.rawSend);
  const a = await seal(keys, 'kav-control', '');
  const b = await seal(keys, 'kav-control', 'hi');
  const c = await seal(keys, 'kav-file', 'x');
  assert.equal(a.length, 79);
  assert.equal(b.length, 83);
  assert.equal((await open(mirror, 'kav-control', a)).sequence, 1n);
  assert.equal((await open(mirror, 'kav-control', b)).sequence, 2n);
  assert.equal((await open(mirror, 'kav-file', c)).sequence, 1n);
});
