// How long a browser test waits for something the page or the double does on its own before it
// calls it hung: far above what a loaded two-core machine takes, so that only a fault runs it out
// (the native tests' shared patience is the same 20 s). Vitest's `expect.poll` gives up after one
// second unless told otherwise, which a loaded machine can spend on one round trip to the double.
export const PATIENCE_MS = 20_000;

/** The patience as the options of `expect.poll` and of Playwright's waits. */
export const PATIENTLY = { timeout: PATIENCE_MS } as const;
