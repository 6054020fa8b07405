// The frame clock's answer checks, and the pacer over a scripted clock and time source: what ends
// the loop, that a failure is reported once and only while open, and that the owner is given back
// exactly once.
import { describe, expect, it, vi } from "vitest";
import { deferred } from "../../test-support/deferred";
import { checkFrameOwner, checkFrameTick, FRAME_INVALID, type AvatarFrameClock, type FrameTick } from "./frame-clock";
import { createFramePacer } from "./frame-pacer";
import { PATIENTLY } from "../../test-support/patience";

const OWNER = "0f6e2a4c-3b1d-4e8a-9c7b-2d5f6a8b9c0e";
const tick = (sequence: number, elapsedUs: number, extra: Record<string, unknown> = {}) => ({
  elapsedUs,
  ownerId: OWNER,
  sequence,
  waitUs: 100,
  ...extra,
});

describe("clock answers", () => {
  it("takes a lower-case hyphenated owner id only", () => {
    expect(checkFrameOwner(OWNER)).toBe(OWNER);
    for (const bad of [OWNER.toUpperCase(), OWNER.replaceAll("-", ""), 7, null]) {
      expect(() => checkFrameOwner(bad), String(bad)).toThrow(FRAME_INVALID);
    }
  });

  // Each row: the answer to a `next` after sequence 3, and whether it is taken.
  const rows: [string, unknown, boolean][] = [
    ["the next tick", tick(4, 0), true],
    ["a skipped sequence", tick(5, 0), false],
    ["a repeated sequence", tick(3, 0), false],
    ["an extra key", tick(4, 0, { late: true }), false],
    ["a missing key", { elapsedUs: 0, ownerId: OWNER, sequence: 4 }, false],
    ["another owner", tick(4, 0, { ownerId: "1f6e2a4c-3b1d-4e8a-9c7b-2d5f6a8b9c0e" }), false],
    ["a negative elapsed time", tick(4, -1), false],
    ["a fractional wait", tick(4, 0, { waitUs: 0.5 }), false],
    ["an unsafe elapsed time", tick(4, 2 ** 53), false],
    ["a string sequence", tick(4, 0, { sequence: "4" }), false],
    ["an array", [4], false],
    ["null", null, false],
  ];
  it.each(rows)("%s", (_name, answer, taken) => {
    const check = () => checkFrameTick(answer, OWNER, 3);
    if (taken) {
      expect(check()).toEqual(answer);
    } else {
      expect(check).toThrow(FRAME_INVALID);
    }
  });

  it("refuses a sequence beyond 32 bits", () => {
    expect(checkFrameTick(tick(4294967295, 0), OWNER, 4294967294).sequence).toBe(4294967295);
    expect(() => checkFrameTick(tick(4294967296, 0), OWNER, 4294967295)).toThrow(FRAME_INVALID);
  });
});

/** A clock answering `next` from `ticks` in order, then holding the next call until the owner is
 *  closed, which wakes it with a refusal as the native side does. */
function scriptedClock(ticks: Array<FrameTick | Error>) {
  const hold = deferred<FrameTick>();
  hold.promise.catch(() => undefined);
  const closes: string[] = [];
  const asked: number[] = [];
  const clock: AvatarFrameClock = {
    open: vi.fn(async () => OWNER),
    next: vi.fn(async (_owner: string, after: number) => {
      asked.push(after);
      const answer = ticks.shift();
      if (answer === undefined) {
        return hold.promise;
      }
      if (answer instanceof Error) {
        throw answer;
      }
      return answer;
    }),
    close: vi.fn(async (owner: string) => {
      closes.push(owner);
      hold.reject(new Error("avatar_frame_stale"));
    }),
  };
  return { clock, closes, asked };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the native pull loop", () => {
  // Each row: the ticks the clock answers, the frame steps seen before the failure, and whether the
  // frame callback throws on the second frame.
  const failures: [string, FrameTick[], number[], boolean][] = [
    ["a skipped sequence", [tick(1, 0), tick(3, 33_333)], [0], false],
    ["time going backwards", [tick(1, 66_666), tick(2, 33_333)], [0], false],
    ["a throwing frame callback", [tick(1, 0), tick(2, 33_333)], [0, 0.033333], true],
  ];
  it.each(failures)("ends on %s: one failure, the owner closed once", async (_name, ticks, steps, throws) => {
    const { clock, closes } = scriptedClock(ticks);
    const seen: number[] = [];
    const onFailure = vi.fn();
    const pacer = createFramePacer({
      clock,
      onFrame: (step) => {
        seen.push(step);
        if (throws && seen.length === 2) {
          throw new Error("frame step broke");
        }
      },
      onFailure,
    });
    expect(pacer.clockKind).toBe("native-pull");
    pacer.start();
    await vi.waitFor(() => expect(onFailure).toHaveBeenCalledTimes(1), PATIENTLY);
    await pacer.close();
    expect(seen).toEqual(steps);
    expect(closes).toEqual([OWNER]);
    expect(onFailure).toHaveBeenCalledTimes(1);
  });

  it("steps by the elapsed difference, asking after the last sequence each time", async () => {
    const { clock, asked } = scriptedClock([tick(1, 10_000), tick(2, 43_333), tick(3, 76_666)]);
    const seen: number[] = [];
    const pulls: number[] = [];
    const pacer = createFramePacer({
      clock,
      onFrame: (step) => seen.push(step),
      onFailure: () => {},
      onPull: (_ms, waitUs) => pulls.push(waitUs),
    });
    pacer.start();
    await vi.waitFor(() => expect(seen).toHaveLength(3), PATIENTLY);
    expect(seen[0]).toBe(0);
    expect(seen[1]).toBeCloseTo(0.033333, 9);
    expect(seen[2]).toBeCloseTo(0.033333, 9);
    expect(pulls).toEqual([100, 100, 100]);
    await settle();
    expect(asked).toEqual([0, 1, 2, 3]);
    await pacer.close();
  });

  it("ends quietly on close while a next is pending, and ignores what comes after", async () => {
    const { clock, closes } = scriptedClock([tick(1, 0)]);
    const onFrame = vi.fn();
    const onFailure = vi.fn();
    const pacer = createFramePacer({ clock, onFrame, onFailure });
    pacer.start();
    await vi.waitFor(() => expect(clock.next).toHaveBeenCalledTimes(2), PATIENTLY);
    await pacer.close();
    expect(onFrame).toHaveBeenCalledTimes(1);
    expect(onFailure).not.toHaveBeenCalled();
    expect(closes).toEqual([OWNER]);
    pacer.windowFrame();
    expect(onFrame).toHaveBeenCalledTimes(1);
  });

  it("closes an owner that arrives after close, and reports a failed open", async () => {
    const opened = deferred<string>();
    const { clock, closes } = scriptedClock([]);
    clock.open = () => opened.promise;
    const onFailure = vi.fn();
    const pacer = createFramePacer({ clock, onFrame: () => {}, onFailure });
    pacer.start();
    const closed = pacer.close();
    opened.resolve(OWNER);
    await closed;
    expect(closes).toEqual([OWNER]);
    expect(clock.next).not.toHaveBeenCalled();

    const refused = scriptedClock([]);
    refused.clock.open = async () => {
      throw new Error("avatar_frame_owner_active");
    };
    const failing = createFramePacer({ clock: refused.clock, onFrame: () => {}, onFailure });
    failing.start();
    await vi.waitFor(() => expect(onFailure).toHaveBeenCalledTimes(1), PATIENTLY);
    await failing.close();
    expect(refused.closes).toEqual([]);
  });
});

describe("the window clock", () => {
  it("steps by the time source, ignores frames before start, and fails on time going back", () => {
    const times = [1000, 1020, 1010];
    const steps: number[] = [];
    const onFailure = vi.fn();
    const pacer = createFramePacer({
      clock: null,
      onFrame: (step) => steps.push(step),
      onFailure,
      timeSource: () => times.shift()!,
    });
    expect(pacer.clockKind).toBe("window");
    pacer.windowFrame();
    expect(steps).toEqual([]);
    pacer.start();
    pacer.windowFrame();
    pacer.windowFrame();
    pacer.windowFrame();
    expect(steps).toEqual([0, 0.02]);
    expect(onFailure).toHaveBeenCalledTimes(1);
    pacer.windowFrame();
    expect(steps).toHaveLength(2);
  });

  it.each([
    ["a time that is not finite", [0, Number.NaN], false],
    ["a throwing frame callback", [0, 16], true],
  ])("fails once on %s", (_name, times, throws) => {
    const onFailure = vi.fn();
    const pacer = createFramePacer({
      clock: null,
      onFrame: () => {
        if (throws) {
          throw new Error("frame step broke");
        }
      },
      onFailure,
      timeSource: () => times.shift() ?? 0,
    });
    pacer.start();
    pacer.windowFrame();
    pacer.windowFrame();
    pacer.windowFrame();
    expect(onFailure).toHaveBeenCalledTimes(1);
  });

  it("ignores window frames while a native clock paces", async () => {
    const { clock } = scriptedClock([]);
    const onFrame = vi.fn();
    const pacer = createFramePacer({ clock, onFrame, onFailure: () => {}, timeSource: () => 5 });
    pacer.start();
    pacer.windowFrame();
    expect(onFrame).not.toHaveBeenCalled();
    await pacer.close();
  });
});
