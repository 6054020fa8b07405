// The device output producer: turns the stage's rendered frames into a paced stream of JPEG
// images for the local preview or the companion device.
//
// The pipeline has one capture (read the pixels, encode them) and one delivery in flight at a
// time, with at most one prepared frame waiting between them, so a slow receiver never queues more
// than one picture. Frames are paced to the chosen rate by the native frame clock's timestamps, or
// by deadlines on the page clock before the first native frame; a frame older than 150 ms at any
// step is dropped rather than delivered late; a picture over the byte limit lowers the JPEG
// quality for the rest of the run. Every asynchronous step carries the run token it started under
// and drops its result once the producer was stopped or restarted.
import {
  MAX_ENCODED_BYTES,
  OUTPUT_FORMAT_INVALID,
  previewFormat,
  validateOutputFormat,
  type OutputFormat,
} from "../../clients/device/output-format";
import type { MotionSource } from "../motion/motion-sources";
import { checkDeviceJpeg } from "./device-jpeg";
import { createTimingProfile, type DropName, type TimingProfile, type WebPerformance } from "./timing-profile";

export const OUTPUT_UNAVAILABLE = "avatar_output_unavailable";
export const OUTPUT_CLOCK_INVALID = "avatar_output_clock";

/** The rates `start` offers with the default format. */
export const PRODUCER_FRAME_RATES = [20, 25, 30] as const;

/** A frame older than this since its capture is not worth showing. */
export const STALE_MS = 150;
/** Sink attempts per frame before it is given up as a busy drop. */
export const DELIVERY_ATTEMPTS = 32;
const CREDIT_WAIT_MS = 5;
const LAST_SEQUENCE = 4_294_967_295;
/** Quality in hundredths, so that steps of 0.1 stay exact. */
const START_QUALITY = 80;
const QUALITY_STEP = 10;
const LOWEST_QUALITY = 35;

export type ProducerPhase = "stopped" | "running" | "failed" | "closed";
export type ProducerStage = "idle" | "read" | "encode";
export type DeliveryStage = "idle" | "write" | "credit";
export type ClockKind = "native-pull" | "window";
export type OwnerEntryKind = "raf" | "native" | "update" | "output";

export interface ProducerSnapshot {
  readonly phase: ProducerPhase;
  readonly fps: number;
  readonly width: number;
  readonly height: number;
  readonly captured: number;
  readonly delivered: number;
  readonly busyDrops: number;
  readonly staleDrops: number;
  readonly oversizedDrops: number;
  readonly lastBytes: number;
  readonly readMs: number;
  readonly encodeMs: number;
  readonly deliveryMs: number;
  readonly quality: number;
}

/** What the stage showed in a frame: a running motion transition, a motion that is not stopped
 *  (by its source), the idle player, or the rest pose. */
export type OutputSourceName = "display-transition" | MotionSource | "embedded-idle" | "rest-pose";

/** What a sink receives. */
export interface OutputFrame {
  /** 0, 1, 2, … within a run. */
  readonly sequence: number;
  /** Capture time since the run's start, in whole microseconds. */
  readonly ptsUs: number;
  /** The stage generation the producer belongs to. */
  readonly generation: number;
  readonly source: OutputSourceName;
  readonly sourceFrame: number;
  readonly jpeg: Uint8Array;
  readonly format: OutputFormat;
}

/** Answers false when the receiver refused the frame for lack of credit; anything else (a promise
 *  of it included) counts as written. */
export type OutputSink = (frame: OutputFrame) => unknown;

/** Where the pictures come from (the offscreen renderer, or a test's fake). */
export interface OutputFrameSource {
  /** Sets the source up for a format; a source without it serves the default format only. */
  configure?(format: OutputFormat): void;
  /** The pixels of the current view, top row first, 4 bytes each. */
  read(): Promise<Uint8Array>;
  encode(pixels: Uint8Array, quality: number): Promise<Uint8Array>;
  /** Drops what the source holds; it may be used again afterwards. */
  dispose(): void;
}

/** The frame clock answer that `observeOwner` takes for native frames. */
export interface NativeFrame {
  readonly sequence: number;
  readonly elapsedUs: number;
}

/** The producer's state for the producer report; ages in whole milliseconds, absent when the
 *  event never happened. */
export interface ProducerDiagnostic {
  readonly generation: number;
  readonly epoch: number;
  readonly ticks: number;
  readonly captured: number;
  readonly delivered: number;
  readonly producerStage: ProducerStage;
  readonly producerAgeMs: number;
  readonly deliveryStage: DeliveryStage;
  readonly deliveryAgeMs: number;
  readonly lastTickAgeMs?: number;
  readonly lastCaptureAgeMs?: number;
  readonly lastDeliveryAgeMs?: number;
  readonly pending: boolean;
  readonly releasePending: boolean;
  readonly rafEntries: number;
  readonly updateEntries: number;
  readonly outputEntries: number;
  readonly runtimeGeneration: number;
  readonly lastOwnerAgeMs?: number;
  readonly nativeEntries: number;
  readonly clockKind: ClockKind;
  readonly nativeSequence: number;
  readonly nativeElapsedUs: number;
  readonly performance: WebPerformance;
}

export interface OutputPort {
  /** Starts at 20, 25 or 30 frames per second in the default 480 × 480 format. */
  start(fps: number, sink: OutputSink): void;
  startFormat(format: OutputFormat, sink: OutputSink): void;
  stop(): void;
  snapshot(): ProducerSnapshot;
  diagnostic(): ProducerDiagnostic;
}

export interface OutputProducer {
  readonly port: OutputPort;
  readonly profile: TimingProfile;
  /** Notes a frame-owner event of the stage: an animation frame, a native clock frame (with its
   *  answer, which also paces the producer), a frame step or a present. */
  observeOwner(kind: OwnerEntryKind, runtimeGeneration: number, nativeFrame?: NativeFrame): void;
  /** Whether the producer was closed and its frame source disposed. */
  released(): boolean;
  /** One rendered frame of the stage: `source` is what it shows, `sourceFrame` the store's frame. */
  tick(source: OutputSourceName, sourceFrame: number): void;
  close(): void;
}

const fail = (code: string): never => {
  throw new Error(code);
};

const pageClock = () => performance.now();
const timerCreditWait = () => new Promise<void>((done) => setTimeout(done, CREDIT_WAIT_MS));

/** A frame with what its delivery needs beside it. */
interface Prepared {
  readonly frame: OutputFrame;
  readonly run: number;
  readonly capturedAt: number;
  readonly preparedAt: number;
}

/**
 * A producer of pictures from `frameSource` for the stage of `generation`. `clock` reads
 * milliseconds and never goes back (the page's since its start unless given); `onReleased` runs
 * once the producer was closed and its frame source disposed; `creditWait` waits before a refused
 * frame is offered again (5 ms unless given).
 */
export function createOutputProducer(
  frameSource: OutputFrameSource,
  generation: number,
  clock: () => number = pageClock,
  onReleased: () => void = () => {},
  creditWait: () => Promise<void> = timerCreditWait,
  profile: TimingProfile = createTimingProfile(),
): OutputProducer {
  let phase: ProducerPhase = "stopped";
  let format: OutputFormat = previewFormat(25);
  let qualityHundredths = START_QUALITY;
  const counts = { captured: 0, delivered: 0, busyDrops: 0, staleDrops: 0, oversizedDrops: 0 };
  const last = { bytes: 0, readMs: 0, encodeMs: 0, deliveryMs: 0 };

  let run = 0;
  let sink: OutputSink | null = null;
  let runStart = 0;
  let lastClock = -Infinity;
  let windowDeadline = -Infinity;
  let lastSlot = -Infinity;
  let sequence = 0;

  let captureInFlight = false;
  let deliveryInFlight = false;
  let prepared: Prepared | null = null;
  let sourceDisposed = false;
  let releasedOnce = false;

  // Diagnostics.
  let ticks = 0;
  let producerStage: ProducerStage = "idle";
  let producerStageAt = 0;
  let deliveryStage: DeliveryStage = "idle";
  let deliveryStageAt = 0;
  let lastTickAt: number | undefined;
  let lastCaptureAt: number | undefined;
  let lastDeliveryAt: number | undefined;
  let lastOwnerAt: number | undefined;
  const entries = { raf: 0, native: 0, update: 0, output: 0 };
  let runtimeGeneration = 0;
  let nativeSequence = 0;
  let nativeElapsedUs: number | undefined;

  /** Reads the clock, which must give a finite time not before its last reading. */
  const now = (): number => {
    const time = clock();
    if (!Number.isFinite(time) || time < lastClock) {
      fail(OUTPUT_CLOCK_INVALID);
    }
    lastClock = time;
    return time;
  };

  const isRunning = () => phase === "running";

  const drop = (reason: DropName, kind: "busyDrops" | "staleDrops") => {
    counts[kind] += 1;
    profile.drop(reason);
  };

  const setProducerStage = (stage: ProducerStage, at: number) => {
    producerStage = stage;
    producerStageAt = at;
  };

  const setDeliveryStage = (stage: DeliveryStage, at: number) => {
    deliveryStage = stage;
    deliveryStageAt = at;
  };

  /** A time for bookkeeping that must not itself fail: the clock when it reads well, else the
   *  last good reading. */
  const settledTime = (): number => {
    try {
      return now();
    } catch {
      return lastClock;
    }
  };

  /** Once nothing runs and nothing is in flight, the frame source lets go of what it holds; a
   *  closed producer is then released. */
  const releaseWhenIdle = () => {
    if (isRunning() || captureInFlight || deliveryInFlight) {
      return;
    }
    if (!sourceDisposed) {
      sourceDisposed = true;
      try {
        frameSource.dispose();
      } catch {
        // Nothing more can be done about a source that cannot let go.
      }
    }
    if (phase === "closed" && !releasedOnce) {
      releasedOnce = true;
      onReleased();
    }
  };

  const halt = (next: ProducerPhase) => {
    run += 1;
    sink = null;
    prepared = null;
    phase = next;
    releaseWhenIdle();
  };

  const stop = () => {
    if (isRunning()) {
      halt("stopped");
    }
  };

  const failProducer = () => {
    if (phase !== "closed") {
      halt("failed");
    }
  };

  const begin = (next: OutputFormat, nextSink: unknown, custom: boolean) => {
    if (
      typeof nextSink !== "function" ||
      captureInFlight ||
      deliveryInFlight ||
      phase !== "stopped" ||
      (custom && frameSource.configure === undefined)
    ) {
      fail(OUTPUT_UNAVAILABLE);
    }
    const valid = validateOutputFormat(next);
    const startedAt = now();
    frameSource.configure?.(valid);
    sourceDisposed = false;
    run += 1;
    phase = "running";
    format = valid;
    qualityHundredths = START_QUALITY;
    sink = nextSink as OutputSink;
    runStart = startedAt;
    windowDeadline = -Infinity;
    lastSlot = -Infinity;
    sequence = 0;
  };

  /** Whether this frame time gets a picture at the run's rate. */
  const passesRateGate = (time: number): boolean => {
    if (nativeElapsedUs !== undefined) {
      const slot = Math.floor((nativeElapsedUs / 1_000_000) * format.fps + 0.5);
      if (slot <= lastSlot) {
        return false;
      }
      lastSlot = slot;
      return true;
    }
    if (time < windowDeadline) {
      return false;
    }
    windowDeadline = runStart + ((Math.floor(((time - runStart) * format.fps) / 1000) + 1) * 1000) / format.fps;
    return true;
  };

  const capture = async (token: number, capturedAt: number, frame: Omit<OutputFrame, "jpeg">) => {
    try {
      setProducerStage("read", capturedAt);
      const pixels = await frameSource.read();
      const readAt = now();
      profile.add("readAll", readAt - capturedAt);
      last.readMs = readAt - capturedAt;
      if (token !== run) {
        return;
      }
      if (readAt - capturedAt > STALE_MS) {
        drop("staleRead", "staleDrops");
        return;
      }

      setProducerStage("encode", readAt);
      const jpeg = await frameSource.encode(pixels, qualityHundredths / 100);
      const encodedAt = now();
      profile.add("encodeAll", encodedAt - readAt);
      last.encodeMs = encodedAt - readAt;
      if (token !== run) {
        return;
      }
      if (encodedAt - capturedAt > STALE_MS) {
        drop("staleEncode", "staleDrops");
        return;
      }
      if (jpeg.length > Math.min(format.maxEncodedBytes, MAX_ENCODED_BYTES)) {
        counts.oversizedDrops += 1;
        qualityHundredths = Math.max(LOWEST_QUALITY, qualityHundredths - QUALITY_STEP);
        return;
      }
      checkDeviceJpeg(jpeg, format.width, format.height, format.codec);

      const ready: Prepared = { frame: Object.freeze({ ...frame, jpeg }), run: token, capturedAt, preparedAt: encodedAt };
      if (deliveryInFlight) {
        prepared = ready;
      } else {
        void deliver(ready);
      }
    } catch {
      if (token === run) {
        failProducer();
      }
    } finally {
      setProducerStage("idle", settledTime());
      captureInFlight = false;
      releaseWhenIdle();
    }
  };

  const deliver = async ({ frame, run: token, capturedAt, preparedAt }: Prepared) => {
    deliveryInFlight = true;
    try {
      const began = now();
      profile.add("preparedWait", began - preparedAt);
      for (let attempt = 1; attempt <= DELIVERY_ATTEMPTS && token === run; attempt += 1) {
        const attemptAt = now();
        if (attemptAt - capturedAt > STALE_MS) {
          drop("staleDelivery", "staleDrops");
          return;
        }
        setDeliveryStage("write", attemptAt);
        const written = await sink!(frame);
        const answeredAt = now();
        profile.add("deliveryAttempt", answeredAt - attemptAt);
        if (token !== run) {
          return;
        }
        if (written !== false) {
          counts.delivered += 1;
          lastDeliveryAt = answeredAt;
          profile.add("captureToWrite", answeredAt - capturedAt);
          last.bytes = frame.jpeg.length;
          last.deliveryMs = answeredAt - began;
          return;
        }
        profile.drop("creditRefusal");
        if (attempt === DELIVERY_ATTEMPTS) {
          drop("creditLimit", "busyDrops");
          return;
        }
        setDeliveryStage("credit", answeredAt);
        await creditWait();
        profile.add("creditWait", now() - answeredAt);
      }
    } catch {
      if (token === run) {
        failProducer();
      }
    } finally {
      setDeliveryStage("idle", settledTime());
      deliveryInFlight = false;
      const next = prepared;
      prepared = null;
      if (next !== null && next.run === run && isRunning()) {
        void deliver(next);
      } else {
        releaseWhenIdle();
      }
    }
  };

  const tick = (source: OutputSourceName, sourceFrame: number) => {
    if (!isRunning()) {
      return;
    }
    let time: number;
    try {
      time = now();
    } catch {
      failProducer();
      return;
    }
    if (!Number.isSafeInteger(sourceFrame) || sourceFrame < 0) {
      failProducer();
      return;
    }
    ticks += 1;
    lastTickAt = time;
    if (!passesRateGate(time)) {
      profile.drop("rateGate");
      return;
    }
    const ptsUs = Math.floor((time - runStart) * 1000);
    if (sequence >= LAST_SEQUENCE || !Number.isSafeInteger(ptsUs)) {
      failProducer();
      return;
    }
    const frameSequence = sequence;
    sequence += 1;
    if (captureInFlight) {
      drop("captureBusy", "busyDrops");
      return;
    }
    if (prepared !== null) {
      drop("preparedBusy", "busyDrops");
      return;
    }
    captureInFlight = true;
    counts.captured += 1;
    lastCaptureAt = time;
    void capture(run, time, { sequence: frameSequence, ptsUs, generation, source, sourceFrame, format });
  };

  const ageOf = (at: number | undefined, time: number) =>
    at === undefined ? undefined : Math.max(0, Math.floor(time - at));

  const port: OutputPort = {
    start(fps, nextSink) {
      if (!(PRODUCER_FRAME_RATES as readonly unknown[]).includes(fps)) {
        fail(OUTPUT_FORMAT_INVALID);
      }
      begin(previewFormat(fps), nextSink, false);
    },

    startFormat(next, nextSink) {
      begin(next, nextSink, true);
    },

    stop,

    snapshot() {
      return Object.freeze({
        phase,
        fps: format.fps,
        width: format.width,
        height: format.height,
        ...counts,
        lastBytes: last.bytes,
        readMs: last.readMs,
        encodeMs: last.encodeMs,
        deliveryMs: last.deliveryMs,
        quality: qualityHundredths / 100,
      });
    },

    diagnostic() {
      const time = settledTime();
      const optional = (key: string, at: number | undefined) => {
        const age = ageOf(at, time);
        return age === undefined ? {} : { [key]: age };
      };
      return Object.freeze({
        generation,
        epoch: run,
        ticks,
        captured: counts.captured,
        delivered: counts.delivered,
        producerStage,
        producerAgeMs: producerStage === "idle" ? 0 : ageOf(producerStageAt, time)!,
        deliveryStage,
        deliveryAgeMs: deliveryStage === "idle" ? 0 : ageOf(deliveryStageAt, time)!,
        ...optional("lastTickAgeMs", lastTickAt),
        ...optional("lastCaptureAgeMs", lastCaptureAt),
        ...optional("lastDeliveryAgeMs", lastDeliveryAt),
        pending: prepared !== null,
        releasePending: !isRunning() && (captureInFlight || deliveryInFlight),
        rafEntries: entries.raf,
        updateEntries: entries.update,
        outputEntries: entries.output,
        runtimeGeneration,
        ...optional("lastOwnerAgeMs", lastOwnerAt),
        nativeEntries: entries.native,
        clockKind: nativeElapsedUs === undefined ? "window" : "native-pull",
        nativeSequence,
        nativeElapsedUs: nativeElapsedUs ?? 0,
        performance: profile.snapshot(),
      }) as ProducerDiagnostic;
    },
  };

  return {
    port,
    profile,

    observeOwner(kind, nextRuntimeGeneration, nativeFrame) {
      entries[kind] += 1;
      const at = settledTime();
      if (Number.isFinite(at)) {
        lastOwnerAt = at;
      }
      runtimeGeneration = nextRuntimeGeneration;
      if (kind === "native" && nativeFrame !== undefined) {
        nativeSequence = nativeFrame.sequence;
        nativeElapsedUs = nativeFrame.elapsedUs;
      }
    },

    released: () => releasedOnce,

    tick,

    close() {
      if (phase !== "closed") {
        halt("closed");
      }
    },
  };
}
