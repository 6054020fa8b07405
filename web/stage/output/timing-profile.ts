// The output pipeline's timing profile: how long each step of the frame path takes, as a count, a
// sum, a maximum and a histogram per step, and why frames were dropped. It travels in the producer
// report, whose reader expects the timings and drops by position in the orders below.

/** The timed steps, in the report's order. */
export const TIMING_NAMES = [
  "nativePull",
  "roleUpdate",
  "mainRender",
  "readAll",
  "offscreenRender",
  "gpuRead",
  "flip",
  "encodeAll",
  "canvasUpload",
  "jpegBlob",
  "blobRead",
  "deliveryAttempt",
  "creditWait",
  "preparedWait",
  "captureToWrite",
  "nativePaceWait",
] as const;
export type TimingName = (typeof TIMING_NAMES)[number];

/** The drop reasons, in the report's order. */
export const DROP_NAMES = [
  "rateGate",
  "captureBusy",
  "preparedBusy",
  "creditRefusal",
  "creditLimit",
  "staleRead",
  "staleEncode",
  "staleDelivery",
] as const;
export type DropName = (typeof DROP_NAMES)[number];

/** Upper limits of bins 0 to 6 in microseconds; bin 7 holds everything longer. */
export const BIN_LIMITS_US = [1000, 4000, 8000, 16000, 33000, 66000, 150000] as const;

export interface TimingRecord {
  readonly count: number;
  readonly sumUs: number;
  readonly maxUs: number;
  readonly bins: readonly number[];
}

/** The profile as the producer report carries it. */
export interface WebPerformance {
  readonly timings: readonly TimingRecord[];
  readonly drops: readonly number[];
}

export interface TimingProfile {
  /** Adds one timing in milliseconds; a value that is not finite or is negative is ignored. */
  add(name: TimingName, ms: number): void;
  drop(reason: DropName): void;
  /** A fresh copy of the profile. */
  snapshot(): WebPerformance;
}

interface Timing {
  count: number;
  sumUs: number;
  maxUs: number;
  readonly bins: number[];
}

export function createTimingProfile(): TimingProfile {
  const timings = new Map<TimingName, Timing>(
    TIMING_NAMES.map((name) => [name, { count: 0, sumUs: 0, maxUs: 0, bins: new Array<number>(8).fill(0) }]),
  );
  const drops = new Map<DropName, number>(DROP_NAMES.map((name) => [name, 0]));

  return {
    add(name, ms) {
      const timing = timings.get(name);
      if (timing === undefined || !Number.isFinite(ms) || ms < 0) {
        return;
      }
      const us = Math.round(ms * 1000);
      timing.count += 1;
      timing.sumUs += us;
      timing.maxUs = Math.max(timing.maxUs, us);
      const bin = BIN_LIMITS_US.findIndex((limit) => us <= limit);
      timing.bins[bin === -1 ? BIN_LIMITS_US.length : bin]! += 1;
    },

    drop(reason) {
      const count = drops.get(reason);
      if (count !== undefined) {
        drops.set(reason, count + 1);
      }
    },

    snapshot() {
      return Object.freeze({
        timings: Object.freeze(
          TIMING_NAMES.map((name) => {
            const { count, sumUs, maxUs, bins } = timings.get(name)!;
            return Object.freeze({ count, sumUs, maxUs, bins: Object.freeze([...bins]) });
          }),
        ),
        drops: Object.freeze(DROP_NAMES.map((name) => drops.get(name)!)),
      });
    },
  };
}
