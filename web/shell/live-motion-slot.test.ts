// The shell's forwarding stage: what it answers while the stage has given no handle (or withdrew
// it), and that it reaches the handle given last.
import { describe, expect, it } from "vitest";
import type { PoseBatch } from "../clients/animation/formats";
import type { LiveMotionStage, SourceTailRequest } from "../stage/stage-records";
import { createLiveMotionSlot } from "./live-motion-slot";

const BATCH = { windows: 1, frames: 0, body: new Float32Array(0), face: new Float32Array(0) } as unknown as PoseBatch;
const TAIL = { source: new Float32Array(5), target: new Float32Array(13), commit: () => true } as SourceTailRequest;
const HISTORY = { source: [1], face: [0] };

/** A handle that answers yes to everything and records each call with its arguments. */
function recordingHandle(calls: unknown[][]): LiveMotionStage {
  return {
    begin: async () => (calls.push(["begin"]), true),
    pose: (batch) => (calls.push(["pose", batch]), true),
    audioFrame: (offset, rate) => (calls.push(["audioFrame", offset, rate]), true),
    prepareTail: () => (calls.push(["prepareTail"]), TAIL),
    initialHistory: () => (calls.push(["initialHistory"]), HISTORY),
    observeMotion: (kind) => (calls.push(["observeMotion", kind]), null),
    stop: () => void calls.push(["stop"]),
  };
}

/** Every member called once, with what each answered. */
async function callAll(stage: LiveMotionStage): Promise<unknown[]> {
  return [
    await stage.begin(),
    stage.pose(BATCH),
    stage.audioFrame(1024, 24000),
    stage.prepareTail?.(),
    stage.initialHistory?.(),
    stage.observeMotion("answer"),
    stage.stop(),
  ];
}

const WITHOUT_HANDLE = [false, false, false, null, null, null, undefined];

describe("the live motion slot", () => {
  it("refuses without a handle, forwards to the handle given, and refuses again once withdrawn", async () => {
    const slot = createLiveMotionSlot();
    const { stage } = slot;
    expect(await callAll(stage)).toEqual(WITHOUT_HANDLE);

    const calls: unknown[][] = [];
    slot.set(recordingHandle(calls));
    expect(await callAll(stage)).toEqual([true, true, true, TAIL, HISTORY, null, undefined]);
    expect(calls).toEqual([
      ["begin"],
      ["pose", BATCH],
      ["audioFrame", 1024, 24000],
      ["prepareTail"],
      ["initialHistory"],
      ["observeMotion", "answer"],
      ["stop"],
    ]);

    slot.set(undefined);
    expect(slot.stage).toBe(stage);
    expect(await callAll(stage)).toEqual(WITHOUT_HANDLE);
    expect(calls).toHaveLength(7);
  });

  it("reaches the newest handle, and answers null where a handle offers no tail or history", async () => {
    const slot = createLiveMotionSlot();
    const older: unknown[][] = [];
    const newer: unknown[][] = [];
    slot.set(recordingHandle(older));
    const { prepareTail: _tail, initialHistory: _history, ...bare } = recordingHandle(newer);
    slot.set(bare);
    expect(await callAll(slot.stage)).toEqual([true, true, true, null, null, null, undefined]);
    expect(older).toEqual([]);
    expect(newer.map(([name]) => name)).toEqual(["begin", "pose", "audioFrame", "observeMotion", "stop"]);
  });
});
