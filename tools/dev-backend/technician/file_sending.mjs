// The kav-file messages of one file that the technician sends to the PC: the offer, which
// the PC's user accepts or declines, then the chunks once the PC sent file_accept, then
// file_complete. The agent checks the whole file against the offer's SHA-256.
//
// The agent reads at most 64 KiB a message once sealed; a chunk's bytes grow by base64 in
// the JSON and again in the sealed text, so 16 KiB of file make about 29 KiB on the wire.

import { toBase64, toHex } from './sealing.mjs';

export const CHUNK_SIZE = 16384;

export function chunkCount(size) {
  // The agent keeps one slot even for an empty file.
  return Math.max(1, Math.ceil(size / CHUNK_SIZE));
}

export async function sha256Hex(bytes) {
  return toHex(new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes)));
}

export async function fileOffer(transferId, name, bytes, mimeType) {
  return {
    type: 'file_offer', transferId, direction: 'viewer_to_host', fileName: name,
    fileSizeBytes: bytes.length, mimeType: mimeType || 'application/octet-stream',
    sha256: await sha256Hex(bytes), chunkSize: CHUNK_SIZE, totalChunks: chunkCount(bytes.length),
  };
}

// {text, end}: the JSON of each chunk in order and the file offset it reaches. An empty
// file has none: file_complete alone finishes it.
export function* fileChunks(transferId, bytes) {
  for (let at = 0, chunkIndex = 0; at < bytes.length; at += CHUNK_SIZE, chunkIndex += 1) {
    const part = bytes.subarray(at, at + CHUNK_SIZE);
    yield {
      text: JSON.stringify({ type: 'file_chunk', transferId, chunkIndex, dataBase64: toBase64(part) }),
      end: at + part.length,
    };
  }
}

export function fileComplete(transferId, sha256) {
  return { type: 'file_complete', transferId, sha256 };
}
