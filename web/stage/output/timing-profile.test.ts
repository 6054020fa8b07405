// The timing profile's bins, rounding and ignored values, in the report's order.
import { describe, expect, it } from "vitest";
import { DROP_NAMES, TIMING_NAMES, createTimingProfile } from "./timing-profile";

describe("timing profile", () => {
  it("bins each timing by the first limit it does not exceed, in microseconds", () => {
    const profile = createTimingProfile();
    // ms → expected bin
    const cases: [number, number][] = [
      [0, 0], [1, 0], [1.0004, 0], [1.0006, 1], [4, 1], [8, 2], [16, 3], [33, 4], [33.001, 5], [66, 5],
      [150, 6], [150.001, 7], [5000, 7],
    ];
    for (const [ms] of cases) profile.add("gpuRead", ms);
    const gpuRead = profile.snapshot().timings[TIMING_NAMES.indexOf("gpuRead")]!;
    const bins = new Array<number>(8).fill(0);
    for (const [, bin] of cases) bins[bin]! += 1;
    expect(gpuRead.bins).toEqual(bins);
    expect(gpuRead.count).toBe(cases.length);
    expect(gpuRead.maxUs).toBe(5_000_000);
    expect(gpuRead.sumUs).toBe(cases.reduce((sum, [ms]) => sum + Math.round(ms * 1000), 0));
  });

  it("ignores a timing that is negative or not finite", () => {
    const profile = createTimingProfile();
    for (const ms of [-1, -0.001, NaN, Infinity, -Infinity]) profile.add("flip", ms);
    expect(profile.snapshot()).toEqual(createTimingProfile().snapshot());
  });

  it("keeps the 16 timings and 8 drop counters in the report's order", () => {
    const profile = createTimingProfile();
    profile.add("nativePaceWait", 2);
    profile.drop("staleDelivery");
    profile.drop("staleDelivery");
    profile.drop("rateGate");
    const { timings, drops } = profile.snapshot();
    expect(timings).toHaveLength(16);
    expect(timings[15]).toEqual({ count: 1, sumUs: 2000, maxUs: 2000, bins: [0, 1, 0, 0, 0, 0, 0, 0] });
    expect(timings.slice(0, 15).every((t) => t.count === 0)).toBe(true);
    expect(drops).toEqual([1, 0, 0, 0, 0, 0, 0, 2]);
    expect([TIMING_NAMES[0], DROP_NAMES[7]]).toEqual(["nativePull", "staleDelivery"]);
  });
});
