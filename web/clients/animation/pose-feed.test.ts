// PoseFeed over a scripted port whose every answer the test gives: the start checks, the pump (one
// push in flight, offset order), the refusals that fail the feed once, drain, tail and finish, the
// cancellation fence and the mapping of port failures; then once over AnimationPcmClient and the
// native double, to show the feed and the real client agree on the port.
import { describe, expect, it } from "vitest";
import type { PoseBatch } from "./formats";
import { AnimationPcmClient, type PcmBytes } from "./pcm-client";
import { knownBody, knownFace } from "../../test-support/animation-writer";
import { deferred, type Deferred } from "../../test-support/deferred";
import { AnimationPort, inProcessInvoke, useNativeDouble } from "../../test-support/native-double";
import { plainRejectionCode, plainThrownCode } from "../../test-support/rejection";
import { PoseFeed, type PoseFeedCode, type PosePort } from "./pose-feed";

const config = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };
const history = { source: knownBody(5), face: knownFace(4) };
const code = plainRejectionCode;

/** Lets every settled promise run its continuations. */
const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

function batch(windows: number, first = 0): PoseBatch {
  const frames = windows * 12;
  return { windows, frames, body: knownBody(frames, first), face: knownFace(frames, first) };
}

/** `count` float32 samples as little-endian bytes, numbered from `first`. */
function pcm(count: number, first = 0): Uint8Array<ArrayBuffer> {
  const samples = Float32Array.from({ length: count }, (_, i) => Math.sin((first + i) / 50));
  return new Uint8Array(samples.buffer);
}

/** A port whose pushes wait for the test; its other calls answer at once unless scripted. */
class ScriptedPort implements PosePort {
  readonly calls: string[] = [];
  readonly startArgs: unknown[][] = [];
  /** Pushes sent, each waiting for its answer. */
  readonly pushes: Array<Deferred<PoseBatch> & { readonly bytes: Uint8Array }> = [];
  startAnswer: () => Promise<void> = async () => undefined;
  drainAnswer: () => Promise<PoseBatch> = async () => batch(1, 100);
  tailAnswer: () => Promise<Float32Array> = async () => knownBody(60);
  finishAnswer: () => Promise<PoseBatch> = async () => batch(1, 200);
  cancelAnswer: () => Promise<void> = async () => undefined;

  start(...args: unknown[]): Promise<void> {
    this.calls.push("start");
    this.startArgs.push(args);
    return this.startAnswer();
  }
  pushPose(bytes: PcmBytes): Promise<PoseBatch> {
    this.calls.push("pushPose");
    const answer = deferred<PoseBatch>();
    this.pushes.push({ ...answer, bytes: bytes as Uint8Array });
    return answer.promise;
  }
  drainPose(): Promise<PoseBatch> {
    this.calls.push("drainPose");
    return this.drainAnswer();
  }
  sourceTail(): Promise<Float32Array> {
    this.calls.push("sourceTail");
    return this.tailAnswer();
  }
  finishPose(): Promise<PoseBatch> {
    this.calls.push("finishPose");
    return this.finishAnswer();
  }
  cancel(): Promise<void> {
    this.calls.push("cancel");
    return this.cancelAnswer();
  }

  /** Answers push `index` with a batch of one window. */
  answer(index: number): void {
    this.pushes[index]!.resolve(batch(1, index * 12));
  }
}

function setUp() {
  const port = new ScriptedPort();
  const poses: PoseBatch[] = [];
  const errors: PoseFeedCode[] = [];
  const feed = new PoseFeed(port, {
    onPose: (b) => poses.push(b),
    onError: (c) => errors.push(c),
  });
  return { port, feed, poses, errors };
}

async function started() {
  const context = setUp();
  await context.feed.start(24000, config, history, "realtime");
  return context;
}

const source = knownBody(5);
const target = knownBody(13, 5);

describe("start", () => {
  it("starts the port with or without the stream kind", async () => {
    const { port, feed } = setUp();
    await feed.start(24000, config, history, "realtime");
    await feed.finish();
    await feed.start(16000, config);
    const plain = { source: Array.from(history.source), face: Array.from(history.face) };
    expect(port.startArgs).toEqual([
      [24000, config, plain, "realtime"],
      [16000, config, undefined],
    ]);
    expect(feed.snapshot()).toEqual({
      phase: "active",
      inputRate: 16000,
      samples: 0,
      chunks: 0,
      windows: 0,
      frames: 0,
      error: null,
    });
  });

  it.each([
    ["a rate of 7999", [7999, config], "meeting_animation_pcm_rate_rejected"],
    ["a rate of 8000.5", [8000.5, config], "meeting_animation_pcm_rate_rejected"],
    ["a rate of 192001", [192001, config], "meeting_animation_pcm_rate_rejected"],
    ["no config", [24000, undefined], "animation_pcm_invalid_config"],
    ["a config with bodyStyle 83", [24000, { ...config, bodyStyle: 83 }], "animation_pcm_invalid_config"],
    ["a history of 2134 source values", [24000, config, { source: knownBody(5).subarray(1), face: knownFace(4) }], "animation_pcm_invalid_history"],
    ["a stream kind without history", [24000, config, undefined, "realtime"], "animation_pcm_invalid_stream"],
    ["another stream kind", [24000, config, history, "batch"], "animation_pcm_invalid_stream"],
  ])("refuses %s before the port is asked", async (_name, args, expected) => {
    const { port, feed, errors } = setUp();
    const start = feed.start.bind(feed) as (...a: unknown[]) => Promise<void>;
    expect(await code(start(...args))).toBe(expected);
    expect(port.calls).toEqual([]);
    expect(errors).toEqual([]);
    expect(feed.snapshot().phase).toBe("idle");
  });

  it("answers busy while a stream runs, leaving that stream alone", async () => {
    const { port, feed, errors } = await started();
    expect(await code(feed.start(24000, config))).toBe("meeting_animation_pcm_busy");
    const push = feed.push(pcm(1024), 0);
    await flush();
    port.answer(0);
    await push;
    expect(feed.snapshot()).toMatchObject({ phase: "active", chunks: 1, windows: 1 });
    expect(errors).toEqual([]);
  });

  it("fails with the mapped code when the port refuses the start, and may start again", async () => {
    const { port, feed, errors } = setUp();
    port.startAnswer = async () => {
      throw new Error("animation_pcm_not_installed");
    };
    expect(await code(feed.start(24000, config))).toBe("meeting_animation_pcm_not_installed");
    await flush();
    expect(feed.snapshot()).toMatchObject({ phase: "failed", error: "meeting_animation_pcm_not_installed" });
    expect(errors).toEqual(["meeting_animation_pcm_not_installed"]);
    // The port never held the stream: nothing to finish.
    expect(port.calls).not.toContain("finishPose");
    port.startAnswer = async () => undefined;
    await feed.start(24000, config);
    expect(feed.snapshot().phase).toBe("active");
  });

  it("answers cancelled when a cancellation comes during a successful start", async () => {
    const { port, feed } = setUp();
    const starting = deferred<void>();
    port.startAnswer = () => starting.promise;
    port.finishAnswer = async () => {
      throw new Error("animation_pcm_cancelled");
    };
    const start = feed.start(24000, config);
    const cancel = feed.cancel();
    starting.resolve();
    expect(await code(start)).toBe("meeting_animation_pcm_cancelled");
    await cancel;
    expect(port.calls).toEqual(["start", "cancel", "finishPose"]);
    expect(feed.snapshot().phase).toBe("closed");
  });
});

describe("pushes", () => {
  it("go to the port one at a time, in offset order, each batch delivered before its push resolves", async () => {
    const { port, feed, poses } = await started();
    const resolved: number[] = [];
    const pushes = [0, 1, 2].map((i) =>
      feed.push(pcm(1024, 1024 * i), 1024 * i).then(() => resolved.push(poses.length)),
    );
    await flush();
    expect(port.pushes).toHaveLength(1);
    port.answer(0);
    await flush();
    expect(port.pushes).toHaveLength(2);
    port.answer(1);
    await flush();
    port.answer(2);
    await Promise.all(pushes);
    expect(resolved).toEqual([1, 2, 3]);
    expect(port.pushes.map((p) => p.bytes)).toEqual([pcm(1024), pcm(1024, 1024), pcm(1024, 2048)]);
    expect(poses.map((p) => p.body[0])).toEqual([0, 1, 2].map((i) => batch(1, 12 * i).body[0]));
    expect(feed.snapshot()).toMatchObject({ samples: 3072, chunks: 3, windows: 3, frames: 36 });
  });

  it("take copies: changing the caller's bytes afterwards changes nothing sent", async () => {
    const { port, feed } = await started();
    const bytes = pcm(4);
    feed.accept(bytes, 0);
    bytes.fill(0);
    expect(port.pushes[0]!.bytes).toEqual(pcm(4));
  });

  it("take one sample, 1024 samples, and bytes given as an ArrayBuffer or a Float32Array", async () => {
    const { port, feed } = await started();
    feed.accept(pcm(1), 0);
    feed.accept(pcm(1024, 1).buffer, 1);
    feed.accept(new Float32Array([0.5, -0.5]), 1025);
    for (let i = 0; i < 3; i += 1) {
      await flush();
      port.answer(i);
    }
    await flush();
    expect(feed.snapshot()).toMatchObject({ phase: "active", samples: 1027, chunks: 3 });
  });

  const floats = (values: number[]) => new Uint8Array(new Float32Array(values).buffer);
  // Each row: the bad push (after one in flight and one queued) and the code it fails the feed with.
  it.each([
    ["0 samples", new Uint8Array(0), 2048, "meeting_animation_pcm_invalid_frame"],
    ["1025 samples", pcm(1025), 2048, "meeting_animation_pcm_invalid_frame"],
    ["a NaN sample", floats([0, Number.NaN]), 2048, "meeting_animation_pcm_invalid_frame"],
    ["an infinite sample", floats([Number.POSITIVE_INFINITY]), 2048, "meeting_animation_pcm_invalid_frame"],
    ["6 bytes", new Uint8Array(6), 2048, "meeting_animation_pcm_invalid_frame"],
    ["no bytes at all", "samples", 2048, "meeting_animation_pcm_invalid_frame"],
    ["an offset that skips samples", pcm(1024), 2049, "meeting_animation_pcm_gap"],
    ["an offset that repeats samples", pcm(1024), 1024, "meeting_animation_pcm_gap"],
    ["an offset given as text", pcm(1024), "2048", "meeting_animation_pcm_gap"],
  ] as const)("refuse %s and fail the feed once", async (_name, bytes, offset, expected) => {
    const { port, feed, errors } = await started();
    feed.accept(pcm(1024), 0);
    const queued = feed.push(pcm(1024, 1024), 1024);
    const bad = feed.push(bytes as unknown as PcmBytes, offset as unknown as number);
    expect(await code(bad)).toBe(expected);
    expect(await code(queued)).toBe(expected);
    expect(feed.snapshot()).toMatchObject({ phase: "failed", error: expected, samples: 2048 });
    expect(errors).toEqual([expected]);
    // The push in flight still ends; then the port is cancelled and finished.
    port.answer(0);
    await flush();
    expect(port.calls).toEqual(["start", "pushPose", "cancel", "finishPose"]);
    expect(await code(feed.push(pcm(1), 2048))).toBe("meeting_animation_pcm_not_started");
    expect(errors).toEqual([expected]);
  });

  it("are refused before a start and after a finish, without failing anything", async () => {
    const { feed, errors } = setUp();
    expect(await code(feed.push(pcm(1), 0))).toBe("meeting_animation_pcm_not_started");
    expect(plainThrownCode(() => feed.accept(pcm(1), 0))).toBe("meeting_animation_pcm_not_started");
    await feed.start(24000, config);
    await feed.finish();
    expect(await code(feed.push(pcm(1), 0))).toBe("meeting_animation_pcm_not_started");
    expect(feed.snapshot().phase).toBe("closed");
    expect(errors).toEqual([]);
  });

  it("take eight outstanding accepts; the ninth fails the feed with overflow", async () => {
    const { port, feed, poses, errors } = await started();
    const queued: Array<Promise<void>> = [];
    for (let i = 0; i < 8; i += 1) {
      if (i === 0) {
        feed.accept(pcm(1024), 0);
      } else {
        // The same as accept, but the test can watch what becomes of each queued push.
        queued.push(feed.push(pcm(1024, 1024 * i), 1024 * i));
      }
    }
    expect(feed.snapshot()).toMatchObject({ phase: "active", chunks: 8 });
    expect(plainThrownCode(() => feed.accept(pcm(1024, 8192), 8192))).toBe(
      "meeting_animation_pcm_overflow",
    );
    for (const push of queued) {
      expect(await code(push)).toBe("meeting_animation_pcm_overflow");
    }
    expect(errors).toEqual(["meeting_animation_pcm_overflow"]);
    // The batches of the push in flight and of the port's finish are counted, no longer delivered.
    port.answer(0);
    await flush();
    expect(poses).toEqual([]);
    expect(feed.snapshot()).toMatchObject({ phase: "failed", error: "meeting_animation_pcm_overflow", windows: 2 });
    expect(port.pushes).toHaveLength(1);
  });

  // A failure of the port's push fails the feed with the mapped code.
  it.each([
    ["animation_pcm_too_long", "meeting_animation_pcm_too_long"],
    ["animation_pcm_not_installed", "meeting_animation_pcm_not_installed"],
    ["animation_pcm_cancelled", "meeting_animation_pcm_cancelled"],
    ["animation_pcm_invalid_pose", "meeting_animation_pcm_failed"],
    ["meeting_animation_pcm_gap", "meeting_animation_pcm_gap"],
    ["the worker pipe closed", "meeting_animation_pcm_failed"],
  ])("map the port's %s to %s", async (failure, expected) => {
    const { port, feed, errors } = await started();
    const first = feed.push(pcm(1024), 0);
    const second = feed.push(pcm(1024, 1024), 1024);
    port.pushes[0]!.reject(new Error(failure));
    expect(await code(first)).toBe(expected);
    expect(await code(second)).toBe(expected);
    await flush();
    expect(errors).toEqual([expected]);
    expect(feed.snapshot()).toMatchObject({ phase: "failed", error: expected });
    expect(port.pushes).toHaveLength(1);
  });
});

describe("drain, tail and finish", () => {
  it("drain waits for the pushes, then asks the port once", async () => {
    const { port, feed, poses } = await started();
    feed.accept(pcm(1024), 0);
    const drain = feed.drain();
    expect(feed.drain()).toBe(drain);
    expect(await code(feed.push(pcm(1), 1024))).toBe("meeting_animation_pcm_not_started");
    await flush();
    expect(port.calls).toEqual(["start", "pushPose"]);
    port.answer(0);
    await drain;
    expect(port.calls).toEqual(["start", "pushPose", "drainPose"]);
    expect(poses).toHaveLength(2);
    expect(feed.snapshot().phase).toBe("finishing");
  });

  it("after a drain, the tail reuses it and releases the port: finish sends no finishPose", async () => {
    const { port, feed, poses } = await started();
    feed.accept(pcm(1024), 0);
    await flush();
    port.answer(0);
    await feed.drain();
    const tail = await feed.sourceTail(source, target);
    expect(tail).toEqual(knownBody(60));
    await feed.finish();
    expect(port.calls).toEqual(["start", "pushPose", "drainPose", "sourceTail"]);
    expect(poses).toHaveLength(2);
    expect(feed.snapshot()).toMatchObject({ phase: "closed", windows: 2, frames: 24 });
    expect(await code(feed.sourceTail(source, target))).toBe("meeting_animation_pcm_busy");
  });

  it("a tail runs the drain itself, and a second tail is busy", async () => {
    const { port, feed } = await started();
    const tail = feed.sourceTail(source, target);
    expect(await code(feed.sourceTail(source, target))).toBe("meeting_animation_pcm_busy");
    await tail;
    expect(port.calls).toEqual(["start", "drainPose", "sourceTail"]);
  });

  it("a tail with frames of the wrong shape is refused and may be asked again", async () => {
    const { port, feed, errors } = await started();
    expect(await code(feed.sourceTail(knownBody(4), target))).toBe("animation_pcm_invalid_tail");
    expect(await code(feed.sourceTail(source, knownBody(13).subarray(1)))).toBe(
      "animation_pcm_invalid_tail",
    );
    expect(feed.snapshot().phase).toBe("active");
    await feed.sourceTail(source, target);
    expect(port.calls).toEqual(["start", "drainPose", "sourceTail"]);
    expect(errors).toEqual([]);
  });

  it("finish delivers the port's last batch and closes", async () => {
    const { port, feed, poses } = await started();
    await feed.finish();
    expect(port.calls).toEqual(["start", "finishPose"]);
    expect(poses).toHaveLength(1);
    expect(feed.snapshot()).toMatchObject({ phase: "closed", windows: 1 });
    await feed.finish();
    expect(port.calls).toEqual(["start", "finishPose"]);
    expect(await code(feed.drain())).toBe("meeting_animation_pcm_not_started");
  });

  // A cancelled answer counts as a release only when the feed itself cancelled.
  it.each(["animation_pcm_failed", "animation_pcm_cancelled"])(
    "a finish the port refuses with %s leaves the feed failed and busy for good",
    async (refusal) => {
      const { port, feed, errors } = await started();
      port.finishAnswer = async () => {
        throw new Error(refusal);
      };
      expect(await code(feed.finish())).toBe("meeting_animation_pcm_cleanup_failed");
      await flush();
      expect(feed.snapshot()).toMatchObject({
        phase: "failed",
        error: "meeting_animation_pcm_cleanup_failed",
      });
      expect(errors).toEqual(["meeting_animation_pcm_cleanup_failed"]);
      expect(await code(feed.finish())).toBe("meeting_animation_pcm_cleanup_failed");
      expect(await code(feed.start(24000, config))).toBe("meeting_animation_pcm_busy");
      expect(port.calls.filter((c) => c === "finishPose")).toHaveLength(1);
    },
  );

  it("a failed drain fails the feed with the mapped code", async () => {
    const { port, feed, errors } = await started();
    port.drainAnswer = async () => {
      throw new Error("animation_pcm_too_long");
    };
    expect(await code(feed.sourceTail(source, target))).toBe("meeting_animation_pcm_too_long");
    await flush();
    expect(errors).toEqual(["meeting_animation_pcm_too_long"]);
    expect(port.calls).toEqual(["start", "drainPose", "cancel", "finishPose"]);
    // Its port was finished cleanly: the feed can start again.
    await feed.start(24000, config);
  });
});

describe("cancel", () => {
  it("while a push is in flight: fences later batches, rejects the queue, cancels and finishes the port", async () => {
    const { port, feed, poses, errors } = await started();
    port.finishAnswer = async () => {
      throw new Error("animation_pcm_cancelled");
    };
    feed.accept(pcm(1024), 0);
    const queued = feed.push(pcm(1024, 1024), 1024);
    await flush();
    const cancel = feed.cancel();
    expect(await code(queued)).toBe("meeting_animation_pcm_cancelled");
    await flush();
    expect(port.calls).toEqual(["start", "pushPose", "cancel"]);
    port.answer(0);
    await cancel;
    expect(poses).toEqual([]);
    expect(port.calls).toEqual(["start", "pushPose", "cancel", "finishPose"]);
    expect(feed.snapshot()).toMatchObject({ phase: "closed", windows: 1, error: null });
    expect(errors).toEqual([]);
    await feed.start(24000, config);
  });

  it("whose finish fails ends failed with cleanup_failed, reported once, and busy for good", async () => {
    const { port, feed, errors } = await started();
    port.cancelAnswer = async () => {
      throw new Error("animation_pcm_not_started");
    };
    port.finishAnswer = async () => {
      throw new Error("animation_pcm_failed");
    };
    expect(await code(feed.cancel())).toBe("meeting_animation_pcm_cleanup_failed");
    expect(await code(feed.cancel())).toBe("meeting_animation_pcm_cleanup_failed");
    expect(feed.snapshot()).toMatchObject({
      phase: "failed",
      error: "meeting_animation_pcm_cleanup_failed",
    });
    expect(errors).toEqual(["meeting_animation_pcm_cleanup_failed"]);
    expect(await code(feed.start(24000, config))).toBe("meeting_animation_pcm_busy");
  });

  it("of an idle feed closes it; a later start waits for a cancellation in progress", async () => {
    const idle = setUp();
    await idle.feed.cancel();
    expect(idle.feed.snapshot().phase).toBe("closed");

    const { port, feed } = await started();
    const finishing = deferred<PoseBatch>();
    port.finishAnswer = () => finishing.promise;
    const badPush = () => feed.accept(new Uint8Array(5), 0);
    expect(plainThrownCode(badPush)).toBe("meeting_animation_pcm_invalid_frame");
    const restart = feed.start(24000, config);
    await flush();
    expect(port.calls).toEqual(["start", "cancel", "finishPose"]);
    finishing.resolve(batch(0));
    await restart;
    expect(port.calls).toEqual(["start", "cancel", "finishPose", "start"]);
    expect(feed.snapshot().phase).toBe("active");
  });

  it("during a drain: the drain answers cancelled and its batch is not delivered", async () => {
    const { port, feed, poses } = await started();
    const draining = deferred<PoseBatch>();
    port.drainAnswer = () => draining.promise;
    const drain = feed.drain();
    await flush();
    const cancel = feed.cancel();
    draining.resolve(batch(2));
    expect(await code(drain)).toBe("meeting_animation_pcm_cancelled");
    await cancel;
    expect(poses).toEqual([]);
    expect(feed.snapshot()).toMatchObject({ phase: "closed", windows: 3 });
  });
});

describe("over AnimationPcmClient and the native double", () => {
  it("streams, drains, takes the tail and leaves nothing to finish", async () => {
    const double = useNativeDouble();
    new AnimationPort(double);
    const client = new AnimationPcmClient(inProcessInvoke(double), () => true);
    const poses: PoseBatch[] = [];
    const feed = new PoseFeed(client, { onPose: (b) => poses.push(b), onError: () => undefined });
    await feed.start(24000, config, history, "realtime");
    for (let i = 0; i < 20; i += 1) {
      await feed.push(pcm(1024, 1024 * i), 1024 * i);
    }
    const tail = await feed.sourceTail(source, target);
    await feed.finish();
    expect(tail).toHaveLength(60 * 427);
    // 20480 samples at 24000 Hz: two whole windows from the pushes, the third from the drain.
    expect(poses.map((p) => p.windows).reduce((a, b) => a + b)).toBe(3);
    expect(double.calls.map((c) => c.command)).toEqual([
      "animation_pcm_start",
      ...Array<string>(20).fill("animation_pcm_push_pose"),
      "animation_pcm_drain_pose",
      "animation_pcm_source_tail",
    ]);
    expect(feed.snapshot()).toMatchObject({ phase: "closed", samples: 20480, chunks: 20 });
  });
});
