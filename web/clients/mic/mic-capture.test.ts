// MicCapture over a fake audio environment whose worklet node runs the real capture core, with
// fake timers: start-up stages and their failures, frames and their sends, stopping, release and
// the meter.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptureCore, FRAME_SAMPLES } from "../../worklets/capture-core";
import { plainRejectionCode as code } from "../../test-support/rejection";
import { normaliseFailure } from "../errors";
import { DIRECT_MIC_CODES, DIRECT_MIC_FAMILY } from "./codes";
import type { MicAudioContext, MicAudioNode, MicEnvironment, MicStream } from "./environment";
import { MicCapture, SILENCE_FRAME_BASE64, type MicCaptureOptions } from "./mic-capture";

// ---- the fake environment ----

class FakeTrack {
  stops = 0;
  stop() {
    this.stops += 1;
  }
}

class FakeStream implements MicStream {
  readonly tracks = [new FakeTrack()];
  getTracks() {
    return this.tracks;
  }
}

class FakeNode implements MicAudioNode {
  readonly connections: MicAudioNode[] = [];
  disconnects = 0;
  connect(destination: MicAudioNode) {
    this.connections.push(destination);
    return destination;
  }
  disconnect() {
    this.disconnects += 1;
  }
}

/** The capture processor's node: its port carries messages to and from a real capture core. */
class FakeWorkletNode extends FakeNode {
  readonly core: CaptureCore;
  readonly sent: unknown[] = [];
  onprocessorerror: ((event: ErrorEvent) => void) | null = null;
  readonly port = {
    onmessage: null as ((event: MessageEvent) => void) | null,
    postMessage: (message: unknown) => {
      this.sent.push(message);
      this.core.receive(message);
    },
  };

  constructor(rate: number) {
    super();
    this.core = new CaptureCore(rate, (message) => this.deliver(message));
  }

  /** A message to the page, as a port delivers it: later, and only to a handler set then. */
  deliver(message: unknown) {
    queueMicrotask(() => this.port.onmessage?.({ data: message } as MessageEvent));
  }

  /** Audio through the processor, in render quanta. */
  feed(samples: Float32Array) {
    for (let at = 0; at < samples.length; at += 128) {
      this.core.process([[samples.subarray(at, at + 128)]], [[new Float32Array(128)]]);
    }
  }
}

class FakeContext implements MicAudioContext {
  state = "suspended";
  closes = 0;
  /** What close answers; by default it closes, and a closed context refuses another close. */
  close: () => Promise<void> = () => {
    this.closes += 1;
    if (this.state === "closed") {
      return Promise.reject(new DOMException("already closed", "InvalidStateError"));
    }
    this.state = "closed";
    return Promise.resolve();
  };
  resume: () => Promise<void> = () => {
    this.state = "running";
    return Promise.resolve();
  };
  readonly destination = new FakeNode();
  readonly modules: string[] = [];
  readonly audioWorklet = {
    addModule: (url: string) => {
      this.modules.push(url);
      return this.addModule();
    },
  };
  addModule: () => Promise<void> = () => Promise.resolve();
  source: FakeNode | undefined;
  sink: (FakeNode & { gain: { value: number } }) | undefined;
  createMediaStreamSource() {
    this.source = new FakeNode();
    return this.source;
  }
  createGain() {
    this.sink = Object.assign(new FakeNode(), { gain: { value: 1 } });
    return this.sink;
  }
}

interface Fake {
  readonly environment: MicEnvironment;
  readonly context: FakeContext;
  readonly stream: FakeStream;
  node(): FakeWorkletNode;
  /** What getUserMedia answers (by default the stream at once). */
  media: () => Promise<MicStream>;
}

function fakeEnvironment(rate = 48000): Fake {
  const context = new FakeContext();
  const stream = new FakeStream();
  let node: FakeWorkletNode | undefined;
  const fake: Fake = {
    context,
    stream,
    node: () => node!,
    media: () => Promise.resolve(stream),
    environment: {
      getUserMedia: () => fake.media(),
      createAudioContext: () => context,
      createWorkletNode: () => (node = new FakeWorkletNode(rate)),
      workletUrl: "/assets/capture.worklet-test.js",
    },
  };
  return fake;
}

// ---- the capture under test ----

interface Setup {
  readonly fake: Fake;
  readonly capture: MicCapture;
  readonly sends: Array<[number, string]>;
  readonly failures: string[];
}

const timers = {
  now: () => Date.now(),
  setTimeout: (callback: () => void, ms: number) => setTimeout(callback, ms),
  clearTimeout: (handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

function setUp(send?: MicCaptureOptions["send"], fake = fakeEnvironment()): Setup {
  const sends: Array<[number, string]> = [];
  const failures: string[] = [];
  const capture = new MicCapture({
    send: (sequence, text) => {
      sends.push([sequence, text]);
      return send === undefined ? Promise.resolve() : send(sequence, text);
    },
    onFailure: (failure) => failures.push(failure),
    environment: fake.environment,
    timers,
  });
  return { fake, capture, sends, failures };
}

/** `frames` 100 ms frames of a 440 Hz tone at 48000 Hz, plus `extra` samples. */
const tone = (frames: number, extra = 0) =>
  Float32Array.from({ length: frames * 2 * FRAME_SAMPLES + extra }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48000));

const decode = (text: string) => new Int16Array(Uint8Array.from(Buffer.from(text, "base64")).buffer);

/** Lets the fake ports deliver and the sends settle. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a turn", () => {
  it("submits 150 ms of audio as a full and a padded frame, then eight silence frames", async () => {
    const { fake, capture, sends, failures } = setUp();
    await capture.unlock();
    await capture.start();
    expect(capture.phase).toBe("recording");
    fake.node().feed(tone(0, 7200));
    await settle();
    await capture.stop();

    expect(sends.map(([sequence]) => sequence)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    const full = decode(sends[0]![1]);
    const padded = decode(sends[1]![1]);
    expect(full.some((v) => v !== 0)).toBe(true);
    expect(padded.subarray(1100, 1200).some((v) => v !== 0)).toBe(true);
    expect(padded.subarray(1200).every((v) => v === 0)).toBe(true);
    expect(sends.slice(2).every(([, text]) => text === SILENCE_FRAME_BASE64)).toBe(true);
    expect(SILENCE_FRAME_BASE64).toHaveLength(6400);
    expect(sends.every(([, text]) => text.length === 6400 && !text.endsWith("="))).toBe(true);

    expect(capture.isClosed()).toBe(true);
    expect(failures).toEqual([]);
    expect(fake.context.closes).toBe(1);
    expect(fake.stream.tracks[0]!.stops).toBeGreaterThan(0);
    expect(fake.node().sent).toEqual([{ type: "ack" }, { type: "stop", flush: true }, { type: "ack" }, { type: "stop" }]);
    expect(capture.diagnostics()).toMatchObject({
      startupStage: "recording",
      received: 2,
      startupFrames: 0,
      submitted: 10,
      confirmed: 10,
      overflow: null,
      maxPendingFrames: 24,
    });
    await capture.dispose();
    expect(fake.context.closes).toBe(1);
  });

  it("builds the graph: the module loaded, source to node to a silent sink to the speakers", async () => {
    const { fake, capture } = setUp();
    await capture.start();
    const { context } = fake;
    expect(context.modules).toEqual(["/assets/capture.worklet-test.js"]);
    expect(context.source?.connections).toEqual([fake.node()]);
    expect(fake.node().connections).toEqual([context.sink]);
    expect(context.sink?.gain.value).toBe(0);
    expect(context.sink?.connections).toEqual([context.destination]);
    expect(capture.diagnostics().startupStageMs).toMatchObject({ permission: 0, worklet: 0, resume: 0 });
  });
});

describe("sending", () => {
  it("fails with direct_mic_backpressure and overflow upload on the 25th frame of a stalled send", async () => {
    const { fake, capture, sends, failures } = setUp(() => new Promise(() => undefined));
    await capture.start();
    for (let i = 0; i < 25; i += 1) {
      fake.node().feed(tone(1));
      await settle();
    }
    expect(sends).toHaveLength(24);
    expect(failures).toEqual(["direct_mic_backpressure"]);
    expect(capture.diagnostics()).toMatchObject({ overflow: "upload", peakPending: 24, submitted: 24, received: 25 });
    expect(await code(capture.stop())).toBe("direct_mic_backpressure");
    expect(fake.context.state).toBe("closed");
  });

  it("fails with direct_mic_send_failed, and sends nothing after", async () => {
    const { fake, capture, sends, failures } = setUp(() => Promise.reject(new Error("voice_events_closed")));
    await capture.start();
    fake.node().feed(tone(1));
    await settle();
    expect(failures).toEqual(["direct_mic_send_failed"]);
    fake.node().core.receive({ type: "ack" });
    fake.node().feed(tone(2));
    await settle();
    expect(sends).toHaveLength(1);
  });

  // Each row: a message of the worklet while recording, and the code it fails with.
  const messages: ReadonlyArray<readonly [string, unknown, string]> = [
    ["a frame of 4799 bytes", { type: "frame", pcm16: new ArrayBuffer(4799) }, "direct_mic_invalid_frame"],
    ["a frame of samples in a typed array", { type: "frame", pcm16: new Int16Array(2400) }, "direct_mic_invalid_frame"],
    ["stopped while recording", { type: "stopped" }, "direct_mic_invalid_frame"],
    ["a text", "frame", "direct_mic_invalid_frame"],
    ["overflow", { type: "overflow" }, "direct_mic_backpressure"],
  ];
  it.each(messages)("fails on %s", async (_name, message, expected) => {
    const { fake, capture, failures } = setUp();
    await capture.start();
    fake.node().deliver(message);
    await settle();
    expect(failures).toEqual([expected]);
    expect(capture.isFailed()).toBe(true);
    expect(fake.context.state).toBe("closed");
  });

  it("reads overflow from the worklet when the page stops acknowledging", async () => {
    const { fake, capture, failures } = setUp();
    await capture.start();
    // Frames delivered only after all six were made: none was acknowledged in between.
    fake.node().feed(tone(6));
    await settle();
    expect(failures).toEqual(["direct_mic_backpressure"]);
    expect(capture.diagnostics()).toMatchObject({ overflow: "worklet", received: 5 });
  });
});

describe("start-up", () => {
  // Each row: the name of the media error, and the code the start fails with.
  const mediaErrors: ReadonlyArray<readonly [string, string]> = [
    ["NotAllowedError", "direct_mic_permission_denied"],
    ["SecurityError", "direct_mic_permission_denied"],
    ["NotFoundError", "direct_mic_device_missing"],
    ["NotReadableError", "direct_mic_capture_unavailable"],
    ["OverconstrainedError", "direct_mic_unavailable"],
    ["AbortError", "direct_mic_unavailable"],
  ];
  it.each(mediaErrors)("maps %s to its code", async (name, expected) => {
    const { fake, capture, failures } = setUp();
    fake.media = () => Promise.reject(new DOMException("refused", name));
    await capture.unlock();
    expect(await code(capture.start())).toBe(expected);
    expect(failures).toEqual([expected]);
    expect(capture.diagnostics().startupStage).toBe("permission");
    expect(fake.context.state).toBe("closed");
  });

  it("fails a stream later than 15000 ms with direct_mic_start_timeout and stops its tracks", async () => {
    const { fake, capture, failures } = setUp();
    let arrive: (stream: MicStream) => void = () => undefined;
    fake.media = () => new Promise((resolve) => (arrive = resolve));
    const starting = code(capture.start());
    await vi.advanceTimersByTimeAsync(14999);
    expect(failures).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await starting).toBe("direct_mic_start_timeout");
    expect(failures).toEqual(["direct_mic_start_timeout"]);
    expect(fake.stream.tracks[0]!.stops).toBe(0);
    arrive(fake.stream);
    await settle();
    expect(fake.stream.tracks[0]!.stops).toBe(1);
    expect(capture.diagnostics()).toMatchObject({ startupElapsedMs: 15000, startupStageMs: { permission: 15000 } });
  });

  it("gives the later stages only what is left of the 15000 ms", async () => {
    const { fake, capture } = setUp();
    fake.media = () => new Promise((resolve) => setTimeout(() => resolve(fake.stream), 9000));
    fake.context.addModule = () => new Promise(() => undefined);
    const starting = code(capture.start());
    await vi.advanceTimersByTimeAsync(15000);
    expect(await starting).toBe("direct_mic_start_timeout");
    expect(capture.diagnostics().startupStageMs).toEqual({ permission: 9000, worklet: 6000 });
  });

  it("fails a worklet that will not load with direct_mic_worklet_failed", async () => {
    const { fake, capture } = setUp();
    fake.context.addModule = () => Promise.reject(new DOMException("blocked", "AbortError"));
    expect(await code(capture.start())).toBe("direct_mic_worklet_failed");
  });

  it("fails with direct_mic_unavailable when the context will not resume, and on a processor error", async () => {
    const first = setUp();
    first.fake.context.resume = () => Promise.reject(new Error("no"));
    expect(await code(first.capture.start())).toBe("direct_mic_unavailable");
    const second = setUp();
    await second.capture.start();
    second.fake.node().onprocessorerror?.(new Event("processorerror") as ErrorEvent);
    expect(second.failures).toEqual(["direct_mic_unavailable"]);
  });

  it("ends a start that dispose interrupts, stopping the stream that comes later", async () => {
    const { fake, capture, failures } = setUp();
    let arrive: (stream: MicStream) => void = () => undefined;
    fake.media = () => new Promise((resolve) => (arrive = resolve));
    const starting = code(capture.start());
    await settle();
    await capture.dispose();
    expect(await starting).toBe("direct_mic_unavailable");
    arrive(fake.stream);
    await settle();
    expect(fake.stream.tracks[0]!.stops).toBe(1);
    expect(failures).toEqual([]);
  });
});

describe("unlock", () => {
  it("resumes the context once; a second unlock, and one after start, are refused without failing", async () => {
    const { fake, capture, failures } = setUp();
    await capture.unlock();
    expect(fake.context.state).toBe("running");
    expect(await code(capture.unlock())).toBe("direct_mic_unavailable");
    await capture.start();
    expect(await code(capture.start())).toBe("direct_mic_unavailable");
    expect(await code(setUp().capture.stop())).toBe("direct_mic_unavailable");
    expect(failures).toEqual([]);
    expect(capture.phase).toBe("recording");
  });

  it("fails after 5000 ms with direct_mic_start_timeout, else with direct_audio_unavailable", async () => {
    const stalled = setUp();
    stalled.fake.context.resume = () => new Promise(() => undefined);
    const unlocking = code(stalled.capture.unlock());
    await vi.advanceTimersByTimeAsync(5000);
    expect(await unlocking).toBe("direct_mic_start_timeout");
    expect(stalled.failures).toEqual(["direct_mic_start_timeout"]);

    const refused = setUp();
    refused.fake.context.resume = () => Promise.reject(new DOMException("no", "NotAllowedError"));
    expect(await code(refused.capture.unlock())).toBe("direct_audio_unavailable");
  });
});

describe("release", () => {
  it("fails stop with direct_mic_unavailable after 1000 ms when the context never closes", async () => {
    const { fake, capture, failures } = setUp();
    fake.context.close = () => new Promise(() => undefined);
    await capture.start();
    const stopping = code(capture.stop());
    await vi.advanceTimersByTimeAsync(999);
    expect(failures).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await stopping).toBe("direct_mic_unavailable");
    expect(failures).toEqual(["direct_mic_unavailable"]);
  });

  it("fails stop with direct_mic_unavailable when the flush takes longer than 500 ms", async () => {
    const { fake, capture, failures } = setUp();
    await capture.start();
    fake.node().port.postMessage = () => undefined;
    const stopping = code(capture.stop());
    await vi.advanceTimersByTimeAsync(500);
    expect(await stopping).toBe("direct_mic_unavailable");
    expect(failures).toEqual(["direct_mic_unavailable"]);
  });

  it("answers the first release's outcome to dispose after a failure, without closing again", async () => {
    const { fake, capture } = setUp(() => Promise.reject(new Error("x")));
    await capture.start();
    fake.node().feed(tone(1));
    await settle();
    expect(capture.isFailed()).toBe(true);
    expect(fake.context.closes).toBe(1);
    await capture.dispose();
    await capture.dispose();
    expect(fake.context.closes).toBe(1);
    expect(capture.isClosed()).toBe(true);
    expect(fake.node().disconnects).toBe(1);
    expect(fake.stream.tracks[0]!.stops).toBe(1);
  });

  it("makes dispose fail with direct_mic_unavailable when a step of the release fails", async () => {
    const { fake, capture } = setUp();
    await capture.start();
    fake.context.source!.disconnect = () => {
      throw new Error("gone");
    };
    expect(await code(capture.dispose())).toBe("direct_mic_unavailable");
    // The later steps were still taken.
    expect(fake.stream.tracks[0]!.stops).toBe(1);
    expect(fake.context.state).toBe("closed");
  });
});

describe("the signal meter", () => {
  it("reads a zero frame as -120 dBFS and a full-scale square frame as 0 dBFS", async () => {
    const { fake, capture } = setUp();
    await capture.start();
    fake.node().feed(new Float32Array(2 * FRAME_SAMPLES));
    await settle();
    expect(capture.diagnostics()).toMatchObject({ loudestRmsDbfs: -120, peakDbfs: -120, framesAboveMinus60Dbfs: 0 });
    fake.node().feed(Float32Array.from({ length: 2 * FRAME_SAMPLES }, (_, i) => (i % 200 < 100 ? 1 : -1)));
    await settle();
    expect(capture.diagnostics()).toMatchObject({ loudestRmsDbfs: 0, peakDbfs: 0, framesAboveMinus60Dbfs: 1 });
    expect(Object.isFrozen(capture.diagnostics())).toBe(true);
  });
});

describe("the direct_mic_ family", () => {
  it("keeps its ten codes and takes anything else as direct_mic_unavailable", () => {
    expect(DIRECT_MIC_CODES).toHaveLength(10);
    for (const listed of DIRECT_MIC_CODES) {
      expect(normaliseFailure(new Error(listed), DIRECT_MIC_FAMILY)).toBe(listed);
    }
    for (const other of ["direct_cancelled", new DOMException("x", "NotAllowedError"), null]) {
      expect(normaliseFailure(other, DIRECT_MIC_FAMILY)).toBe("direct_mic_unavailable");
    }
  });
});
