// The request id of an imported conversation, derived from its content so that the same line is
// always the same request: the service derives the same id and treats a re-sent line as a retry.
import type { ImportedConversation } from "./import-parser";

const DOMAIN = "character-memory-import-v1";
const utf8 = new TextEncoder();

/** SHA-256 over the domain text, a NUL byte and the compact JSON of `conversation` (normalised, so
 *  its key order is fixed), shaped as a lower-case version-4 UUID. */
export async function importRequestId(conversation: ImportedConversation): Promise<string> {
  const input = utf8.encode(`${DOMAIN}\u0000${JSON.stringify(conversation)}`);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", input));
  digest[6] = (digest[6]! & 0x0f) | 0x40;
  digest[8] = (digest[8]! & 0x3f) | 0x80;
  const hex = Array.from(digest.subarray(0, 16), (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 32)}`;
}
