// The page's Base64 encoder and decoder against Node's, across padding lengths and beyond one
// chunk, and the texts the decoder refuses.
import { describe, expect, it } from "vitest";
import { decodeBase64, encodeBase64 } from "./base64";

const lengths = [0, 1, 2, 3, 4, 5, 4800, 0x8000 + 7, 100_000];
const bytesOf = (length: number) =>
  Uint8Array.from({ length }, (_, i) => (i * 167 + (i >> 8)) & 0xff);

describe("encodeBase64", () => {
  it("writes the standard alphabet with padding, as Node does", () => {
    for (const length of lengths) {
      const bytes = bytesOf(length);
      expect(encodeBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    }
  });

  it("writes a 4800-byte frame as 6400 characters without padding", () => {
    const text = encodeBase64(new Uint8Array(4800).fill(0xff));
    expect(text).toHaveLength(6400);
    expect(text).toMatch(/^[A-Za-z0-9+/]+$/);
  });
});

describe("decodeBase64", () => {
  it("reads what Node writes, every padding length", () => {
    for (const length of lengths) {
      const bytes = bytesOf(length);
      expect(decodeBase64(Buffer.from(bytes).toString("base64"))).toEqual(bytes);
    }
  });

  it.each([
    ["missing padding", "QUI"],
    ["a lone character in the last group", "QUJDR"],
    ["three padding characters", "QQ==="],
    ["padding inside the text", "QQ==QUJD"],
    ["the URL-safe alphabet", "-_8A"],
    ["white space", "QUJD REVG"],
    ["a line break", "QUJD\nREVG"],
  ])("refuses %s", (_name, text) => {
    expect(decodeBase64(text)).toBeUndefined();
  });
});
