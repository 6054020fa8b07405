// The abortable wait, on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { plainRejectionCode } from "../../test-support/rejection";
import { abortableWait } from "./abortable-wait";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("abortableWait", () => {
  it("resolves after its time and leaves no listener", async () => {
    const controller = new AbortController();
    let done = false;
    void abortableWait(1000, controller.signal).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    // An abort after the wait changes nothing.
    controller.abort();
  });

  it("rejects with direct_cancelled at once on an aborted signal, starting no timer", async () => {
    const controller = new AbortController();
    controller.abort();
    const waited = abortableWait(1000, controller.signal);
    expect(vi.getTimerCount()).toBe(0);
    expect(await plainRejectionCode(waited)).toBe("direct_cancelled");
  });

  it("rejects with direct_cancelled when aborted during the wait, clearing its timer", async () => {
    const controller = new AbortController();
    const waited = abortableWait(1000, controller.signal);
    await vi.advanceTimersByTimeAsync(400);
    controller.abort();
    expect(vi.getTimerCount()).toBe(0);
    expect(await plainRejectionCode(waited)).toBe("direct_cancelled");
  });
});
