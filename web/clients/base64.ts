// Standard Base64 (with padding) of bytes, for the page's binary payloads sent and received as
// text. Written for every engine the page and its tests run in: `Uint8Array.prototype.toBase64`
// and `Uint8Array.fromBase64` are missing in the Node that runs the unit tests.

const CHUNK = 0x8000;

export function encodeBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(at, at + CHUNK));
  }
  return btoa(binary);
}

// Whole groups of four, the last one padded: what `encodeBase64` writes. `atob` alone would also
// take missing padding and white space.
const PADDED_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The bytes of standard Base64 text with its padding, or undefined for any other text. */
export function decodeBase64(text: string): Uint8Array | undefined {
  if (!PADDED_BASE64.test(text)) {
    return undefined;
  }
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}
