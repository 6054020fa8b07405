// The backend client over the double's avatar backend: the operations and what they send, the
// checks of every answer, the rules of the current reference, open and close, and the family's
// codes.
import { describe, expect, it } from "vitest";
import {
  AvatarBackendModel,
  bytes,
  inProcessInvoke,
  reject,
  statusSnapshot,
  useNativeDouble,
  value,
  type Answer,
  type CallRecord,
} from "../../test-support/native-double";
import { plainRejectionCode } from "../../test-support/rejection";
import type { RequestKey } from "../auth/ports";
import { AvatarBackendClient } from "./backend-client";

const CONNECTION = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";

const keyOf = (authEpoch: number): RequestKey => ({ requestId: crypto.randomUUID(), authEpoch });

/** A client of the double's backend under epoch 7, which the test may move on. */
function setUp() {
  const double = useNativeDouble();
  let epoch = 7;
  const model = new AvatarBackendModel(double, (e) => e === epoch);
  const client = new AvatarBackendClient(inProcessInvoke(double), () => epoch);
  return {
    double,
    model,
    client,
    key: () => keyOf(epoch),
    setEpoch: (e: number) => {
      epoch = e;
    },
    backendCalls: () => double.calls.filter((call) => call.command.startsWith("avatar_backend_")),
  };
}

/** A client holding an open backend. */
async function opened() {
  const run = setUp();
  const reference = await run.client.open(run.key());
  return { ...run, reference };
}

const requestOf = (call: CallRecord) => (call.args as { request: unknown }).request;

describe("the operations", () => {
  it("open, status, preview, device, microphone, voice attachment and close each send their record", async () => {
    const { client, model, double, key } = await opened();
    const [backend] = model.opened;
    const reference = backend!.reference;
    expect(reference).toMatchObject({ schemaVersion: 1, authEpoch: 7 });

    expect(await client.status()).toEqual(statusSnapshot());
    expect(await client.jpeg()).toEqual(new Uint8Array(0));

    expect(client.hasDevice()).toBe(false);
    await client.usbAttach(CONNECTION);
    expect(client.hasDevice()).toBe(true);
    await client.microphone(true);
    await client.microphone(false);
    expect(backend!.microphone).toEqual([true, false]);

    const voice = key();
    await client.voiceAttach(voice);
    expect(await client.voiceStatus(voice)).toEqual({
      reference,
      key: voice,
      status: { ready: true, phase: "ready", error: null },
    });
    expect(backend!.voices).toEqual(new Set([voice.requestId]));
    await client.voiceDetach(voice);
    expect(backend!.voices.size).toBe(0);

    await client.usbDetach();
    expect(client.hasDevice()).toBe(false);
    expect(backend!.connectionId).toBeNull();
    await client.close();
    expect(backend!.closed).toBe(true);

    expect(double.calls.map((call) => [call.command, requestOf(call)])).toEqual([
      ["avatar_backend_open", { schemaVersion: 1, requestId: reference.requestId, authEpoch: 7 }],
      ["avatar_backend_status", reference],
      ["avatar_backend_jpeg", reference],
      ["avatar_backend_usb_attach", { reference, connectionId: CONNECTION }],
      ["avatar_backend_microphone", { reference, active: true }],
      ["avatar_backend_microphone", { reference, active: false }],
      ["avatar_backend_voice_attach", { reference, key: voice }],
      ["avatar_backend_voice_status", { reference, key: voice }],
      ["avatar_backend_voice_detach", { reference, key: voice }],
      ["avatar_backend_usb_detach", reference],
      ["avatar_backend_close", reference],
    ]);
  });

  it("keeps the device only while open: a close takes it away at once", async () => {
    const { client } = await opened();
    await client.usbAttach(CONNECTION);
    const closing = client.close();
    expect(client.hasDevice()).toBe(false);
    await closing;
    expect(client.hasDevice()).toBe(false);
  });
});

describe("answers", () => {
  // Each row: a snapshot, and whether the client takes it.
  const snapshots: ReadonlyArray<readonly [string, Record<string, unknown>, boolean]> = [
    ["a preparing backend", statusSnapshot("preparing"), true],
    ["without microphoneError", (({ microphoneError: _, ...rest }) => rest)(statusSnapshot()), true],
    ["played samples equal to received", statusSnapshot("ready", { receivedSamples: 21600000, playedSamples: 21600000 }), true],
    ["played samples above received", statusSnapshot("ready", { receivedSamples: 10, playedSamples: 11 }), false],
    ["received samples above 21600000", statusSnapshot("ready", { receivedSamples: 21600001 }), false],
    ["ready true in preparing", { ...statusSnapshot("preparing"), ready: true }, false],
    ["ready false in ready", { ...statusSnapshot("ready"), ready: false }, false],
    ["onnxWindows 4096", statusSnapshot("ready", { onnxWindows: 4096 }), true],
    ["onnxWindows 4097", statusSnapshot("ready", { onnxWindows: 4097 }), false],
    ["a 2000-character question", statusSnapshot("ready", { dialogue: { state: "replying", question: "问".repeat(2000), reply: "" } }), true],
    ["a 2001-character question", statusSnapshot("ready", { dialogue: { state: "replying", question: "问".repeat(2001), reply: "" } }), false],
    ["a NUL in the reply", statusSnapshot("ready", { dialogue: { state: "completed", question: "", reply: "好\u0000" } }), false],
    ["an unknown dialogue state", statusSnapshot("ready", { dialogue: { state: "thinking", question: "", reply: "" } }), false],
    ["a voice code as the error", statusSnapshot("failed", { error: "voice_events_socket_failed" }), true],
    ["an unknown error code", statusSnapshot("failed", { error: "avatar_backend_stale" }), false],
    ["a device input code as microphoneError", statusSnapshot("ready", { microphone: "failed", microphoneError: "avatar_backend_usb_input_backlog" }), true],
    ["a device input code as the error", statusSnapshot("failed", { error: "avatar_backend_usb_input_backlog" }), false],
    ["an unknown microphone state", statusSnapshot("ready", { microphone: "muted" }), false],
    ["an extra key", statusSnapshot("ready", { fps: 30 }), false],
    ["a fractional count", statusSnapshot("ready", { responseGeneration: 1.5 }), false],
  ];
  it.each(snapshots)("status snapshot: %s", async (_name, snapshot, taken) => {
    const { client, model } = await opened();
    model.snapshot = snapshot;
    if (taken) {
      expect(await client.status()).toEqual(snapshot);
    } else {
      expect(await plainRejectionCode(client.status())).toBe("avatar_backend_invalid_response");
    }
  });

  it("refuses a status answer that does not echo the reference, or holds more", async () => {
    const { client, double } = await opened();
    const answers: Array<(request: Record<string, unknown>) => unknown> = [
      (r) => ({ ...r, backendId: crypto.randomUUID(), snapshot: statusSnapshot() }),
      (r) => ({ ...r, requestId: crypto.randomUUID(), snapshot: statusSnapshot() }),
      (r) => ({ ...r, schemaVersion: 2, snapshot: statusSnapshot() }),
      (r) => ({ ...r, snapshot: statusSnapshot(), extra: 1 }),
      (r) => r,
    ];
    for (const answer of answers) {
      double.on("avatar_backend_status", (call) => value(answer(requestOf(call) as Record<string, unknown>)));
      expect(await plainRejectionCode(client.status())).toBe("avatar_backend_invalid_response");
    }
  });

  const jpeg = (length: number, start = [0xff, 0xd8], end = [0xff, 0xd9]) => {
    const image = new Uint8Array(length);
    image.set(start, 0);
    image.set(end, length - 2);
    return image;
  };
  // Each row: a preview, and whether the client takes it.
  const previews: ReadonlyArray<readonly [string, Uint8Array, boolean]> = [
    ["0 bytes", new Uint8Array(0), true],
    ["the smallest image", jpeg(4), true],
    ["61440 bytes", jpeg(61440), true],
    ["61441 bytes", jpeg(61441), false],
    ["starting FF D9", jpeg(100, [0xff, 0xd9]), false],
    ["not ending FF D9", jpeg(100, [0xff, 0xd8], [0xff, 0xd8]), false],
    ["two bytes FF D8", Uint8Array.of(0xff, 0xd8), false],
  ];
  it.each(previews)("JPEG preview of %s", async (_name, image, taken) => {
    const { client, model } = await opened();
    model.jpeg = image;
    if (taken) {
      expect(await client.jpeg()).toEqual(image);
    } else {
      expect(await plainRejectionCode(client.jpeg())).toBe("avatar_backend_invalid_response");
    }
  });

  it("refuses an open answer that is not the key's reference with a lower-case version-4 backend id", async () => {
    const answers: Array<(request: Record<string, unknown>) => unknown> = [
      (r) => ({ ...r, backendId: crypto.randomUUID(), extra: 1 }),
      (r) => r,
      (r) => ({ ...r, requestId: crypto.randomUUID(), backendId: crypto.randomUUID() }),
      (r) => ({ ...r, authEpoch: 8, backendId: crypto.randomUUID() }),
      (r) => ({ ...r, backendId: crypto.randomUUID().toUpperCase() }),
      (r) => ({ ...r, backendId: "6ba7b810-9dad-11d1-80b4-00c04fd430c8" }),
    ];
    for (const answer of answers) {
      const { client, double, key } = setUp();
      double.on("avatar_backend_open", (call) => value(answer(requestOf(call) as Record<string, unknown>)));
      expect(await plainRejectionCode(client.open(key()))).toBe("avatar_backend_invalid_response");
      // Nothing is held: the next operation finds no reference.
      expect(await plainRejectionCode(client.status())).toBe("avatar_backend_stale");
    }
  });

  it("refuses an answer of nothing that holds something, and a voice status of another attachment", async () => {
    const { client, double, key } = await opened();
    double.on("avatar_backend_usb_attach", value({}));
    expect(await plainRejectionCode(client.usbAttach(CONNECTION))).toBe("avatar_backend_invalid_response");
    expect(client.hasDevice()).toBe(false);
    const voice = key();
    double.on("avatar_backend_voice_status", (call) => {
      const request = requestOf(call) as { reference: unknown };
      return value({ reference: request.reference, key: key(), status: { ready: true, phase: "ready", error: null } });
    });
    expect(await plainRejectionCode(client.voiceStatus(voice))).toBe("avatar_backend_invalid_response");
  });

  // Each row: a rejection, and the client's code.
  const rejections: ReadonlyArray<readonly [Answer, string]> = [
    [reject("avatar_backend_permission_denied"), "avatar_backend_permission_denied"],
    [reject("avatar_backend_cleanup_pending"), "avatar_backend_cleanup_pending"],
    [reject("avatar_backend_render_failed"), "avatar_backend_unavailable"],
    [reject("voice_events_stale"), "avatar_backend_unavailable"],
    [reject({ code: "avatar_backend_busy" }), "avatar_backend_unavailable"],
  ];
  it.each(rejections)("a rejection %j is %s", async (answer, code) => {
    const { client, double, key } = setUp();
    double.on("avatar_backend_open", answer);
    expect(await plainRejectionCode(client.open(key()))).toBe(code);
  });
});

describe("refused calls send nothing", () => {
  it("open: a malformed key, or a key of another epoch", async () => {
    const { client, backendCalls, key } = setUp();
    const keys: unknown[] = [
      { ...key(), requestId: key().requestId.toUpperCase() },
      { ...key(), requestId: "6ba7b810-9dad-11d1-80b4-00c04fd430c8" },
      keyOf(0),
      keyOf(6),
      keyOf(4294967296),
      { ...key(), extra: 1 },
      null,
    ];
    for (const bad of keys) {
      expect(await plainRejectionCode(client.open(bad as RequestKey))).toBe("avatar_backend_rejected");
    }
    expect(backendCalls()).toEqual([]);
  });

  it("voice operations: a key of another epoch or malformed; the device: a connection id that is not version 4; the microphone without a device", async () => {
    const { client, backendCalls, key } = await opened();
    const sent = backendCalls().length;
    for (const bad of [keyOf(6), { ...key(), requestId: "not-a-uuid" }]) {
      expect(await plainRejectionCode(client.voiceAttach(bad))).toBe("avatar_backend_rejected");
      expect(await plainRejectionCode(client.voiceStatus(bad))).toBe("avatar_backend_rejected");
      expect(await plainRejectionCode(client.voiceDetach(bad))).toBe("avatar_backend_rejected");
    }
    for (const bad of [CONNECTION.toUpperCase(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8", ""]) {
      expect(await plainRejectionCode(client.usbAttach(bad))).toBe("avatar_backend_rejected");
    }
    expect(await plainRejectionCode(client.microphone(false))).toBe("avatar_backend_rejected");
    expect(backendCalls()).toHaveLength(sent);
  });
});

describe("the current reference", () => {
  it("is needed by every operation but open, voiceDetach and close: none held, or of an older epoch, is stale", async () => {
    const fresh = setUp();
    expect(await plainRejectionCode(fresh.client.status())).toBe("avatar_backend_stale");
    const { client, backendCalls, setEpoch, key } = await opened();
    await client.usbAttach(CONNECTION);
    const voice = key();
    setEpoch(8);
    const sent = backendCalls().length;
    const operations = [
      () => client.status(),
      () => client.jpeg(),
      () => client.usbAttach(CONNECTION),
      () => client.usbDetach(),
      () => client.microphone(false),
      () => client.voiceAttach(voice),
      () => client.voiceStatus(voice),
    ];
    for (const operation of operations) {
      expect(await plainRejectionCode(operation())).toBe("avatar_backend_stale");
    }
    expect(backendCalls()).toHaveLength(sent);
    // The stale reference still lets go of a voice session.
    await client.voiceDetach(voice);
    expect(backendCalls().at(-1)?.command).toBe("avatar_backend_voice_detach");
  });

  // Each row: a command, and the operation that sends it.
  const rechecked: ReadonlyArray<
    readonly [string, (client: AvatarBackendClient, voice: RequestKey) => Promise<unknown>]
  > = [
    ["avatar_backend_status", (client) => client.status()],
    ["avatar_backend_jpeg", (client) => client.jpeg()],
    ["avatar_backend_usb_attach", (client) => client.usbAttach(CONNECTION)],
    ["avatar_backend_voice_attach", (client, voice) => client.voiceAttach(voice)],
    ["avatar_backend_voice_status", (client, voice) => client.voiceStatus(voice)],
  ];
  it.each(rechecked)("is checked again after %s, whatever it answered", async (command, operation) => {
    for (const answered of [true, false]) {
      const double = useNativeDouble();
      let epoch = 7;
      new AvatarBackendModel(double, (e) => e === epoch);
      if (!answered) {
        double.on(command, reject("avatar_backend_unavailable"));
      }
      // The epoch moves on once the native side has answered the command.
      const invoke = inProcessInvoke(double);
      const client = new AvatarBackendClient(async (name, args) => {
        try {
          return await invoke(name, args);
        } finally {
          epoch += name === command ? 1 : 0;
        }
      }, () => epoch);
      await client.open(keyOf(7));
      expect(await plainRejectionCode(operation(client, keyOf(7)))).toBe("avatar_backend_stale");
      expect(double.callsOf(command)).toHaveLength(1);
      expect(client.hasDevice()).toBe(false);
    }
  });

  it("voiceDetach without a reference does nothing", async () => {
    const { client, backendCalls, key } = setUp();
    await client.voiceDetach(key());
    expect(backendCalls()).toEqual([]);
  });
});

describe("open", () => {
  it("with the same key while pending joins one invoke; with another key is busy", async () => {
    const { client, double, key } = setUp();
    const hold = double.hold("avatar_backend_open");
    const first = key();
    const a = client.open(first);
    const b = client.open({ ...first });
    expect(await plainRejectionCode(client.open(key()))).toBe("avatar_backend_busy");
    await hold.until(1);
    hold.release((call) => value({ ...(requestOf(call) as object), backendId: crypto.randomUUID() }));
    const [ra, rb] = await Promise.all([a, b]);
    expect(rb).toBe(ra);
    expect(double.callsOf("avatar_backend_open")).toHaveLength(1);

    // Once open: the key held answers its reference again, another key is busy.
    expect(await client.open({ ...first })).toBe(ra);
    expect(await plainRejectionCode(client.open(key()))).toBe("avatar_backend_busy");
    expect(double.callsOf("avatar_backend_open")).toHaveLength(1);
  });

  it("closes a backend opened while the epoch changed, and answers stale", async () => {
    const { client, double, setEpoch, key } = setUp();
    const hold = double.hold("avatar_backend_open");
    const opening = client.open(key());
    await hold.until(1);
    setEpoch(8);
    const reference = { ...(requestOf(hold.calls[0]!) as object), backendId: crypto.randomUUID() };
    hold.release(value(reference));
    expect(await plainRejectionCode(opening)).toBe("avatar_backend_stale");
    expect(double.callsOf("avatar_backend_close").map(requestOf)).toEqual([reference]);
    // Nothing is held.
    expect(await plainRejectionCode(client.status())).toBe("avatar_backend_stale");
  });

  it("after close is busy", async () => {
    const { client, key } = setUp();
    await client.close();
    expect(await plainRejectionCode(client.open(key()))).toBe("avatar_backend_busy");
  });
});

describe("close", () => {
  it("joins a running close, and waits for a pending open before closing what it gave", async () => {
    const { client, double, key } = setUp();
    const hold = double.hold("avatar_backend_open");
    double.on("avatar_backend_close", value(null));
    const opening = client.open(key());
    await hold.until(1);
    const first = client.close();
    const second = client.close();
    expect(double.callsOf("avatar_backend_close")).toHaveLength(0);
    hold.release((call) => value({ ...(requestOf(call) as object), backendId: crypto.randomUUID() }));
    const reference = await opening;
    await Promise.all([first, second]);
    expect(double.callsOf("avatar_backend_close").map(requestOf)).toEqual([reference]);
  });

  it("keeps the reference after a failed close, so that the next close tries again", async () => {
    const { client, double, reference } = await opened();
    double.on("avatar_backend_close", reject("avatar_backend_cleanup_pending"));
    expect(await plainRejectionCode(client.close())).toBe("avatar_backend_cleanup_pending");
    double.on("avatar_backend_close", value(null));
    await client.close();
    await client.close();
    expect(double.callsOf("avatar_backend_close").map(requestOf)).toEqual([reference, reference]);
  });
});
