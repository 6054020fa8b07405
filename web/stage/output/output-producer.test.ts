// The output producer over a fake frame source (reads and encodes settle when the test says, or at
// once), a fake clock the test moves and a fake credit wait.
import { describe, expect, it } from "vitest";
import { previewFormat, validateOutputFormat, type OutputFormat } from "../../clients/device/output-format";
import { baselineJpeg } from "../../test-support/jpeg";
import { deferred, settle, type Deferred } from "../../test-support/deferred";
import {
  createOutputProducer,
  type OutputFrame,
  type OutputFrameSource,
  type OutputSink,
} from "./output-producer";
import { DROP_NAMES, TIMING_NAMES, type DropName, type TimingName } from "./timing-profile";

/** A frame source whose reads and encodes wait for the test unless `immediate`; encodes answer
 *  a valid 480 × 480 JPEG of `jpegSize` bytes unless told otherwise. */
class FakeSource implements OutputFrameSource {
  immediate = true;
  jpegSize = 2000;
  jpeg: () => Uint8Array = () => baselineJpeg({}, this.jpegSize);
  readonly reads: Deferred<Uint8Array>[] = [];
  readonly encodes: { quality: number; answer: Deferred<Uint8Array> }[] = [];
  readonly configured: OutputFormat[] = [];
  disposals = 0;

  configure(format: OutputFormat): void {
    this.configured.push(format);
  }

  read(): Promise<Uint8Array> {
    const answer = deferred<Uint8Array>();
    this.reads.push(answer);
    if (this.immediate) answer.resolve(new Uint8Array(16));
    return answer.promise;
  }

  encode(_pixels: Uint8Array, quality: number): Promise<Uint8Array> {
    const answer = deferred<Uint8Array>();
    this.encodes.push({ quality, answer });
    if (this.immediate) answer.resolve(this.jpeg());
    return answer.promise;
  }

  dispose(): void {
    this.disposals += 1;
  }
}

function setUp() {
  const clock = { now: 0 };
  const source = new FakeSource();
  let creditWaits = 0;
  let released = 0;
  const creditAdvanceMs = { value: 0 };
  const producer = createOutputProducer(
    source,
    7,
    () => clock.now,
    () => {
      released += 1;
    },
    async () => {
      creditWaits += 1;
      clock.now += creditAdvanceMs.value;
    },
  );
  const frames: OutputFrame[] = [];
  const accepting: OutputSink = (frame) => {
    frames.push(frame);
    return true;
  };
  return {
    clock,
    source,
    producer,
    port: producer.port,
    frames,
    accepting,
    creditAdvanceMs,
    creditWaits: () => creditWaits,
    released: () => released,
  };
}

const dropCount = (producer: ReturnType<typeof setUp>["producer"], name: DropName) =>
  producer.profile.snapshot().drops[DROP_NAMES.indexOf(name)];

const timing = (producer: ReturnType<typeof setUp>["producer"], name: TimingName) =>
  producer.profile.snapshot().timings[TIMING_NAMES.indexOf(name)]!;

describe("starting", () => {
  it("starts with the default format at the chosen rate and a fresh snapshot", () => {
    const { port, source, accepting } = setUp();
    expect(port.snapshot()).toEqual({
      phase: "stopped", fps: 25, width: 480, height: 480, captured: 0, delivered: 0, busyDrops: 0,
      staleDrops: 0, oversizedDrops: 0, lastBytes: 0, readMs: 0, encodeMs: 0, deliveryMs: 0, quality: 0.8,
    });
    port.start(30, accepting);
    expect(port.snapshot()).toMatchObject({ phase: "running", fps: 30, width: 480, height: 480 });
    expect(source.configured).toEqual([previewFormat(30)]);
  });

  it("starts in a custom format the frame source takes", () => {
    const { port, source, accepting } = setUp();
    const format = validateOutputFormat({ ...previewFormat(20), width: 800, height: 480, viewportWidth: 800 });
    port.startFormat(format, accepting);
    expect(port.snapshot()).toMatchObject({ fps: 20, width: 800, height: 480 });
    expect(source.configured).toEqual([format]);
  });

  type Refusal = [string, (s: ReturnType<typeof setUp>) => void, string];
  const refusals: Refusal[] = [
    ["a sink that is not a function", (s) => s.port.start(25, true as never), "avatar_output_unavailable"],
    ["a second start while running", (s) => { s.port.start(25, s.accepting); s.port.start(25, s.accepting); }, "avatar_output_unavailable"],
    ["a start while a capture is still in flight", (s) => {
      s.source.immediate = false;
      s.port.start(25, s.accepting);
      s.producer.tick("synthetic", 0);
      s.port.stop();
      s.port.start(25, s.accepting);
    }, "avatar_output_unavailable"],
    ["a start after close", (s) => { s.producer.close(); s.port.start(25, s.accepting); }, "avatar_output_unavailable"],
    ["a rate of 24", (s) => s.port.start(24, s.accepting), "avatar_output_format"],
    ["a custom format of a source that cannot be configured", (s) => {
      Object.defineProperty(s.source, "configure", { value: undefined });
      s.port.startFormat(previewFormat(25), s.accepting);
    }, "avatar_output_unavailable"],
    ["an invalid format", (s) => s.port.startFormat({ ...previewFormat(25), codec: "444" } as never, s.accepting), "avatar_output_format"],
    ["a clock reading NaN", (s) => { s.clock.now = NaN; s.port.start(25, s.accepting); }, "avatar_output_clock"],
    ["a clock going back", (s) => {
      s.clock.now = 100;
      s.port.start(25, s.accepting);
      s.port.stop();
      s.clock.now = 99;
      s.port.start(25, s.accepting);
    }, "avatar_output_clock"],
  ];

  it.each(refusals)("refuses %s", (_, act, code) => {
    const setup = setUp();
    expect(() => act(setup)).toThrow(new Error(code));
  });

  it("cannot restart a failed producer", async () => {
    const { port, source, producer, accepting } = setUp();
    source.jpeg = () => baselineJpeg({ marker: 0xc2 });
    port.start(25, accepting);
    producer.tick("synthetic", 0);
    await settle();
    expect(port.snapshot().phase).toBe("failed");
    expect(() => port.start(25, accepting)).toThrow("avatar_output_unavailable");
  });
});

describe("ticks", () => {
  it("fails the producer for a source frame of -1 or 1.5, or a capture time past the safe integers", () => {
    for (const act of [
      (p: ReturnType<typeof setUp>) => p.producer.tick("synthetic", -1),
      (p: ReturnType<typeof setUp>) => p.producer.tick("synthetic", 1.5),
      (p: ReturnType<typeof setUp>) => { p.clock.now = 2 ** 53; p.producer.tick("synthetic", 0); },
      (p: ReturnType<typeof setUp>) => { p.clock.now = NaN; p.producer.tick("synthetic", 0); },
    ]) {
      const setup = setUp();
      setup.port.start(25, setup.accepting);
      act(setup);
      expect(setup.port.snapshot()).toMatchObject({ phase: "failed", captured: 0 });
    }
  });

  it("does nothing while not running", async () => {
    const { producer, source, port } = setUp();
    producer.tick("synthetic", 0);
    await settle();
    expect(source.reads).toHaveLength(0);
    expect(port.diagnostic().ticks).toBe(0);
  });

  it("hands the sink the frame with its sequence, capture time in microseconds and what it shows", async () => {
    const { port, producer, clock, frames, accepting } = setUp();
    clock.now = 1000;
    port.start(25, accepting);
    clock.now = 1012.3456;
    producer.tick("recorded-replay", 42);
    await settle();
    expect(frames).toHaveLength(1);
    expect(frames[0]).toMatchObject({ sequence: 0, ptsUs: 12345, generation: 7, source: "recorded-replay", sourceFrame: 42, format: previewFormat(25) });
    expect(port.snapshot()).toMatchObject({ captured: 1, delivered: 1, lastBytes: 2000 });
  });
});

describe("the rate gate", () => {
  it("on the native clock at 25 fps takes one frame per slot", async () => {
    const { port, producer, frames, accepting, clock } = setUp();
    port.start(25, accepting);
    const slots: [number, number][] = [[0, 1], [33333, 1], [40000, 0], [66667, 1]];
    let sequence = 0;
    for (const [elapsedUs, expected] of slots) {
      clock.now += 1;
      sequence += 1;
      producer.observeOwner("native", 3, { sequence, elapsedUs });
      const before = frames.length;
      producer.tick("synthetic", 0);
      await settle();
      expect([elapsedUs, frames.length - before]).toEqual([elapsedUs, expected]);
    }
    expect(dropCount(producer, "rateGate")).toBe(1);
    expect(port.diagnostic()).toMatchObject({ clockKind: "native-pull", nativeSequence: 4, nativeElapsedUs: 66667, nativeEntries: 4 });
  });

  it("on the window clock at 20 fps passes frames 10 ms apart every 50 ms from the run start", async () => {
    const { port, producer, frames, accepting, clock } = setUp();
    clock.now = 1003;
    port.start(20, accepting);
    const passed: number[] = [];
    for (let at = 1003; at <= 1203; at += 10) {
      clock.now = at;
      const before = frames.length;
      producer.tick("synthetic", 0);
      await settle();
      if (frames.length > before) passed.push(at - 1003);
    }
    expect(passed).toEqual([0, 50, 100, 150, 200]);
    expect(dropCount(producer, "rateGate")).toBe(16);
    expect(port.diagnostic().clockKind).toBe("window");
  });
});

describe("delivery", () => {
  // A sink that always refuses: with a credit wait that takes no time the frame is offered 32 times
  // and given up as busy after the 32nd refusal, without a wait after it; with waits of 10 ms it is
  // 150 ms old, still fresh, after 15 of them, and stale after the 16th.
  it.each([
    { waitMs: 0, offers: 32, waits: 31, creditLimit: 1, staleDelivery: 0, busyDrops: 1, staleDrops: 0 },
    { waitMs: 10, offers: 16, waits: 16, creditLimit: 0, staleDelivery: 1, busyDrops: 0, staleDrops: 1 },
  ])("a refusing sink with credit waits of $waitMs ms: $offers offers", async (c) => {
    const { port, producer, creditWaits, creditAdvanceMs } = setUp();
    creditAdvanceMs.value = c.waitMs;
    let offers = 0;
    port.start(25, () => {
      offers += 1;
      return false;
    });
    producer.tick("synthetic", 0);
    await settle();
    expect(offers).toBe(c.offers);
    expect(creditWaits()).toBe(c.waits);
    expect(dropCount(producer, "creditRefusal")).toBe(c.offers);
    expect(dropCount(producer, "creditLimit")).toBe(c.creditLimit);
    expect(dropCount(producer, "staleDelivery")).toBe(c.staleDelivery);
    expect(port.snapshot()).toMatchObject({ delivered: 0, busyDrops: c.busyDrops, staleDrops: c.staleDrops });
    expect(timing(producer, "creditWait").count).toBe(c.waits);
    expect(timing(producer, "deliveryAttempt").count).toBe(c.offers);
  });

  it("anything but false counts as written, a promise of it included", async () => {
    const { port, producer, clock } = setUp();
    const answers: unknown[] = [undefined, Promise.resolve(true), 0];
    port.start(25, () => answers.shift());
    for (let i = 0; i < 3; i += 1) {
      clock.now += 40;
      producer.tick("synthetic", i);
      await settle();
    }
    expect(port.snapshot().delivered).toBe(3);
  });

  it("a sink that throws fails the producer", async () => {
    const { port, producer } = setUp();
    port.start(25, () => {
      throw new Error("tessary_local_not_ready");
    });
    producer.tick("synthetic", 0);
    await settle();
    expect(port.snapshot().phase).toBe("failed");
  });
});

describe("staleness and size", () => {
  it("drops a frame whose read or encode took it past 150 ms", async () => {
    const { port, producer, source, clock, frames, accepting } = setUp();
    source.immediate = false;
    port.start(25, accepting);
    producer.tick("synthetic", 0);
    clock.now = 151;
    source.reads[0]!.resolve(new Uint8Array(16));
    await settle();
    expect(source.encodes).toHaveLength(0);
    expect(dropCount(producer, "staleRead")).toBe(1);

    clock.now = 200;
    producer.tick("synthetic", 1);
    clock.now = 300;
    source.reads[1]!.resolve(new Uint8Array(16));
    await settle();
    clock.now = 351;
    source.encodes[0]!.answer.resolve(baselineJpeg());
    await settle();
    expect(dropCount(producer, "staleEncode")).toBe(1);
    expect(frames).toHaveLength(0);
    expect(port.snapshot()).toMatchObject({ staleDrops: 2, readMs: 100, encodeMs: 51 });
  });

  it("an oversized frame is dropped and lowers the quality by 0.1 down to 0.35, for this run only", async () => {
    const { port, producer, source, clock, accepting } = setUp();
    source.jpegSize = 61441;
    port.start(25, accepting);
    for (let i = 0; i < 8; i += 1) {
      clock.now += 40;
      producer.tick("synthetic", i);
      await settle();
    }
    expect(source.encodes.map((encode) => encode.quality)).toEqual([0.8, 0.7, 0.6, 0.5, 0.4, 0.35, 0.35, 0.35]);
    expect(port.snapshot()).toMatchObject({ oversizedDrops: 8, quality: 0.35, delivered: 0 });

    port.stop();
    port.start(25, accepting);
    expect(port.snapshot().quality).toBe(0.8);
  });

  it("takes the format's own byte limit when it is lower", async () => {
    const { port, producer, source, accepting } = setUp();
    source.jpegSize = 1001;
    port.startFormat({ ...previewFormat(25), maxEncodedBytes: 1000 }, accepting);
    producer.tick("synthetic", 0);
    await settle();
    expect(port.snapshot()).toMatchObject({ oversizedDrops: 1, quality: 0.7 });
  });

  it.each([
    ["a progressive JPEG", () => baselineJpeg({ marker: 0xc2 })],
    ["a 4:4:4 JPEG", () => baselineJpeg({ sampling: 0x11 })],
    ["a JPEG of another size", () => baselineJpeg({ width: 479 })],
  ])("fails the producer on %s", async (_, jpeg) => {
    const { port, producer, source, frames, accepting } = setUp();
    source.jpeg = jpeg;
    port.start(25, accepting);
    producer.tick("synthetic", 0);
    await settle();
    expect(port.snapshot().phase).toBe("failed");
    expect(frames).toHaveLength(0);
  });
});

describe("one capture, one delivery, one prepared frame", () => {
  it("drops ticks as busy while a capture runs or a prepared frame waits", async () => {
    const { port, producer, source, clock } = setUp();
    source.immediate = false;
    const offered: OutputFrame[] = [];
    const answers: Deferred<boolean>[] = [];
    port.start(25, (frame) => {
      offered.push(frame);
      const answer = deferred<boolean>();
      answers.push(answer);
      return answer.promise;
    });
    const tick = async (frame: number) => {
      clock.now += 40;
      producer.tick("synthetic", frame);
      await settle();
    };
    const finishCapture = async () => {
      source.reads.at(-1)!.resolve(new Uint8Array(16));
      await settle();
      source.encodes.at(-1)!.answer.resolve(baselineJpeg());
      await settle();
    };

    await tick(0); // sequence 0: captured
    await tick(1); // sequence 1: capture busy
    expect(dropCount(producer, "captureBusy")).toBe(1);
    await finishCapture(); // sequence 0 goes to the sink, which holds it
    expect(offered.map((frame) => frame.sequence)).toEqual([0]);

    await tick(2); // sequence 2: captured while 0 is being delivered
    await finishCapture(); // 2 waits as the prepared frame
    expect(port.diagnostic().pending).toBe(true);
    await tick(3); // sequence 3: prepared busy
    expect(dropCount(producer, "preparedBusy")).toBe(1);
    expect(source.reads).toHaveLength(2);

    answers[0]!.resolve(true);
    await settle();
    expect(offered.map((frame) => frame.sequence)).toEqual([0, 2]);
    expect(port.diagnostic().pending).toBe(false);
    answers[1]!.resolve(true);
    await settle();
    expect(port.snapshot()).toMatchObject({ captured: 2, delivered: 2, busyDrops: 2 });
    expect(timing(producer, "preparedWait")).toMatchObject({ count: 2, maxUs: 40000 });
  });
});

describe("stopping, closing and release", () => {
  it("stop during a read discards its result, and the source is disposed once nothing is in flight", async () => {
    const { port, producer, source, frames, accepting, released } = setUp();
    source.immediate = false;
    port.start(25, accepting);
    producer.tick("synthetic", 0);
    port.stop();
    expect(port.snapshot().phase).toBe("stopped");
    expect(port.diagnostic().releasePending).toBe(true);
    expect(source.disposals).toBe(0);
    source.reads[0]!.resolve(new Uint8Array(16));
    await settle();
    expect(source.encodes).toHaveLength(0);
    expect(frames).toHaveLength(0);
    expect(source.disposals).toBe(1);
    expect(port.diagnostic().releasePending).toBe(false);

    expect(producer.released()).toBe(false);
    producer.close();
    producer.close();
    expect(released()).toBe(1);
    expect(producer.released()).toBe(true);
    expect(source.disposals).toBe(1);
    expect(port.snapshot().phase).toBe("closed");
  });

  it("close during a delivery releases only after the sink answered, and drops the answer", async () => {
    const { port, producer, source, released } = setUp();
    const answer = deferred<boolean>();
    port.start(25, () => answer.promise);
    producer.tick("synthetic", 0);
    await settle();
    producer.close();
    expect(released()).toBe(0);
    answer.resolve(true);
    await settle();
    expect(released()).toBe(1);
    expect(source.disposals).toBe(1);
    expect(port.snapshot()).toMatchObject({ phase: "closed", delivered: 0 });
  });

  it("a restart after a stop takes the source again and disposes it at the next stop", async () => {
    const { port, producer, source, accepting } = setUp();
    port.start(25, accepting);
    port.stop();
    expect(source.disposals).toBe(1);
    port.start(25, accepting);
    producer.tick("synthetic", 0);
    await settle();
    expect(source.disposals).toBe(1);
    port.stop();
    expect(source.disposals).toBe(2);
  });
});

describe("diagnostic", () => {
  it("reports stages, ages in whole milliseconds and the owner's entries", async () => {
    const { port, producer, source, clock, accepting } = setUp();
    expect(port.diagnostic()).toEqual({
      generation: 7, epoch: 0, ticks: 0, captured: 0, delivered: 0,
      producerStage: "idle", producerAgeMs: 0, deliveryStage: "idle", deliveryAgeMs: 0,
      pending: false, releasePending: false, rafEntries: 0, updateEntries: 0, outputEntries: 0,
      runtimeGeneration: 0, nativeEntries: 0, clockKind: "window", nativeSequence: 0, nativeElapsedUs: 0,
      performance: producer.profile.snapshot(),
    });

    source.immediate = false;
    clock.now = 10;
    port.start(25, accepting);
    producer.observeOwner("raf", 2);
    producer.observeOwner("update", 2);
    producer.observeOwner("output", 3);
    producer.tick("synthetic", 0);
    clock.now = 25.9;
    const reading = port.diagnostic();
    expect(reading).toMatchObject({
      epoch: 1, ticks: 1, captured: 1, producerStage: "read", producerAgeMs: 15, lastTickAgeMs: 15,
      lastCaptureAgeMs: 15, lastOwnerAgeMs: 15, rafEntries: 1, updateEntries: 1, outputEntries: 1,
      runtimeGeneration: 3,
    });
    expect(reading).not.toHaveProperty("lastDeliveryAgeMs");

    source.reads[0]!.resolve(new Uint8Array(16));
    await settle();
    clock.now = 40;
    source.encodes[0]!.answer.resolve(baselineJpeg());
    await settle();
    clock.now = 47;
    expect(port.diagnostic()).toMatchObject({
      producerStage: "idle", producerAgeMs: 0, deliveryStage: "idle", delivered: 1, lastDeliveryAgeMs: 7,
    });
    expect(timing(producer, "readAll").count).toBe(1);
    expect(timing(producer, "encodeAll").count).toBe(1);
    expect(timing(producer, "captureToWrite")).toMatchObject({ count: 1, sumUs: 30000 });
  });
});
