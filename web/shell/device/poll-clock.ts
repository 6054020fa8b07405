// The timer the device panels poll by: the page's own, or one a test drives.

export interface PollClock {
  /** Runs `run` every `ms` milliseconds until the returned stop is called. */
  every(ms: number, run: () => void): () => void;
}

export const PAGE_CLOCK: PollClock = {
  every(ms, run) {
    const handle = setInterval(run, ms);
    return () => clearInterval(handle);
  },
};

/** How often both panels poll. */
export const POLL_MS = 500;
