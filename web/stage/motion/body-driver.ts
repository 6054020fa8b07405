// What the stage asks of every driver that puts source-skeleton body frames onto a character: the
// reference character's replay driver and the humanoid wiring driver both offer it, so the
// per-frame step can hand a body over, seek a frame and give the rig back the same way for either.

export interface BodyDriver {
  /** Whole body frames in the current body. */
  readonly frameCount: number;
  /** Poses the rig with body frame `frameIndex` (from 0); answers the number of rig nodes written.
   *  A refused frame leaves the rig in the last pose written. */
  seek(frameIndex: number): number;
  /** Checks `body` and makes it the body later seeks read from. */
  replaceBody(body: Float32Array): void;
  /** Gives every node the driver writes its local transform from binding time back. */
  restoreBaseline(): void;
  /** Closes the driver; later calls are refused. Runs once. Whether it also gives the rig back is
   *  the driver's own rule. */
  dispose(): void;
}
