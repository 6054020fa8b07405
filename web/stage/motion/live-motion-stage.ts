// The live motion handle: what the character stage offers a conversation so that the answer's pose
// batches become the character's motion, the answer's play position becomes that motion's clock,
// and the end of an answer settles the character into idle through a source tail.
import type { PoseBatch } from "../../clients/animation/formats";

/** A motion history in the source skeleton: 5 body frames of 427 values and 4 face frames of 52
 *  weights, the frames a new live motion continues from. */
export interface LiveMotionHistory {
  readonly source: Float32Array | readonly number[];
  readonly face: Float32Array | readonly number[];
}

/** The stage's way into idle at the end of a live motion: the worker extends `source` (the last 5
 *  body frames played) towards `target` (13 idle frames), and `commit` hands the 60 frames it
 *  answered back to the stage. */
export interface SourceTailRequest {
  readonly source: Float32Array;
  readonly target: Float32Array;
  /** True when the stage took the tail; false when the stage moved on meanwhile. */
  commit(tail: Float32Array): boolean;
}

export interface LiveMotionStage {
  /** Prepares the stage for a live speech motion; resolves true when it may be fed. */
  begin(): Promise<boolean>;
  /** One batch of pose frames; true when taken. */
  pose(batch: PoseBatch): boolean;
  /** The answer's play position, `sampleOffset` samples at `sampleRate`; true when taken. */
  audioFrame(sampleOffset: number, sampleRate: number): boolean;
  /** The exit to idle through a source tail, or null when none can be made now. A stage without
   *  it ends every live motion with `stop`. */
  prepareTail?(): SourceTailRequest | null;
  /** The history the next live motion starts from, or null when the stage has none. A stage
   *  without it leaves the history to its host. */
  initialHistory?(): LiveMotionHistory | null;
  /** Nothing is observed in this system: always null. */
  observeMotion(kind: string): null;
  /** Ends the live motion. */
  stop(): void;
}
