// Fakes of the controlled PCM bridge's surroundings: a speech-animation port whose pushes wait for
// the test, its answers, and an interval timer the test ticks.
import { BODY_VALUES, type AnimationResult } from "../clients/animation/formats";
import type { ToneTimer } from "../stage/motion/pcm-tone";
import type { PcmBridgePort } from "../stage/motion/playback-pcm-bridge";
import { deferred, type Deferred } from "./deferred";

/** An animation result of `windows` windows whose body values are all `mark`. */
export function pcmResult(windows: number, mark = 1): AnimationResult {
  const frames = windows * 12;
  return { windows, frames, sourceKind: "playback-pcm", body: new Float32Array(frames * BODY_VALUES).fill(mark) };
}

/** A port whose pushes wait for the test; start and finish answer what the test set. */
export class FakePcmPort implements PcmBridgePort {
  readonly calls: string[] = [];
  readonly startArgs: unknown[][] = [];
  readonly pushes: Deferred<AnimationResult>[] = [];
  startAnswer: () => Promise<void> = () => Promise.resolve();
  finishAnswer: () => Promise<AnimationResult> = () => Promise.resolve(pcmResult(0));

  start(...args: unknown[]): Promise<void> {
    this.calls.push("start");
    this.startArgs.push(args);
    return this.startAnswer();
  }

  push(): Promise<AnimationResult> {
    this.calls.push("push");
    const answer = deferred<AnimationResult>();
    this.pushes.push(answer);
    return answer.promise;
  }

  finish(): Promise<AnimationResult> {
    this.calls.push("finish");
    return this.finishAnswer();
  }

  count(call: string): number {
    return this.calls.filter((name) => name === call).length;
  }
}

/** An interval timer that runs when the test ticks it. */
export class ManualTimer implements ToneTimer {
  private run: (() => void) | null = null;
  intervals: number[] = [];
  cleared = 0;

  setInterval(run: () => void, ms: number): unknown {
    this.run = run;
    this.intervals.push(ms);
    return 1;
  }

  clearInterval(): void {
    this.run = null;
    this.cleared += 1;
  }

  tick(times = 1): void {
    for (let i = 0; i < times; i += 1) this.run?.();
  }

  get running(): boolean {
    return this.run !== null;
  }
}
