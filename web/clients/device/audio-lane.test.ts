// The device audio lane over the native double with fake timers: chunks and their bytes, the
// readiness of each announcement, busy devices, failures that disconnect, and the closer.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CONNECTION_ID, OTHER_CONNECTION_ID, localStatus, usbStatus } from "../../test-support/device";
import {
  inProcessInvoke,
  reject,
  useNativeDouble,
  value,
  type CallRecord,
  type NativeDouble,
} from "../../test-support/native-double";
import { createDeviceAudioLane } from "./audio-lane";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

/** Runs the fake clock `ms` ahead, letting every answer and continuation due meanwhile run. */
const advance = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

/** A live stream on the double. Each announcement raises the audio generation; the status reports
 *  the current generation, ready while `device.ready` holds. */
function openLane() {
  const double = useNativeDouble();
  const device = { generation: 0, ready: true };
  double.on("tessary_usb_local_input", value(null));
  double.on("tessary_usb_local_audio_begin", () => {
    device.generation += 1;
    return value(localStatus({ audioGeneration: device.generation, audioReady: false }));
  });
  double.on("tessary_usb_local_status", () =>
    value(localStatus({ audioGeneration: device.generation, audioReady: device.ready })),
  );
  double.on("tessary_usb_local_pcm", value(usbStatus()));
  double.on("tessary_usb_disconnect", value(usbStatus({ phase: "closed" })));
  const lane = createDeviceAudioLane();
  const close = lane.open(inProcessInvoke(double), CONNECTION_ID);
  return { double, device, lane, close };
}

/** The calls of the lane's audio path, in order: announcements, chunks and disconnects. */
const audioCalls = (double: NativeDouble) =>
  double.calls.filter((call) =>
    ["tessary_usb_local_audio_begin", "tessary_usb_local_pcm", "tessary_usb_disconnect"].includes(call.command),
  );

interface ChunkArgs {
  connectionId: string;
  responseId: string;
  sampleOffset: number;
  pcm: number[];
}
const chunkOf = (call: CallRecord) => call.args as ChunkArgs;

/** A chunk's samples, read back from its little-endian bytes. */
function samplesOf(call: CallRecord): number[] {
  const bytes = new DataView(Uint8Array.from(chunkOf(call).pcm).buffer);
  return Array.from({ length: bytes.byteLength / 2 }, (_, index) => bytes.getInt16(index * 2, true));
}

const announcement = (responseId: string | null, cancelResponseId: string | null = null) => ({
  connectionId: CONNECTION_ID,
  responseId,
  cancelResponseId,
});

describe("chunks", () => {
  it("sends 700 samples as two chunks after the announcement, the second padded with 260 zeros", async () => {
    const { double, lane } = openLane();
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(300).fill(0.25));
    lane.push("resp-a", 300, new Float32Array(400).fill(0.25));
    lane.end();
    await advance(50);
    const calls = audioCalls(double);
    expect(calls.map((call) => call.command)).toEqual([
      "tessary_usb_local_audio_begin",
      "tessary_usb_local_pcm",
      "tessary_usb_local_pcm",
    ]);
    expect(calls[0]!.args).toEqual(announcement("resp-a"));
    const [first, second] = [chunkOf(calls[1]!), chunkOf(calls[2]!)];
    expect([first.connectionId, first.responseId, first.sampleOffset, first.pcm.length]).toEqual([CONNECTION_ID, "resp-a", 0, 960]);
    expect([second.responseId, second.sampleOffset, second.pcm.length]).toEqual(["resp-a", 480, 960]);
    expect(samplesOf(calls[1]!)).toEqual(new Array(480).fill(8192));
    expect(samplesOf(calls[2]!)).toEqual([...new Array(220).fill(8192), ...new Array(260).fill(0)]);
    expect(second.pcm.slice(440)).toEqual(new Array(520).fill(0));
  });

  it("turns samples into clamped PCM16, little-endian", async () => {
    const { double, lane } = openLane();
    lane.begin("resp-a");
    lane.push("resp-a", 0, [-1, 1, 0.5, -0.5, 2, -3, 0.0001, -0]);
    lane.end();
    await advance(20);
    const [chunk] = double.callsOf("tessary_usb_local_pcm");
    expect(samplesOf(chunk!).slice(0, 8)).toEqual([-32768, 32767, 16384, -16384, 32767, -32768, 3, 0]);
    expect(chunkOf(chunk!).pcm.slice(0, 8)).toEqual([0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x00, 0xc0]);
  });

  it("resends a busy chunk every 5 ms and goes on once the device takes it", async () => {
    const { double, lane } = openLane();
    let busy = 3;
    double.on("tessary_usb_local_pcm", () => (busy-- > 0 ? reject("tessary_local_busy") : value(usbStatus())));
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960).fill(0.5));
    await advance(0);
    expect(double.callsOf("tessary_usb_local_pcm")).toHaveLength(1);
    await advance(14);
    expect(double.callsOf("tessary_usb_local_pcm")).toHaveLength(3);
    await advance(1);
    const offsets = double.callsOf("tessary_usb_local_pcm").map((call) => chunkOf(call).sampleOffset);
    expect(offsets).toEqual([0, 0, 0, 0, 480]);
    expect(lane.failure).toBeNull();
  });

  it("fails the lane after 1000 ms of busy answers", async () => {
    const { double, lane } = openLane();
    double.on("tessary_usb_local_pcm", reject("tessary_local_busy"));
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(480));
    await advance(995);
    expect(double.callsOf("tessary_usb_local_pcm")).toHaveLength(200);
    expect([lane.failure, double.callsOf("tessary_usb_disconnect").length]).toEqual([null, 0]);
    await advance(5);
    expect(double.callsOf("tessary_usb_local_pcm")).toHaveLength(201);
    expect(lane.failure).toBe("tessary_local_busy");
    expect(double.callsOf("tessary_usb_disconnect").map((call) => call.args)).toEqual([{ connectionId: CONNECTION_ID }]);
  });

  it("sends one chunk at a time", async () => {
    const { double, lane } = openLane();
    const hold = double.hold("tessary_usb_local_pcm");
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960));
    lane.push("resp-a", 960, new Float32Array(480));
    await advance(20);
    expect(hold.held).toBe(1);
    hold.release(value(usbStatus()));
    await advance(0);
    expect(hold.calls.map((call) => chunkOf(call).sampleOffset)).toEqual([480]);
    hold.release(value(usbStatus()));
    await advance(0);
    hold.release(value(usbStatus()));
    await advance(20);
    expect(double.callsOf("tessary_usb_local_pcm").map((call) => chunkOf(call).sampleOffset)).toEqual([0, 480, 960]);
  });
});

describe("readiness", () => {
  // Each row: what the status reports after the announcement, and when and how the lane fails.
  it.each([
    ["never ready", (generation: number) => localStatus({ audioGeneration: generation, audioReady: false }), 1000, "tessary_local_timeout"],
    ["ready for an older generation", (generation: number) => localStatus({ audioGeneration: generation - 1 }), 1000, "tessary_local_timeout"],
    ["of another connection", () => localStatus({ connectionId: OTHER_CONNECTION_ID }), 0, "tessary_local_not_ready"],
    ["not live", () => localStatus({ phase: "opening" }), 0, "tessary_local_not_ready"],
    ["malformed", () => localStatus({ ticket: 0 }), 0, "tessary_local_invalid"],
  ] as const)("fails a begin whose status is %s", async (_name, status, failsAt, code) => {
    const { double, device, lane } = openLane();
    double.on("tessary_usb_local_status", () => value(status(device.generation)));
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960));
    if (failsAt > 0) {
      await advance(failsAt - 10);
      expect(lane.failure).toBeNull();
      // One status read every 10 ms, from the answer of the announcement on.
      expect(double.callsOf("tessary_usb_local_status")).toHaveLength(failsAt / 10);
    }
    await advance(10);
    expect(lane.failure).toBe(code);
    expect(audioCalls(double).map((call) => call.command)).toEqual([
      "tessary_usb_local_audio_begin",
      "tessary_usb_disconnect",
    ]);
  });

  it("fails the lane with the code of a refused announcement", async () => {
    const { double, lane } = openLane();
    double.on("tessary_usb_local_audio_begin", reject("tessary_media_permission_denied"));
    lane.begin("resp-a");
    await advance(0);
    expect(lane.failure).toBe("tessary_media_permission_denied");
  });

  it("holds a new response's chunks until its own announcement is ready, and drops the old one's", async () => {
    const { double, device, lane } = openLane();
    device.ready = false;
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960).fill(0.5));
    await advance(30);
    lane.begin("resp-b");
    lane.push("resp-b", 0, new Float32Array(480).fill(-0.5));
    lane.push("resp-b", 480, new Float32Array(100).fill(-0.5));
    lane.end();
    await advance(200);
    expect(audioCalls(double).map((call) => call.args)).toEqual([announcement("resp-a"), announcement("resp-b")]);
    device.ready = true;
    await advance(10);
    const calls = audioCalls(double);
    expect(calls.map((call) => call.command)).toEqual([
      "tessary_usb_local_audio_begin",
      "tessary_usb_local_audio_begin",
      "tessary_usb_local_pcm",
      "tessary_usb_local_pcm",
    ]);
    expect(calls.slice(2).map((call) => [chunkOf(call).responseId, chunkOf(call).sampleOffset])).toEqual([
      ["resp-b", 0],
      ["resp-b", 480],
    ]);
    expect(samplesOf(calls[2]!)[0]).toBe(-16384);
    expect(lane.failure).toBeNull();
  });

  it("waits for the announcement made while a chunk of the previous response was on its way", async () => {
    const { double, device, lane } = openLane();
    const hold = double.hold("tessary_usb_local_pcm");
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960).fill(0.5));
    await hold.until(1);
    device.ready = false;
    lane.begin("resp-b");
    lane.push("resp-b", 0, new Float32Array(480).fill(-0.5));
    hold.release(value(usbStatus()));
    await advance(100);
    // The pump that sent resp-a's chunk is still the one running: it must not send resp-b's
    // chunk, nor resp-a's second, before resp-b's announcement is ready.
    expect(hold.held).toBe(0);
    device.ready = true;
    await advance(10);
    expect(hold.calls.map((call) => [chunkOf(call).responseId, chunkOf(call).sampleOffset])).toEqual([["resp-b", 0]]);
    const order = audioCalls(double).map((call) => call.command);
    expect(order).toEqual([
      "tessary_usb_local_audio_begin",
      "tessary_usb_local_pcm",
      "tessary_usb_local_audio_begin",
      "tessary_usb_local_pcm",
    ]);
    hold.releaseAll(value(usbStatus()));
  });
});

describe("cancel", () => {
  it("drops the queue, announces the cancelled response, and takes no pushes until the next begin", async () => {
    const { double, device, lane } = openLane();
    device.ready = false;
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960));
    await advance(20);
    lane.cancel();
    lane.push("resp-a", 960, new Float32Array(10));
    lane.end();
    device.ready = true;
    await advance(50);
    expect(audioCalls(double).map((call) => call.args)).toEqual([announcement("resp-a"), announcement(null, "resp-a")]);
    lane.begin("resp-b");
    lane.push("resp-b", 0, new Float32Array(480));
    await advance(20);
    expect(double.callsOf("tessary_usb_local_pcm").map((call) => [chunkOf(call).responseId, chunkOf(call).sampleOffset])).toEqual([
      ["resp-b", 0],
    ]);
    expect(lane.failure).toBeNull();
  });
});

describe("failing pushes", () => {
  // Each row: pushes after a begin of resp-a that the lane must refuse.
  it.each([
    ["a gap in the offset", [["resp-a", 0, 100], ["resp-a", 150, 10]]],
    ["an offset that goes back", [["resp-a", 0, 100], ["resp-a", 50, 10]]],
    ["another response id", [["resp-a", 0, 100], ["resp-b", 100, 10]]],
    ["more than 48000 queued samples", [["resp-a", 0, 48_000], ["resp-a", 48_000, 1]]],
    ["a NaN", [["resp-a", 0, Number.NaN]]],
    ["an infinite sample", [["resp-a", 0, Number.NEGATIVE_INFINITY]]],
  ] as const)("%s fails the lane and disconnects once", async (_name, pushes) => {
    const { double, lane } = openLane();
    lane.begin("resp-a");
    for (const [responseId, offset, what] of pushes) {
      const samples = Number.isInteger(what) ? new Float32Array(what) : [0.1, what];
      lane.push(responseId, offset, samples);
    }
    await advance(50);
    expect(lane.failure).toBe("tessary_local_invalid");
    expect(double.callsOf("tessary_usb_disconnect").map((call) => call.args)).toEqual([{ connectionId: CONNECTION_ID }]);
    expect(double.callsOf("tessary_usb_local_pcm")).toEqual([]);
    // A failed lane is closed: nothing more reaches the device.
    const seen = double.calls.length;
    lane.begin("resp-c");
    lane.push("resp-c", 0, new Float32Array(480));
    lane.end();
    lane.cancel();
    await advance(100);
    expect(double.calls.length).toBe(seen);
  });

  it("takes exactly 48000 queued samples", async () => {
    const { lane } = openLane();
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(47_999));
    lane.push("resp-a", 47_999, new Float32Array(1));
    await advance(0);
    expect(lane.failure).toBeNull();
  });
});

describe("device input", () => {
  it("takes up to 8 events each 10 ms, stopping at the first null, and drops them", async () => {
    const { double } = openLane();
    const events = Array.from({ length: 10 }, (_, sequence) => ({ type: "command", sequence, command: sequence % 3 }));
    double.on("tessary_usb_local_input", () => value(events.shift() ?? null));
    await advance(9);
    expect(double.callsOf("tessary_usb_local_input")).toHaveLength(0);
    await advance(1);
    expect(double.callsOf("tessary_usb_local_input")).toHaveLength(8);
    await advance(10);
    expect(double.callsOf("tessary_usb_local_input")).toHaveLength(11);
    await advance(10);
    expect(double.callsOf("tessary_usb_local_input")).toHaveLength(12);
    expect(double.callsOf("tessary_usb_local_input").every((call) => call.args !== null && (call.args as { connectionId: string }).connectionId === CONNECTION_ID)).toBe(true);
  });

  it("polls one at a time, and a failed poll fails the lane", async () => {
    const { double, lane } = openLane();
    const hold = double.hold("tessary_usb_local_input");
    await advance(100);
    expect(hold.calls).toHaveLength(1);
    hold.release(reject("tessary_local_not_ready"));
    await advance(0);
    expect(lane.failure).toBe("tessary_local_not_ready");
    expect(double.callsOf("tessary_usb_disconnect")).toHaveLength(1);
    await advance(100);
    expect(double.callsOf("tessary_usb_local_input")).toHaveLength(1);
  });
});

describe("the page's one lane", () => {
  it("is busy while open, and free again after its closer, which sends no disconnect", async () => {
    const { double, lane, close } = openLane();
    const invoke = inProcessInvoke(double);
    expect(() => lane.open(invoke, OTHER_CONNECTION_ID)).toThrow(new Error("tessary_local_busy"));
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(100));
    close();
    lane.end();
    await advance(100);
    expect(audioCalls(double).map((call) => call.command)).toEqual([]);
    expect(double.callsOf("tessary_usb_local_input")).toEqual([]);
    const closeAgain = lane.open(invoke, OTHER_CONNECTION_ID);
    // The first closer, called late, leaves the newer lane alone.
    close();
    expect(() => lane.open(invoke, CONNECTION_ID)).toThrow(new Error("tessary_local_busy"));
    closeAgain();
  });

  it("opens again after a failure", async () => {
    const { double, lane } = openLane();
    lane.begin("resp-a");
    lane.push("resp-a", 5, [0]);
    expect(lane.failure).toBe("tessary_local_invalid");
    const close = lane.open(inProcessInvoke(double), CONNECTION_ID);
    expect(lane.failure).toBeNull();
    close();
  });

  it("does nothing while no lane is open", async () => {
    const invoke = vi.fn(() => Promise.resolve(null));
    const lane = createDeviceAudioLane();
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960));
    lane.end();
    lane.cancel();
    await advance(1000);
    lane.open(invoke, CONNECTION_ID)();
    lane.begin("resp-a");
    lane.push("resp-a", 0, new Float32Array(960));
    lane.end();
    lane.cancel();
    await advance(1000);
    expect(invoke).not.toHaveBeenCalled();
    expect(lane.failure).toBeNull();
  });
});
