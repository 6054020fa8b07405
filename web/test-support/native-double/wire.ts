// Answers of the double and how they travel: the shell's wire form (status, "Veltaro-Reply",
// content type, body), and the page script's reading of it.

export type Answer =
  | { readonly kind: "value"; readonly value: unknown }
  | { readonly kind: "bytes"; readonly bytes: Uint8Array }
  | { readonly kind: "rejected"; readonly value: unknown }
  | { readonly kind: "refused"; readonly text: string };

/** Resolves with a JSON value (null for a command that returns nothing). */
export function value(v: unknown): Answer {
  return { kind: "value", value: v };
}

/** Resolves with bytes, which the page receives as an ArrayBuffer. */
export function bytes(b: Uint8Array | ArrayBuffer | readonly number[]): Answer {
  return {
    kind: "bytes",
    bytes: Uint8Array.from(b instanceof ArrayBuffer ? new Uint8Array(b) : b),
  };
}

/** Rejects with a handler's failure: a bare code string, or the updater's `{code}` object. */
export function reject(failure: unknown): Answer {
  return { kind: "rejected", value: failure };
}

/** Rejects with a refusal text of the shell. */
export function refuse(text: string): Answer {
  return { kind: "refused", text };
}

export interface Wire {
  readonly status: number;
  readonly kind: "value" | "bytes" | "rejected" | "refused";
  readonly contentType: string;
  readonly body: Uint8Array;
}

export const REPLY_HEADER = "Veltaro-Reply";

const utf8 = new TextEncoder();

// A JSON string literal as the shell writes its refusals: quote, backslash, \n, \r and \t escaped
// by name, other control characters as \u00XX, everything else as it is.
function jsonString(text: string): string {
  let out = '"';
  for (const ch of text) {
    const c = ch.charCodeAt(0);
    if (ch === '"' || ch === "\\") {
      out += "\\" + ch;
    } else if (ch === "\n") {
      out += "\\n";
    } else if (ch === "\r") {
      out += "\\r";
    } else if (ch === "\t") {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00" + c.toString(16).padStart(2, "0");
    } else {
      out += ch;
    }
  }
  return out + '"';
}

function jsonText(v: unknown): string {
  const text = JSON.stringify(v);
  if (text === undefined) {
    throw new Error(`native double: ${String(v)} is not a JSON value`);
  }
  return text;
}

/** The answer as the shell sends it. */
export function toWire(answer: Answer): Wire {
  switch (answer.kind) {
    case "value":
      return {
        status: 200,
        kind: "value",
        contentType: "application/json",
        body: utf8.encode(jsonText(answer.value)),
      };
    case "bytes":
      return {
        status: 200,
        kind: "bytes",
        contentType: "application/octet-stream",
        body: Uint8Array.from(answer.bytes),
      };
    case "rejected":
      return {
        status: 400,
        kind: "rejected",
        contentType: "application/json",
        body: utf8.encode(jsonText(answer.value)),
      };
    case "refused":
      return {
        status: 403,
        kind: "refused",
        contentType: "application/json",
        body: utf8.encode(jsonString(answer.text)),
      };
  }
}

/** The response headers that go with a wire answer. */
export function wireHeaders(wire: Wire): Record<string, string> {
  return {
    [REPLY_HEADER]: wire.kind,
    "Content-Type": wire.contentType,
    "Cache-Control": "no-store",
  };
}

/** What the page script makes of a wire answer: the resolved value (an ArrayBuffer for bytes), or
 *  the thrown one. */
export function fromWire(wire: Wire): Promise<unknown> {
  if (wire.kind === "bytes") {
    return Promise.resolve(Uint8Array.from(wire.body).buffer);
  }
  const text = new TextDecoder().decode(wire.body);
  const decoded: unknown = text === "" ? null : JSON.parse(text);
  return wire.kind === "value" ? Promise.resolve(decoded) : Promise.reject(decoded);
}
