// Sealing of data-channel messages on the technician's side, with WebCrypto only, so the
// same module runs in the browser and under Node.
//
// The agent seals with its host-to-viewer keys and opens with viewer-to-host ones; this side
// does the reverse. A sealed text is "R1." and the base64 of: sequence number (8 bytes,
// big-endian), IV (16 random bytes), ciphertext (AES-256-CTR, the low 64 bits of the
// counter block wrapping on their own), HMAC-SHA256 tag (32 bytes) over label, 0x00,
// sequence number, IV and ciphertext.

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

export const SEND_DIRECTION = 'viewer-to-host';
export const RECEIVE_DIRECTION = 'host-to-viewer';

function bytes(value) {
  return typeof value === 'string' ? encoder.encode(value) : new Uint8Array(value);
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function sequenceBytes(sequence) {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(sequence));
  return out;
}

export function toBase64(data) {
  // Native where the engine has it (Chromium does, Node 20 does not).
  if (typeof data.toBase64 === 'function') return data.toBase64();
  let text = '';
  for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
  return btoa(text);
}

// Canonical padded base64 only: anything that does not encode back to the same text is refused.
export function fromBase64(text) {
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  let raw;
  try { raw = atob(text); } catch { return null; }
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return toBase64(out) === text ? out : null;
}

export function toHex(data) {
  return [...data].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function fromHex(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

// HKDF-SHA256, info "kav-dc-v1 " + direction, 64 bytes: the AES key, then the MAC key.
export async function deriveDirectionKeys(salt, keyMaterial, direction) {
  const base = await subtle.importKey('raw', bytes(keyMaterial), 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: bytes(salt), info: encoder.encode(`kav-dc-v1 ${direction}`) }, base, 512);
  return new Uint8Array(bits);
}

async function importKeys(raw) {
  return {
    aes: await subtle.importKey('raw', raw.subarray(0, 32), { name: 'AES-CTR' }, false, ['encrypt']),
    mac: await subtle.importKey('raw', raw.subarray(32, 64), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']),
  };
}

// The keys and counters of one session, from its id (salt) and token (key material).
export async function sessionCrypto(sessionId, sessionToken) {
  return keysFromRaw(await deriveDirectionKeys(sessionId, sessionToken, SEND_DIRECTION),
    await deriveDirectionKeys(sessionId, sessionToken, RECEIVE_DIRECTION));
}

// From the two 64-byte key sets; tests swap them to open what this side sealed.
export async function keysFromRaw(send, receive) {
  return {
    send: await importKeys(send),
    receive: await importKeys(receive),
    rawSend: send,
    rawReceive: receive,
    sendCounters: new Map(),
    receiveCounters: new Map(),
  };
}

// A 64-bit counter length: the last eight IV bytes count and wrap, the first eight stay.
export async function keystreamXor(aesKey, iv, data) {
  const out = await subtle.encrypt({ name: 'AES-CTR', counter: iv, length: 64 }, aesKey, data);
  return new Uint8Array(out);
}

async function tag(macKey, label, sequence, iv, ciphertext) {
  const input = concat(encoder.encode(label), new Uint8Array([0]), sequenceBytes(sequence), iv, ciphertext);
  return new Uint8Array(await subtle.sign('HMAC', macKey, input));
}

// The next sequence number of a label: taken at once, so seals started in some order carry
// numbers in that order even though the crypto finishes later.
export function nextSequence(keys, label) {
  const sequence = (keys.sendCounters.get(label) ?? 0n) + 1n;
  keys.sendCounters.set(label, sequence);
  return sequence;
}

// Seals plaintext (a text, or bytes) for a label. `sequence` and `iv` are for tests.
export async function seal(keys, label, plaintext, { sequence, iv } = {}) {
  const seq = sequence !== undefined ? BigInt(sequence) : nextSequence(keys, label);
  const vector = iv ? bytes(iv) : globalThis.crypto.getRandomValues(new Uint8Array(16));
  const ciphertext = await keystreamXor(keys.send.aes, vector, bytes(plaintext));
  const mac = await tag(keys.send.mac, label, seq, vector, ciphertext);
  return `R1.${toBase64(concat(sequenceBytes(seq), vector, ciphertext, mac))}`;
}

// Opens a received text: {plaintext, sequence} or {error} with the agent's names for the
// refusals (NotEncrypted, Malformed, BadTag, Replayed). Only a good tag moves the counter.
export async function open(keys, label, text) {
  if (typeof text !== 'string') return { error: 'Malformed' };
  if (!text.startsWith('R1.')) return { error: 'NotEncrypted' };
  const sealed = fromBase64(text.slice(3));
  if (!sealed || sealed.length < 56) return { error: 'Malformed' };
  const sequence = new DataView(sealed.buffer).getBigUint64(0);
  const iv = sealed.subarray(8, 24);
  const ciphertext = sealed.subarray(24, sealed.length - 32);
  const expected = await tag(keys.receive.mac, label, sequence, iv, ciphertext);
  const got = sealed.subarray(sealed.length - 32);
  let difference = 0;
  for (let i = 0; i < 32; i++) difference |= expected[i] ^ got[i];
  if (difference !== 0) return { error: 'BadTag' };
  if (sequence <= (keys.receiveCounters.get(label) ?? 0n)) return { error: 'Replayed' };
  keys.receiveCounters.set(label, sequence);
  const plain = await keystreamXor(keys.receive.aes, iv, ciphertext);
  try {
    return { plaintext: strictDecoder.decode(plain), sequence };
  } catch {
    return { error: 'Malformed' };
  }
}
