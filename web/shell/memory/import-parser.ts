// The JSONL import of past conversations: the input's limits, one conversation per line, each line
// checked on its own so that a bad line is listed rather than fatal, and each conversation
// normalised into the exact form the service derives its request id from.
import { codeError } from "../../clients/errors";
import {
  hasExactKeys,
  hasLoneSurrogate,
  hasNul,
  plainDataArray,
  utf8Length,
  type PlainRecord,
} from "../../clients/validate";
import { MEMORY_IMPORT_INVALID } from "./memory-records";

export const MAX_IMPORT_BYTES = 2_000_000;
export const MAX_IMPORT_LINES = 500;
export const MAX_LINE_BYTES = 48_000;
export const MAX_MESSAGES = 100;
export const MAX_CONTENT = 8000;

export interface ImportedMessage {
  readonly role: "user" | "assistant";
  readonly content: string;
  readonly sent_at?: string;
  readonly received_at?: string;
  readonly completed_at?: string;
}

export interface ImportedConversation {
  readonly session_time?: string;
  readonly messages: readonly ImportedMessage[];
}

export interface ParsedLine {
  /** 1-based, counting blank lines too. */
  readonly line: number;
  readonly conversation: ImportedConversation;
}

export interface ParsedImport {
  readonly lines: readonly ParsedLine[];
  /** The numbers of the lines that are no conversation, ascending. */
  readonly errors: readonly number[];
}

const STAMP = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.\d{1,3})?(?:Z|[+-]\d\d:\d\d)$/;
const STAMP_KEYS = ["sent_at", "received_at", "completed_at"] as const;

function isLeapYear(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

function daysIn(year: number, month: number): number {
  return month === 2 ? (isLeapYear(year) ? 29 : 28) : [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** The instant of a time stamp in milliseconds, or undefined when it is none. `Date.parse` alone
 *  would roll "2026-02-30" into March and "24:00:00" into the next day, so the calendar fields
 *  are checked first; the offset is left to `Date.parse`, which refuses one beyond 23:59. */
export function stampInstant(value: unknown): number | undefined {
  if (typeof value !== "string") {
    return undefined;
  }
  const found = STAMP.exec(value);
  if (found === null) {
    return undefined;
  }
  const [year, month, day, hour, minute, second] = found.slice(1, 7).map(Number) as [
    number, number, number, number, number, number,
  ];
  if (
    month < 1 ||
    month > 12 ||
    day < 1 ||
    day > daysIn(year, month) ||
    hour > 23 ||
    minute > 59 ||
    second > 59
  ) {
    return undefined;
  }
  const instant = Date.parse(value);
  return Number.isNaN(instant) ? undefined : instant;
}

// One message in its normalised key order, or undefined when it breaks a rule. `stamps` receives
// its time stamps' instants in order.
function normaliseMessage(value: unknown, stamps: number[]): ImportedMessage | undefined {
  if (!hasExactKeys(value, ["role", "content"], STAMP_KEYS)) {
    return undefined;
  }
  const { role, content } = value;
  if (
    (role !== "user" && role !== "assistant") ||
    typeof content !== "string" ||
    content.trim().length === 0 ||
    content.length > MAX_CONTENT ||
    hasNul(content) ||
    hasLoneSurrogate(content) ||
    (role === "user" && Object.hasOwn(value, "completed_at"))
  ) {
    return undefined;
  }
  const message: Record<string, string> = { role, content };
  for (const key of STAMP_KEYS) {
    if (!Object.hasOwn(value, key)) {
      continue;
    }
    const instant = stampInstant(value[key]);
    if (instant === undefined) {
      return undefined;
    }
    stamps.push(instant);
    message[key] = value[key] as string;
  }
  return Object.freeze(message) as unknown as ImportedMessage;
}

/** One line's conversation in its normalised form, or undefined when the line is none. */
export function normaliseConversation(line: string): ImportedConversation | undefined {
  if (utf8Length(line) > MAX_LINE_BYTES) {
    return undefined;
  }
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return undefined;
  }
  if (!hasExactKeys(value, ["messages"], ["session_time"])) {
    return undefined;
  }
  const record: PlainRecord = value;
  const stamps: number[] = [];
  const conversation: { session_time?: string; messages?: readonly ImportedMessage[] } = {};
  if (Object.hasOwn(record, "session_time")) {
    const instant = stampInstant(record.session_time);
    if (instant === undefined) {
      return undefined;
    }
    stamps.push(instant);
    conversation.session_time = record.session_time as string;
  }
  const entries = plainDataArray(record.messages);
  if (entries === undefined || entries.length < 1 || entries.length > MAX_MESSAGES) {
    return undefined;
  }
  const messages: ImportedMessage[] = [];
  for (const entry of entries) {
    const message = normaliseMessage(entry, stamps);
    if (message === undefined) {
      return undefined;
    }
    messages.push(message);
  }
  // Compared as instants: texts with different offsets do not sort by their characters.
  if (stamps.some((instant, index) => index > 0 && instant < stamps[index - 1]!)) {
    return undefined;
  }
  conversation.messages = Object.freeze(messages);
  const normalised = Object.freeze(conversation) as ImportedConversation;
  // What is sent is the normalised JSON, which must fit the same limit as the line.
  return utf8Length(JSON.stringify(normalised)) > MAX_LINE_BYTES ? undefined : normalised;
}

/** The conversations of a JSONL input and its error lines; throws "memory_import_invalid" when the
 *  input as a whole is refused (too large, more than 500 non-blank lines, or none). */
export function parseImportInput(input: string): ParsedImport {
  if (utf8Length(input) > MAX_IMPORT_BYTES) {
    throw codeError(MEMORY_IMPORT_INVALID);
  }
  const text = input.startsWith("\uFEFF") ? input.slice(1) : input;
  const lines: ParsedLine[] = [];
  const errors: number[] = [];
  let nonBlank = 0;
  for (const [index, raw] of text.split("\n").entries()) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    if (line.trim().length === 0) {
      continue;
    }
    nonBlank += 1;
    if (nonBlank > MAX_IMPORT_LINES) {
      throw codeError(MEMORY_IMPORT_INVALID);
    }
    const conversation = normaliseConversation(line);
    if (conversation === undefined) {
      errors.push(index + 1);
    } else {
      lines.push(Object.freeze({ line: index + 1, conversation }));
    }
  }
  if (nonBlank === 0) {
    throw codeError(MEMORY_IMPORT_INVALID);
  }
  return Object.freeze({ lines: Object.freeze(lines), errors: Object.freeze(errors) });
}
