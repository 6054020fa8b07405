// The stage's wiring report: the few motion facts the main shell and the developer window's wiring
// check read, told only when one of them changes, and the toggle that plays or stops the current
// motion from outside the stage.
import { beginMotionEntry, beginMotionExit, currentTransition } from "../idle/motion-transition";
import type { MotionStageControl, StageMotionState } from "../stage-records";

export interface WiringReport {
  readonly playing: boolean;
  readonly source: string;
  readonly liveMotionActive: boolean;
  readonly problem: string | null;
  /** Plays or stops the current motion. */
  readonly toggle: () => void;
}

/**
 * A publisher of the report from each published motion state: `onWiring` hears a new report when
 * a motion is available and one of its fields changed, and undefined once, when the motion
 * stops being available.
 */
export function wiringReporter(
  toggle: () => void,
  onWiring: ((report: WiringReport | undefined) => void) | undefined,
): (state: StageMotionState) => void {
  let last: WiringReport | undefined;
  return (state) => {
    if (!state.available) {
      if (last !== undefined) {
        last = undefined;
        onWiring?.(undefined);
      }
      return;
    }
    const { playing, source, liveMotionActive, problem } = state;
    if (
      last !== undefined &&
      last.playing === playing &&
      last.source === source &&
      last.liveMotionActive === liveMotionActive &&
      last.problem === problem
    ) {
      return;
    }
    last = Object.freeze({ playing, source, liveMotionActive, problem, toggle });
    onWiring?.(last);
  };
}

/** What the toggle works through. */
export interface ToggleTarget {
  readonly control: MotionStageControl;
  halt(problem?: string | null): void;
  /** Stops a recorded-audio motion through its playback. */
  stopRecordedAudio(): void;
  /** Plays a recorded-audio motion as the panel's play does. */
  playRecordedAudio(): void;
}

/**
 * The toggle: a motion still loading is halted; one playing (or in its preroll) stops — recorded
 * audio through its playback, a recorded replay into idle, any other at once; otherwise the loaded
 * motion (re)starts — a recorded replay through the entry transition, recorded audio through its
 * playback, any other by playing the store.
 */
export function toggleMotion(target: ToggleTarget): void {
  const { control } = target;
  const { stage } = control;
  if (stage.disposed) {
    return;
  }
  const { source, phase, loading } = stage.playback.snapshot();
  if (loading) {
    target.halt();
    return;
  }
  if (phase === "playing" || currentTransition(stage)?.phase === "preroll") {
    if (source === "recorded-audio-onnx") {
      target.stopRecordedAudio();
    } else if (source === "recorded-replay") {
      beginMotionExit(control);
    } else {
      target.halt();
      return;
    }
  } else if (source === "recorded-replay") {
    beginMotionEntry(control, null);
  } else if (source === "recorded-audio-onnx") {
    target.playRecordedAudio();
  } else {
    stage.playback.play();
  }
  control.publish();
}
