// The double's own behaviour, through the in-process invoke that unit tests of page clients use.
import { describe, expect, it, vi } from "vitest";
import {
  CATALOGUE,
  DEFAULT_CAPABILITIES,
  LongPoll,
  NativeDouble,
  apiReply,
  apiRequestOf,
  bytes,
  inProcessInvoke,
  reject,
  refuse,
  useNativeDouble,
  value,
} from ".";

/** How a call settled, as data. */
async function settle(promise: Promise<unknown>): Promise<{ resolved: unknown } | { rejected: unknown }> {
  try {
    return { resolved: await promise };
  } catch (failure) {
    return { rejected: failure };
  }
}

describe("catalogue", () => {
  it("holds the 83 own names and the four event names, with their grants", () => {
    expect(CATALOGUE).toHaveLength(87);
    expect(new Set(CATALOGUE.map((c) => c.name)).size).toBe(87);
    const main = CATALOGUE.filter((c) => c.windows.includes("main"));
    const developer = CATALOGUE.filter((c) => c.windows.includes("developer")).map((c) => c.name);
    expect(main).toHaveLength(85);
    expect(developer.sort()).toEqual(
      ["plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten", "runtime_capabilities"].sort(),
    );
  });
});

describe("shell checks", () => {
  // Each row: window, command, arguments, and the refusal, which no behaviour may reach.
  const refused: ReadonlyArray<readonly [string, string, string, Record<string, unknown> | Uint8Array, string]> = [
    ["api_request without request", "main", "api_request", {}, "command api_request missing required key request"],
    ["api_request with an extra key", "main", "api_request", { request: {}, requestId: "x" }, "command api_request does not take key requestId"],
    ["update_install with expectedVersion 3", "main", "update_install", { expectedVersion: 3 },
      "invalid args `expectedVersion` for command `update_install`: `expectedVersion`: expected a string, found an integer"],
    ["bytes to auth_begin", "main", "auth_begin", new Uint8Array([1]), "command auth_begin takes JSON arguments but the IPC call used a bytes payload"],
    ["bytes to api_request", "main", "api_request", new Uint8Array([1]),
      "command api_request expected a value for key request but the IPC call used a bytes payload"],
    ["a name in the wrong case", "main", "Runtime_capabilities", {}, "command Runtime_capabilities not found"],
    ["platform_probe_report from main", "main", "platform_probe_report", {},
      "command platform_probe_report is not allowed for the window labelled main"],
    ["emit to every window from main", "main", "plugin:event|emit", { event: "x", payload: 1 },
      "command event_emit is not allowed for the window labelled main"],
    ["api_request from developer", "developer", "api_request", { request: {} },
      "command api_request is not allowed for the window labelled developer"],
    ["a window of another label", "other", "runtime_capabilities", {},
      "command runtime_capabilities is not allowed for the window labelled other"],
    ["a fraction where an integer is declared", "main", "avatar_frame_next", { ownerId: "o", afterSequence: 1.5 },
      "invalid args `afterSequence` for command `avatar_frame_next`: `afterSequence`: expected an integer, found a number with a fraction or an exponent"],
    ["an integer beyond u32", "main", "avatar_frame_next", { ownerId: "o", afterSequence: 2 ** 32 },
      "invalid args `afterSequence` for command `avatar_frame_next`: `afterSequence`: integer outside u32"],
    ["a negative u64", "main", "animation_pcm_cancel", { ownerId: -1 },
      "invalid args `ownerId` for command `animation_pcm_cancel`: `ownerId`: integer outside u64"],
    ["a byte out of range", "main", "tessary_usb_local_jpeg", { connectionId: "c", jpeg: [255, 256] },
      "invalid args `jpeg` for command `tessary_usb_local_jpeg`: `jpeg`: integer outside u8"],
    ["a string where bytes are declared", "main", "tessary_usb_local_jpeg", { connectionId: "c", jpeg: "ffd8" },
      "invalid args `jpeg` for command `tessary_usb_local_jpeg`: `jpeg`: expected an array of bytes, found a string"],
    ["null for a required text", "main", "tessary_usb_disconnect", { connectionId: null },
      "invalid args `connectionId` for command `tessary_usb_disconnect`: `connectionId`: expected a string, found null"],
    ["the first failing argument in order", "main", "tessary_usb_local_start", { fps: "30" },
      "command tessary_usb_local_start missing required key connectionId"],
  ];

  it.each(refused)("refuses %s", async (_name, window, command, args, text) => {
    const double = useNativeDouble();
    let ran = false;
    if (CATALOGUE.some((c) => c.name === command)) {
      double.on(command, () => {
        ran = true;
        return value(null);
      });
    }
    expect(await settle(inProcessInvoke(double, window)(command, args))).toEqual({ rejected: text });
    expect(ran).toBe(false);
    expect(double.calls).toHaveLength(1);
  });

  it("lets through optional arguments absent or null, and a JSON payload to a raw-body command", async () => {
    const double = useNativeDouble();
    double.on("tessary_usb_local_audio_begin", value({ audioGeneration: 1 }));
    double.on("animation_pcm_push", reject("animation_pcm_requires_bytes"));
    const invoke = inProcessInvoke(double);
    await expect(
      invoke("tessary_usb_local_audio_begin", { connectionId: "c", responseId: "r", cancelResponseId: null }),
    ).resolves.toEqual({ audioGeneration: 1 });
    await expect(invoke("tessary_usb_local_audio_begin", { connectionId: "c" })).resolves.toEqual({ audioGeneration: 1 });
    await expect(invoke("animation_pcm_push", {})).rejects.toBe("animation_pcm_requires_bytes");
    await expect(invoke("probe_bytes", {})).rejects.toBe("probe_requires_bytes");
  });

  it("answers runtime_capabilities to the developer window too, and the record can differ per test", async () => {
    const double = useNativeDouble();
    await expect(inProcessInvoke(double, "developer")("runtime_capabilities", {})).resolves.toEqual(DEFAULT_CAPABILITIES);
    const preview = useNativeDouble({ capabilities: { characterMemoryDebug: true, updater: "Available" } });
    const record = await inProcessInvoke(preview)("runtime_capabilities", {});
    expect(record).toEqual({ ...DEFAULT_CAPABILITIES, characterMemoryDebug: true, updater: "Available" });
    expect(Object.keys(record as object)).toEqual(Object.keys(DEFAULT_CAPABILITIES));
  });
});

describe("behaviours", () => {
  it("fails the test with the command's name when a command has no behaviour", async () => {
    const double = new NativeDouble();
    const answer = await settle(inProcessInvoke(double)("tessary_usb_scan", {}));
    expect(answer).toEqual({ rejected: expect.stringContaining("tessary_usb_scan") });
    expect(() => double.assertClean()).toThrow(/tessary_usb_scan was called with no behaviour/);
    double.takeProblems();
    expect(() => double.assertClean()).not.toThrow();
  });

  it("fails the test when a behaviour answers bytes for a JSON command, or JSON for a bytes one", async () => {
    const double = new NativeDouble();
    double.on("update_check", bytes([1]));
    double.on("avatar_read", value({}));
    const invoke = inProcessInvoke(double);
    await settle(invoke("update_check", {}));
    await settle(invoke("avatar_read", { request: {} }));
    expect(double.takeProblems()).toEqual([
      "native double: update_check answers JSON, but its behaviour answered bytes",
      "native double: avatar_read answers bytes, but its behaviour answered a JSON value",
    ]);
  });

  it("refuses to script a name that is no command", () => {
    expect(() => new NativeDouble().on("update_checks", value(null))).toThrow(/update_checks/);
  });

  it("answers each kind as the page receives it", async () => {
    const double = useNativeDouble();
    const invoke = inProcessInvoke(double);
    double.on("update_check", reject({ code: "updater_check_failed" }));
    double.on("api_cancel", refuse("the shell refused"));
    double.on("auth_begin", value(7));
    double.on("dev_window_open", value(null));
    await expect(invoke("update_check", {})).rejects.toEqual({ code: "updater_check_failed" });
    await expect(invoke("api_cancel", { request: {} })).rejects.toBe("the shell refused");
    await expect(invoke("auth_begin", {})).resolves.toBe(7);
    await expect(invoke("dev_window_open", {})).resolves.toBeNull();
  });

  it("echoes probe bytes as an ArrayBuffer up to 65536, and records what arrived", async () => {
    const double = useNativeDouble();
    const invoke = inProcessInvoke(double, "main");
    const body = new Uint8Array(65537).map((_, i) => (i * 31 + 7) & 0xff);
    const echo = await invoke("probe_bytes", body.subarray(1));
    expect(echo).toBeInstanceOf(ArrayBuffer);
    expect(new Uint8Array(echo as ArrayBuffer)).toEqual(body.subarray(1));
    await expect(invoke("probe_bytes", body)).rejects.toBe("probe_too_large");
    await expect(invoke("probe_bytes", new Uint8Array())).resolves.toEqual(new ArrayBuffer(0));
    expect(double.calls.map((c) => [c.order, c.window, c.bytes?.length])).toEqual([
      [1, "main", 65536],
      [2, "main", 65537],
      [3, "main", 0],
    ]);
  });

  it("records arguments as they crossed the wire", async () => {
    const double = useNativeDouble();
    double.on("tessary_usb_local_jpeg", value(true));
    await inProcessInvoke(double)("tessary_usb_local_jpeg", { connectionId: "c", jpeg: [255, 216], dropped: undefined });
    expect(double.callsOf("tessary_usb_local_jpeg")).toEqual([
      { order: 1, window: "main", command: "tessary_usb_local_jpeg", args: { connectionId: "c", jpeg: [255, 216] }, bytes: undefined },
    ]);
  });

  it("holds calls until the test releases them", async () => {
    const double = useNativeDouble();
    const hold = double.hold("tessary_usb_status");
    const invoke = inProcessInvoke(double);
    const calls = [1, 2, 3].map(() => invoke("tessary_usb_status", {}));
    await hold.until(3);
    expect(hold.held).toBe(3);
    hold.release(value("first"));
    await expect(calls[0]).resolves.toBe("first");
    expect(hold.held).toBe(2);
    hold.releaseAll(reject("tessary_owner_busy"));
    await expect(calls[1]).rejects.toBe("tessary_owner_busy");
    await expect(calls[2]).rejects.toBe("tessary_owner_busy");
    await expect(hold.until(1, 10)).rejects.toThrow(/0 of 1 calls held/);
  });

  it("releases a held call with an answer made from it, as api_request replies echo their request", async () => {
    const double = useNativeDouble();
    const hold = double.hold("api_request");
    const invoke = inProcessInvoke(double);
    const request = (requestId: string) => ({
      request: { schemaVersion: 1, requestId, authEpoch: 4, path: "/api/models", method: "GET", bodyJson: null },
    });
    const calls = [invoke("api_request", request("a")), invoke("api_request", request("b"))];
    await hold.until(2);
    expect(hold.calls.map((call) => apiRequestOf(call).requestId)).toEqual(["a", "b"]);
    hold.releaseAll(apiReply({ ok: true }, 204));
    const echo = (requestId: string) => ({ schemaVersion: 1, requestId, authEpoch: 4, status: 204, body: { ok: true } });
    await expect(Promise.all(calls)).resolves.toEqual([echo("a"), echo("b")]);
    const bare = { order: 3, window: "main", command: "api_request", args: {}, bytes: undefined };
    expect(() => apiRequestOf(bare)).toThrow(/carried no request record/);
  });

  it("serves a long poll from its queue, or with the deadline's answer", async () => {
    // The deadline is a timer: on the test's own clock, an item pushed before it is due always
    // meets the waiting call, however slowly the machine runs the test.
    vi.useFakeTimers();
    try {
      const double = useNativeDouble();
      const poll = new LongPoll(() => value(null), 20);
      double.on("text_events_next", poll.behaviour);
      const invoke = inProcessInvoke(double);
      poll.push(value({ n: 1 }));
      await expect(invoke("text_events_next", { request: {} })).resolves.toEqual({ n: 1 });
      const waiting = invoke("text_events_next", { request: {} });
      await vi.advanceTimersByTimeAsync(19);
      poll.push(value({ n: 2 }));
      await expect(waiting).resolves.toEqual({ n: 2 });
      const expiring = invoke("text_events_next", { request: {} });
      await vi.advanceTimersByTimeAsync(20);
      await expect(expiring).resolves.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
