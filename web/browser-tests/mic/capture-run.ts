// One microphone turn on the harness page with the page's own audio environment, as the browser
// tests of the microphone capture run it: what was sent, how it failed, and the diagnostics.
import type { Page } from "playwright-core";
import type { MicDiagnostics } from "../../clients/mic/mic-capture";
import { PATIENCE_MS } from "../../test-support/patience";

export interface TurnOutcome {
  readonly frames: ReadonlyArray<{ readonly sequence: number; readonly text: string }>;
  /** What start or stop rejected with, or null. */
  readonly error: string | null;
  /** The codes the failure callback received. */
  readonly failures: readonly string[];
  readonly diagnostics: MicDiagnostics;
  readonly silence: string;
}

/** Starts a capture, records until it has sent `frames` frames (0: none are waited for) and stops
 *  it. A count of frames, not a time: a loaded machine may take a while to the first frame. The
 *  patience is the hang guard; a capture that fails, or sends too few by then, is stopped all
 *  the same. */
export function captureTurn(page: Page, frames: number): Promise<TurnOutcome> {
  return page.evaluate(async ([wanted, patienceMs]) => {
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
      const deadline = performance.now() + patienceMs;
      while (frames.length < wanted && failures.length === 0 && performance.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      await capture.stop();
    } catch (failure) {
      error = failure instanceof Error ? failure.message : String(failure);
      await capture.dispose().catch(() => undefined);
    }
    return { frames, error, failures, diagnostics: capture.diagnostics(), silence: window.harness.mic.silence };
  }, [frames, PATIENCE_MS] as const);
}
