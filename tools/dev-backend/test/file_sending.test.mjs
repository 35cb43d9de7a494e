// The page's file messages against what the agent's kav-file handler takes: the offer's
// chunk count and digest, chunks that put the file back together in order, and a full
// chunk that stays within the agent's 64 KiB once sealed.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { CHUNK_SIZE, fileChunks, fileOffer } from '../technician/file_sending.mjs';
import { fromBase64, seal, sessionCrypto } from '../technician/sealing.mjs';

const bytesOf = (size) => Uint8Array.from({ length: size }, (_, i) => (i * 31 + 7) % 256);

test('the chunks of a file put it back together as offered', async () => {
  for (const size of [0, 1, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE + 5]) {
    const bytes = bytesOf(size);
    const offer = await fileOffer('t1', 'a.bin', bytes, '');
    assert.equal(offer.fileSizeBytes, size);
    assert.equal(offer.mimeType, 'application/octet-stream');
    assert.equal(offer.sha256, createHash('sha256').update(bytes).digest('hex'), `digest of ${size} bytes`);

    const chunks = [...fileChunks('t1', bytes)].map((c) => ({ ...JSON.parse(c.text), end: c.end }));
    assert.equal(offer.totalChunks, Math.max(1, chunks.length), `chunk count of ${size} bytes`);
    assert.deepEqual(chunks.map((c) => c.chunkIndex), chunks.map((_, i) => i));
    const parts = chunks.map((c) => fromBase64(c.dataBase64));
    assert.ok(parts.every((p) => p !== null && p.length <= CHUNK_SIZE && p.length > 0), `canonical, non-empty chunks of ${size} bytes`);
    assert.deepEqual(Buffer.concat(parts), Buffer.from(bytes), `${size} bytes back together`);
    assert.equal(chunks.at(-1)?.end ?? 0, size);
  }
});

test('a full chunk sealed stays well within the 64 KiB the agent reads', async () => {
  const keys = await sessionCrypto('session-1', 'st_token');
  const [chunk] = fileChunks('0b5c1e2a-3f4d-4e6f-8a9b-0c1d2e3f4a5b', bytesOf(CHUNK_SIZE));
  const sealed = await seal(keys, 'kav-file', chunk.text);
  assert.ok(sealed.length < 48 * 1024, `${sealed.length} characters sealed`);
});
