// The page's Base64 encoder against Node's, across padding lengths and beyond one chunk.
import { describe, expect, it } from "vitest";
import { encodeBase64 } from "./base64";

describe("encodeBase64", () => {
  it("writes the standard alphabet with padding, as Node does", () => {
    for (const length of [0, 1, 2, 3, 4, 5, 4800, 0x8000 + 7, 100_000]) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 167 + (i >> 8)) & 0xff);
      expect(encodeBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    }
  });

  it("writes a 4800-byte frame as 6400 characters without padding", () => {
    const text = encodeBase64(new Uint8Array(4800).fill(0xff));
    expect(text).toHaveLength(6400);
    expect(text).toMatch(/^[A-Za-z0-9+/]+$/);
  });
});
