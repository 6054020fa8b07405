// Standard Base64 (with padding) of bytes, for the page's binary payloads sent as text. Written
// for every engine the page and its tests run in: `Uint8Array.prototype.toBase64` is missing in
// the Node that runs the unit tests.

const CHUNK = 0x8000;

export function encodeBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(at, at + CHUNK));
  }
  return btoa(binary);
}
