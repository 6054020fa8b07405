// The route adapter answers as the shell's wire encoding does: the table of wire cases is shared
// with the shell's own test of that encoding.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { NativeDouble, answerCall, useNativeDouble, value, type Answer } from ".";
import { fromWire, toWire, wireHeaders } from "./wire";

interface WireCase {
  readonly name: string;
  readonly answer:
    | { readonly kind: "value" | "rejected"; readonly value: unknown }
    | { readonly kind: "bytes"; readonly bytes: number[] }
    | { readonly kind: "refused"; readonly text: string };
  readonly wire: {
    readonly status: number;
    readonly kind: string;
    readonly contentType: string;
    readonly body?: string;
    readonly bodyBytes?: number[];
  };
}

const table = JSON.parse(
  readFileSync(new URL("../../../tests/ipc-wire/cases.json", import.meta.url), "utf8"),
) as { cases: WireCase[] };

function answerOf(c: WireCase): Answer {
  return c.answer.kind === "bytes" ? { kind: "bytes", bytes: Uint8Array.from(c.answer.bytes) } : c.answer;
}

const origin = "http://127.0.0.1:4000";
const call = (path: string, contentType: string, body: string | Uint8Array) => ({
  url: origin + path,
  contentType,
  body: typeof body === "string" ? new TextEncoder().encode(body) : body,
});

describe("wire cases", () => {
  it("has the shared table", () => {
    expect(table.cases.length).toBeGreaterThanOrEqual(6);
  });

  it.each(table.cases.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    // Through the route adapter: a behaviour answering the case's answer.
    const double = useNativeDouble();
    double.on(c.answer.kind === "bytes" ? "avatar_read" : "update_check", answerOf(c));
    const command = c.answer.kind === "bytes" ? "avatar_read" : "update_check";
    const args = c.answer.kind === "bytes" ? { request: {} } : {};
    const wire = await answerCall(double, "main", call(`/ipc/${command}`, "application/json", JSON.stringify(args)));
    const body = c.wire.bodyBytes !== undefined ? Uint8Array.from(c.wire.bodyBytes) : new TextEncoder().encode(c.wire.body);
    expect({ ...wire, body: Array.from(wire.body) }).toEqual({
      status: c.wire.status,
      kind: c.wire.kind,
      contentType: c.wire.contentType,
      body: Array.from(body),
    });
    expect(wireHeaders(wire)).toEqual({
      "Veltaro-Reply": c.wire.kind,
      "Content-Type": c.wire.contentType,
      "Cache-Control": "no-store",
    });

    // And what the page script makes of it.
    const settled = await fromWire(toWire(answerOf(c))).then(
      (resolved) => ({ resolved }),
      (rejected: unknown) => ({ rejected }),
    );
    if (c.answer.kind === "bytes") {
      expect(settled).toEqual({ resolved: Uint8Array.from(c.answer.bytes).buffer });
    } else if (c.answer.kind === "value") {
      expect(settled).toEqual({ resolved: c.answer.value });
    } else {
      expect(settled).toEqual({ rejected: c.answer.kind === "refused" ? c.answer.text : c.answer.value });
    }
  });
});

describe("call requests", () => {
  it("takes the command from the percent-encoded path and the payload by content type", async () => {
    const double = useNativeDouble();
    double.on("plugin:event|listen", value(3));
    const listen = await answerCall(
      double,
      "developer",
      call("/ipc/plugin%3Aevent%7Clisten", "application/json; charset=utf-8", '{"event":"vq-dev-result","target":{"kind":"Any"},"handler":1}'),
    );
    expect(listen.kind).toBe("value");
    const raw = await answerCall(double, "main", call("/ipc/probe_bytes", "application/octet-stream", new Uint8Array([9, 8])));
    expect(Array.from(raw.body)).toEqual([9, 8]);
    // An empty JSON body is an empty argument object.
    const empty = await answerCall(double, "main", call("/ipc/runtime_capabilities", "application/json", ""));
    expect(empty.kind).toBe("value");
    expect(double.calls.map((c) => [c.window, c.command, c.args])).toEqual([
      ["developer", "plugin:event|listen", { event: "vq-dev-result", target: { kind: "Any" }, handler: 1 }],
      ["main", "probe_bytes", undefined],
      ["main", "runtime_capabilities", {}],
    ]);
  });

  it("refuses a body that is neither JSON nor bytes before the double sees it", async () => {
    const double = new NativeDouble();
    for (const [type, body] of [["text/plain", "{}"], ["application/json", "{"]] as const) {
      const wire = await answerCall(double, "main", call("/ipc/runtime_capabilities", type, body));
      expect(wire.kind).toBe("refused");
    }
    expect(double.calls).toEqual([]);
  });
});
