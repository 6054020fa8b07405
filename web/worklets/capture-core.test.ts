// The capture core fed synthetic render quanta of 128 samples: resampling, mixing, conversion,
// framing, the acknowledgement bound and the stop messages.
import { describe, expect, it } from "vitest";
import { zeroCrossings } from "../test-support/pcm16";
import { CaptureCore, FRAME_SAMPLES, type CaptureMessage } from "./capture-core";

const QUANTUM = 128;

interface Run {
  readonly core: CaptureCore;
  /** Every message posted, with the buffers it transferred. */
  readonly posted: Array<{ message: CaptureMessage; transfer: readonly ArrayBuffer[] }>;
  /** Feeds the channels' samples in quanta; answers whether every output was silence. */
  feed(channels: readonly Float32Array[]): boolean;
  frames(): Int16Array[];
  types(): string[];
}

/** A core at `rate`; with `ack`, every frame is acknowledged as soon as it is posted. */
function capture(rate: number, ack = false): Run {
  const posted: Run["posted"] = [];
  const core: CaptureCore = new CaptureCore(rate, (message, transfer) => {
    posted.push({ message, transfer });
    if (ack && message.type === "frame") {
      core.receive({ type: "ack" });
    }
  });
  return {
    core,
    posted,
    feed(channels) {
      const length = Math.max(...channels.map((c) => c.length));
      let silent = true;
      for (let at = 0; at < length; at += QUANTUM) {
        const output = [new Float32Array(QUANTUM).fill(0.25)];
        expect(core.process([channels.map((c) => c.subarray(at, at + QUANTUM))], [output])).toBe(true);
        silent &&= output[0]!.every((v) => v === 0);
      }
      return silent;
    },
    frames: () =>
      posted.flatMap(({ message }) => (message.type === "frame" ? [new Int16Array(message.pcm16)] : [])),
    types: () => posted.map(({ message }) => message.type),
  };
}

// (+ 0: an Int16Array holds no negative zero.)
const pcm16 = (x: number) => Math.round(Math.max(-1, Math.min(1, x)) * (x < 0 ? 32768 : 32767)) + 0;
/** A signal of `length` samples in -1..1 that repeats nowhere soon. */
const varied = (length: number) => Float32Array.from({ length }, (_, i) => Math.sin(i * 0.37) * Math.cos(i * 0.011));
const sine = (rate: number, hz: number, seconds: number) =>
  Float32Array.from({ length: Math.round(rate * seconds) }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * i) / rate));

describe("resampling", () => {
  it("takes every second sample at 48000 Hz, and outputs silence", () => {
    const run = capture(48000, true);
    const input = varied(4 * 2 * FRAME_SAMPLES);
    expect(run.feed([input])).toBe(true);
    const output = run.frames().flatMap((frame) => Array.from(frame));
    expect(output).toHaveLength(input.length / 2);
    expect(output).toEqual(Array.from(input.filter((_, i) => i % 2 === 0), pcm16));
  });

  it("makes 100 frames of 10 s at 44100 Hz, keeping a 440 Hz tone at 440 Hz", () => {
    const run = capture(44100, true);
    run.feed([sine(44100, 440, 10)]);
    const frames = run.frames();
    expect(Math.abs(frames.length - 100)).toBeLessThanOrEqual(1);
    // 100 ms of 440 Hz is 44 cycles.
    for (const frame of frames) {
      expect(Math.abs(zeroCrossings(frame) / 2 - 44)).toBeLessThanOrEqual(1);
    }
  });

  it("passes 24000 Hz through, mixing channels to their mean and a missing sample as 0", () => {
    const run = capture(24000, true);
    const left = varied(FRAME_SAMPLES);
    const right = varied(FRAME_SAMPLES + 500).subarray(500);
    // The right channel's last quantum is short: its missing samples count as 0.
    const shortRight = right.subarray(0, FRAME_SAMPLES - 64);
    run.feed([left, shortRight]);
    const expected = Array.from(left, (l, i) => pcm16((l + (shortRight[i] ?? 0)) / 2));
    expect(Array.from(run.frames()[0]!)).toEqual(expected);
  });

  it("converts -1 to -32768 and 1 to 32767, clamping beyond", () => {
    const run = capture(24000, true);
    const input = new Float32Array(FRAME_SAMPLES);
    input.set([-1, 1, -2, 1.5, 0, -0.5, 0.5]);
    run.feed([input]);
    expect(Array.from(run.frames()[0]!.subarray(0, 7))).toEqual([-32768, 32767, -32768, 32767, 0, -16384, 16384]);
  });

  it("does nothing without input", () => {
    const run = capture(48000);
    const output = [new Float32Array(QUANTUM).fill(1)];
    expect(run.core.process([], [output])).toBe(true);
    expect(run.core.process([[]], [output])).toBe(true);
    expect(output[0]!.every((v) => v === 0)).toBe(true);
    expect(run.posted).toEqual([]);
  });
});

describe("acknowledgements", () => {
  it("gives five frames, then overflow on the sixth, then nothing", () => {
    const run = capture(24000);
    run.feed([varied(6 * FRAME_SAMPLES)]);
    expect(run.types()).toEqual(["frame", "frame", "frame", "frame", "frame", "overflow"]);
    run.core.receive({ type: "ack" });
    expect(run.feed([varied(3 * FRAME_SAMPLES)])).toBe(true);
    expect(run.types()).toHaveLength(6);
  });

  it("transfers each frame's own buffer", () => {
    const run = capture(24000);
    run.feed([varied(2 * FRAME_SAMPLES)]);
    const [first, second] = run.posted;
    expect(first?.message.type === "frame" && first.transfer).toEqual([(first?.message as { pcm16: ArrayBuffer }).pcm16]);
    expect((first?.message as { pcm16: ArrayBuffer }).pcm16).not.toBe((second?.message as { pcm16: ArrayBuffer }).pcm16);
  });

  it("counts acknowledgements no lower than zero", () => {
    const run = capture(24000);
    for (let i = 0; i < 3; i += 1) {
      run.core.receive({ type: "ack" });
    }
    run.feed([varied(6 * FRAME_SAMPLES)]);
    expect(run.types().at(-1)).toBe("overflow");
    expect(run.frames()).toHaveLength(5);
  });

  it("ignores messages it does not know", () => {
    const run = capture(24000);
    for (const message of [null, 3, "stop", { type: "flush" }, {}]) {
      run.core.receive(message);
    }
    run.feed([varied(FRAME_SAMPLES)]);
    expect(run.types()).toEqual(["frame"]);
  });
});

describe("stopping", () => {
  it("flushes 150 ms of audio as one full and one zero-padded frame, then stopped; a second stop is ignored", () => {
    const run = capture(48000, true);
    run.feed([new Float32Array(7200).fill(0.5)]);
    run.core.receive({ type: "stop", flush: true });
    run.core.receive({ type: "stop", flush: true });
    expect(run.types()).toEqual(["frame", "frame", "stopped"]);
    const [full, partial] = run.frames();
    expect(full!.every((v) => v === 16384)).toBe(true);
    expect(partial!.subarray(0, 1200).every((v) => v === 16384)).toBe(true);
    expect(partial!.subarray(1200).every((v) => v === 0)).toBe(true);
    run.feed([varied(2 * 2 * FRAME_SAMPLES)]);
    expect(run.types()).toHaveLength(3);
  });

  it("posts only stopped when no partial frame is held", () => {
    const run = capture(24000, true);
    run.feed([varied(FRAME_SAMPLES)]);
    run.core.receive({ type: "stop", flush: true });
    expect(run.types()).toEqual(["frame", "stopped"]);
  });

  it("posts overflow and nothing else when flushing with five frames unacknowledged", () => {
    const run = capture(24000);
    run.feed([varied(5 * FRAME_SAMPLES + 10)]);
    run.core.receive({ type: "stop", flush: true });
    expect(run.types()).toEqual(["frame", "frame", "frame", "frame", "frame", "overflow"]);
  });

  it("stops without a flush silently, and a later flush is ignored", () => {
    const run = capture(24000, true);
    run.feed([varied(100)]);
    run.core.receive({ type: "stop" });
    run.core.receive({ type: "stop", flush: true });
    run.feed([varied(2 * FRAME_SAMPLES)]);
    expect(run.posted).toEqual([]);
  });
});
