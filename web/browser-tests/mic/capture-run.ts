// One microphone turn on the harness page with the page's own audio environment, as the browser
// tests of the microphone capture run it: what was sent, how it failed, and the diagnostics.
import type { Page } from "playwright-core";
import type { MicDiagnostics } from "../../clients/mic/mic-capture";

export interface TurnOutcome {
  readonly frames: ReadonlyArray<{ readonly sequence: number; readonly text: string }>;
  /** What start or stop rejected with, or null. */
  readonly error: string | null;
  /** The codes the failure callback received. */
  readonly failures: readonly string[];
  readonly diagnostics: MicDiagnostics;
  readonly silence: string;
}

/** Starts a capture, records for `recordMs` and stops it (no timing of it is asserted). */
export function captureTurn(page: Page, recordMs: number): Promise<TurnOutcome> {
  return page.evaluate(async (recordMs) => {
    const frames: Array<{ sequence: number; text: string }> = [];
    const failures: string[] = [];
    const capture = window.harness.mic.createCapture(
      (sequence, text) => {
        frames.push({ sequence, text });
        return Promise.resolve();
      },
      (code) => failures.push(code),
    );
    let error: string | null = null;
    try {
      await capture.start();
      await new Promise((resolve) => setTimeout(resolve, recordMs));
      await capture.stop();
    } catch (failure) {
      error = failure instanceof Error ? failure.message : String(failure);
      await capture.dispose().catch(() => undefined);
    }
    return { frames, error, failures, diagnostics: capture.diagnostics(), silence: window.harness.mic.silence };
  }, recordMs);
}
