// The stage's frame loop: paced by the native frame clock inside the desktop shell (one `next`
// outstanding at a time), else by the window's animation frames. Either way one failure ends it,
// reported once, and the clock's owner is given back exactly once whatever ended the loop.
import { codeError } from "../../clients/errors";
import { FRAME_INVALID, type AvatarFrameClock, type FrameTick } from "./frame-clock";

export type ClockKind = "native-pull" | "window";

export interface FramePacer {
  readonly clockKind: ClockKind;
  start(): void;
  /** One animation frame of the window; ignored while a native clock paces the stage. */
  windowFrame(): void;
  /** Ends the loop; resolves once it has ended and the owner is closed. */
  close(): Promise<void>;
}

export interface FramePacerOptions {
  readonly clock: AvatarFrameClock | null;
  /** One paced frame: its step in seconds and, on the native clock, the tick. */
  readonly onFrame: (step: number, tick: FrameTick | null) => void;
  readonly onFailure: (failure: unknown) => void;
  /** Milliseconds, for the window clock. */
  readonly timeSource?: (() => number) | undefined;
  /** How long the `next` call took (ms) and how long the native side waited (µs). */
  readonly onPull?: (pullMs: number, waitUs: number) => void;
}

export function createFramePacer(options: FramePacerOptions): FramePacer {
  const { clock, onFrame, onFailure } = options;
  const now = options.timeSource ?? (() => performance.now());
  let closed = false;
  let started = false;
  let ownerId: string | null = null;
  let ownerClosing: Promise<void> | null = null;
  let loopEnded: Promise<void> = Promise.resolve();
  let previousTime: number | null = null;

  const closeOwner = (): Promise<void> => {
    if (ownerClosing === null && ownerId !== null && clock !== null) {
      const id = ownerId;
      // A refused close leaves nothing for the page to do: the native side drops the owner anyway.
      ownerClosing = clock.close(id).catch(() => undefined);
    }
    return ownerClosing ?? Promise.resolve();
  };

  const fail = (failure: unknown) => {
    if (closed) {
      return;
    }
    closed = true;
    void closeOwner();
    onFailure(failure);
  };

  const pull = async (nativeClock: AvatarFrameClock) => {
    try {
      const id = await nativeClock.open();
      ownerId = id;
      if (closed) {
        return;
      }
      let sequence = 0;
      let previousElapsed: number | null = null;
      while (!closed) {
        const asked = now();
        const tick = await nativeClock.next(id, sequence);
        if (closed) {
          return;
        }
        options.onPull?.(now() - asked, tick.waitUs);
        if (tick.ownerId !== id || tick.sequence !== sequence + 1) {
          throw codeError(FRAME_INVALID);
        }
        if (previousElapsed !== null && tick.elapsedUs < previousElapsed) {
          throw codeError(FRAME_INVALID);
        }
        const step = previousElapsed === null ? 0 : (tick.elapsedUs - previousElapsed) / 1_000_000;
        previousElapsed = tick.elapsedUs;
        sequence = tick.sequence;
        onFrame(step, tick);
      }
    } catch (failure) {
      fail(failure);
    } finally {
      await closeOwner();
    }
  };

  return {
    clockKind: clock !== null ? "native-pull" : "window",
    start() {
      if (started || closed) {
        return;
      }
      started = true;
      if (clock !== null) {
        loopEnded = pull(clock);
      }
    },
    windowFrame() {
      if (clock !== null || !started || closed) {
        return;
      }
      const time = now();
      if (!Number.isFinite(time) || (previousTime !== null && time < previousTime)) {
        fail(codeError(FRAME_INVALID));
        return;
      }
      const step = previousTime === null ? 0 : (time - previousTime) / 1000;
      previousTime = time;
      try {
        onFrame(step, null);
      } catch (failure) {
        fail(failure);
      }
    },
    async close() {
      closed = true;
      await closeOwner();
      await loopEnded;
      await closeOwner();
    },
  };
}
