// The JSONL import: whole-input refusals, error lines, the calendar check that `Date.parse` lacks,
// time order as instants, the normalised form, and the content-derived request id checked against
// a golden value and against the double's own derivation.
import { describe, expect, it } from "vitest";
import { serviceImportId } from "../../test-support/native-double";
import { MAX_IMPORT_BYTES, normaliseConversation, parseImportInput, stampInstant } from "./import-parser";
import { importRequestId } from "./import-request-id";

const GOLDEN_LINE =
  '{"messages":[{"role":"user","content":"你喜欢什么音乐？"},{"role":"assistant","content":"我喜欢摇滚乐。"}]}';
const GOLDEN_ID = "488b0b71-1220-4490-a1b5-f14e74a3847c";

const line = (value: unknown) => JSON.stringify(value);
const user = (extra: Record<string, unknown> = {}) => ({ role: "user", content: "你好", ...extra });
const answer = (extra: Record<string, unknown> = {}) => ({ role: "assistant", content: "在呢", ...extra });
const conversation = (messages: unknown[], extra: Record<string, unknown> = {}) => line({ ...extra, messages });
const withStamp = (stamp: string) => conversation([user({ sent_at: stamp })]);

const refusal = (input: string) => {
  try {
    parseImportInput(input);
    return "accepted";
  } catch (failure) {
    return (failure as Error).message;
  }
};

describe("the import input as a whole", () => {
  it.each([
    ["501 non-blank lines", Array.from({ length: 501 }, () => GOLDEN_LINE).join("\n")],
    ["2,000,001 bytes", GOLDEN_LINE + " ".repeat(MAX_IMPORT_BYTES + 1 - new TextEncoder().encode(GOLDEN_LINE).length)],
    ["only blank lines", "\n  \r\n\t\n"],
    ["nothing", ""],
    ["a byte-order mark alone", "\uFEFF"],
  ])("refuses %s", (_name, input) => {
    expect(refusal(input)).toBe("memory_import_invalid");
  });

  it("accepts 500 lines and exactly 2,000,000 bytes, blank lines between them", () => {
    const lines = Array.from({ length: 500 }, () => GOLDEN_LINE).join("\n\n");
    expect(parseImportInput(lines).lines).toHaveLength(500);
    const padded = GOLDEN_LINE + "\n" + " ".repeat(MAX_IMPORT_BYTES - new TextEncoder().encode(GOLDEN_LINE).length - 1);
    expect(parseImportInput(padded).lines).toHaveLength(1);
  });

  it("drops a leading byte-order mark, splits at LF and CR LF and numbers lines from 1 counting blanks", () => {
    const input = `\uFEFF${GOLDEN_LINE}\r\n\r\nnot json\n${GOLDEN_LINE}\r\n`;
    const parsed = parseImportInput(input);
    expect(parsed.lines.map((entry) => entry.line)).toEqual([1, 4]);
    expect(parsed.errors).toEqual([3]);
    expect(parsed.lines[0]!.conversation).toEqual(JSON.parse(GOLDEN_LINE));
  });
});

describe("one line", () => {
  const long = (length: number) => conversation([user({ content: "a".repeat(length) })]);
  // A line whose UTF-8 length is exactly `bytes`, padded with blanks after the JSON.
  const ofBytes = (bytes: number) => GOLDEN_LINE + " ".repeat(bytes - new TextEncoder().encode(GOLDEN_LINE).length);

  it.each([
    ["received_at before sent_at", conversation([answer({ sent_at: "2026-01-02T03:04:05Z", received_at: "2026-01-02T03:04:04Z" })])],
    ["a user message with completed_at", conversation([user({ completed_at: "2026-01-02T03:04:05Z" })])],
    ["29 February of a common year", withStamp("2026-02-29T00:00:00Z")],
    ["30 February, which Date.parse rolls into March", withStamp("2026-02-30T00:00:00Z")],
    ["31 April", withStamp("2026-04-31T00:00:00Z")],
    ["month 13", withStamp("2026-13-01T00:00:00Z")],
    ["day 0", withStamp("2026-01-00T00:00:00Z")],
    ["hour 24", withStamp("2026-01-01T24:00:00Z")],
    ["second 60", withStamp("2026-01-01T23:59:60Z")],
    ["four fractional digits", withStamp("2026-01-01T00:00:00.1234Z")],
    ["an offset beyond 23:59", withStamp("2026-01-01T00:00:00+24:00")],
    ["a stamp without zone", withStamp("2026-01-01T00:00:00")],
    ["a session_time after the first message", conversation([user({ sent_at: "2026-01-02T03:04:05Z" })], { session_time: "2026-01-02T03:04:06Z" })],
    ["an unknown key", conversation([user()], { title: "x" })],
    ["an unknown message key", conversation([user({ mood: "happy" })])],
    ["101 messages", conversation(Array.from({ length: 101 }, () => user()))],
    ["no message", conversation([])],
    ["8001 characters of content", long(8001)],
    ["blank content", conversation([user({ content: " \n\t" })])],
    ["content with NUL", conversation([user({ content: "a\u0000b" })])],
    ["content with an unpaired surrogate", '{"messages":[{"role":"user","content":"a\\ud800"}]}'],
    ["another role", conversation([{ role: "system", content: "x" }])],
    ["a stamp that is no text", conversation([user({ sent_at: 1 })])],
    ["an array of conversations", line([JSON.parse(GOLDEN_LINE)])],
    ["a 48,001-byte line", ofBytes(48_001)],
    ["broken JSON", '{"messages":['],
  ])("lists %s as an error line", (_name, text) => {
    expect(normaliseConversation(text)).toBeUndefined();
    const parsed = parseImportInput(`${GOLDEN_LINE}\n${text}`);
    expect(parsed.errors).toEqual([2]);
    expect(parsed.lines).toHaveLength(1);
  });

  it.each([
    ["29 February of a leap year", withStamp("2024-02-29T00:00:00Z")],
    ["29 February of 2000", withStamp("2000-02-29T23:59:59Z")],
    ["one to three fractional digits", conversation([user({ sent_at: "2026-01-01T00:00:00.1Z" }), answer({ sent_at: "2026-01-01T00:00:00.12Z", received_at: "2026-01-01T00:00:00.123Z" })])],
    ["equal stamps", conversation([user({ sent_at: "2026-01-01T00:00:00Z" }), answer({ sent_at: "2026-01-01T08:00:00+08:00" })])],
    ["8000 characters of content", long(8000)],
    ["100 messages", conversation(Array.from({ length: 100 }, () => user()))],
    ["a 48,000-byte line", ofBytes(48_000)],
  ])("accepts %s", (_name, text) => {
    expect(normaliseConversation(text)).toBeDefined();
  });

  it("orders stamps as instants, not as texts", () => {
    // 03:04:06+08:00 is 19:04:06 of the day before: earlier, although its text sorts later.
    const text = conversation([
      user({ sent_at: "2026-01-02T03:04:05Z" }),
      answer({ sent_at: "2026-01-02T03:04:06+08:00" }),
    ]);
    expect(normaliseConversation(text)).toBeUndefined();
    expect(stampInstant("2026-01-02T03:04:06+08:00")).toBeLessThan(stampInstant("2026-01-02T03:04:05Z")!);
  });

  it("keeps exactly the known fields, in their fixed order", () => {
    const text =
      '{"messages":[{"completed_at":"2026-01-01T00:00:03Z","content":"在呢","received_at":"2026-01-01T00:00:02Z",' +
      '"sent_at":"2026-01-01T00:00:01Z","role":"assistant"}],"session_time":"2026-01-01T00:00:00Z"}';
    expect(JSON.stringify(normaliseConversation(text))).toBe(
      '{"session_time":"2026-01-01T00:00:00Z","messages":[{"role":"assistant","content":"在呢",' +
        '"sent_at":"2026-01-01T00:00:01Z","received_at":"2026-01-01T00:00:02Z","completed_at":"2026-01-01T00:00:03Z"}]}',
    );
  });
});

describe("the import request id", () => {
  it("matches the golden value", async () => {
    const [first] = parseImportInput(GOLDEN_LINE).lines;
    expect(await importRequestId(first!.conversation)).toBe(GOLDEN_ID);
  });

  it("is the same for the same content however the line is written, and differs otherwise", async () => {
    const spaced = ` { "messages" : [ {"content":"你喜欢什么音乐？","role":"user"}, {"role":"assistant","content":"我喜欢摇滚乐。"} ] } `;
    const parsed = parseImportInput([GOLDEN_LINE, GOLDEN_LINE, spaced, withStamp("2026-01-01T00:00:00Z")].join("\n"));
    const ids = await Promise.all(parsed.lines.map((entry) => importRequestId(entry.conversation)));
    expect(ids.slice(0, 3)).toEqual([GOLDEN_ID, GOLDEN_ID, GOLDEN_ID]);
    expect(JSON.stringify(parsed.lines[0]!.conversation)).toBe(JSON.stringify(parsed.lines[2]!.conversation));
    expect(ids[3]).not.toBe(GOLDEN_ID);
  });

  it("agrees with the service's derivation for every kind of line", async () => {
    const lines = [
      GOLDEN_LINE,
      conversation([user({ sent_at: "2026-01-01T00:00:00+08:00" }), answer({ completed_at: "2026-01-01T00:00:00Z" })], { session_time: "2025-12-31T00:00:00.5Z" }),
      conversation([user({ content: "emoji 😀 \"quotes\" \\ and \u0001 control" })]),
    ];
    for (const entry of parseImportInput(lines.join("\n")).lines) {
      expect(await importRequestId(entry.conversation)).toBe(serviceImportId(entry.conversation));
    }
  });
});
