// The live motion's audio clock and the trimming of its played front, on a real store.
import { describe, expect, it } from "vitest";
import { BODY_VALUES, FACE_VALUES } from "../../clients/animation/formats";
import {
  idleLiveMotionFields,
  resetLiveMotionClock,
  takeLiveAudioFrame,
  trimLivePrefix,
  type LiveMotionFields,
} from "./live-motion-clock";
import { MotionPlayback } from "./motion-playback";
import type { MotionSource } from "./motion-sources";

/** A store holding `frames` frames of `source` (frame r filled with r) as the live motion. */
function liveMotion(frames: number, source: MotionSource = "live-meeting-onnx") {
  const store = new MotionPlayback();
  const fields = idleLiveMotionFields();
  fields.liveMotionToken = store.beginRequest();
  const body = new Float32Array(frames * BODY_VALUES);
  for (let r = 0; r < frames; r += 1) body.fill(r, r * BODY_VALUES, (r + 1) * BODY_VALUES);
  store.commit(fields.liveMotionToken, body, source, new Float32Array(frames * FACE_VALUES));
  store.play();
  return { store, fields };
}

describe("audio frames", () => {
  it("places the motion at the end of the playing block, from the first offset seen", () => {
    const fields = idleLiveMotionFields();
    expect(takeLiveAudioFrame(fields, 0, 24000)).toBe(true);
    expect(fields).toMatchObject({ liveMotionRate: 24000, liveMotionClockBase: 0, liveMotionAudioStarted: false });
    expect(fields.liveMotionAudioSeconds).toBeCloseTo(1024 / 24000, 12);

    expect(takeLiveAudioFrame(fields, 48000, 24000)).toBe(true);
    expect(fields).toMatchObject({ liveMotionClockBase: 0, liveMotionAudioStarted: true });
    expect(fields.liveMotionAudioSeconds).toBeCloseTo(2 + 1024 / 24000, 12);
  });

  it("counts from a late first offset and takes the discarded frames off", () => {
    const fields = idleLiveMotionFields();
    takeLiveAudioFrame(fields, 4096, 16000);
    expect(fields).toMatchObject({ liveMotionClockBase: 4096, liveMotionAudioStarted: true });
    fields.liveMotionFrameBase = 30;
    takeLiveAudioFrame(fields, 4096 + 32000, 16000);
    expect(fields.liveMotionAudioSeconds).toBeCloseTo(2 + 1024 / 16000 - 1, 12);
    // Never before the held body's first frame.
    takeLiveAudioFrame(fields, 4096, 16000);
    expect(fields.liveMotionAudioSeconds).toBe(0);
  });

  it.each([
    ["an offset of -1", -1, 24000],
    ["an offset of 1.5", 1.5, 24000],
    ["an offset beyond the safe integers", 2 ** 53, 24000],
    ["a rate of 0", 1024, 0],
    ["a fractional rate", 1024, 24000.5],
    ["a rate of 48000 after 24000", 1024, 48000],
  ])("refuses %s and changes nothing", (_, offset, rate) => {
    const fields = idleLiveMotionFields();
    expect(takeLiveAudioFrame(fields, 2048, 24000)).toBe(true);
    const before = { ...fields };
    expect(takeLiveAudioFrame(fields, offset, rate)).toBe(false);
    expect(fields).toEqual(before);
  });

  it("starts over after a reset, the rate free again", () => {
    const fields = idleLiveMotionFields();
    takeLiveAudioFrame(fields, 2048, 24000);
    fields.liveMotionFrameBase = 12;
    resetLiveMotionClock(fields);
    expect(fields).toEqual(idleLiveMotionFields());
    expect(takeLiveAudioFrame(fields, 0, 48000)).toBe(true);
  });
});

describe("trimming the played front", () => {
  it("syncs to the audio, keeps the last 24 played frames and moves the clock with the cut", () => {
    const { store, fields } = liveMotion(400);
    // 11.8 s: the block starting at 282176 ends at sample 283200 of 24000 Hz audio.
    takeLiveAudioFrame(fields, 0, 24000);
    takeLiveAudioFrame(fields, 282176, 24000);
    expect(fields.liveMotionAudioSeconds).toBeCloseTo(11.8, 12);
    expect(trimLivePrefix(fields, store)).toBe(330);
    expect(fields.liveMotionFrameBase).toBe(330);
    expect(fields.liveMotionAudioSeconds).toBeCloseTo(0.8, 12);
    expect(store.snapshot()).toMatchObject({ frameIndex: 24, frameCount: 70, phase: "playing" });
    expect(store.snapshot().elapsed).toBeCloseTo(0.8, 12);
    expect(store.body()![0]).toBe(330);
    // The same playback position now lands on the same frame of the shorter body.
    takeLiveAudioFrame(fields, 282176, 24000);
    expect(fields.liveMotionAudioSeconds).toBeCloseTo(0.8, 12);
  });

  it("leaves fewer than 300 candidates alone but still syncs", () => {
    const { store, fields } = liveMotion(400);
    fields.liveMotionAudioSeconds = 323 / 30 + 0.01;
    expect(trimLivePrefix(fields, store)).toBe(0);
    expect(store.snapshot()).toMatchObject({ frameIndex: 323, frameCount: 400 });
    expect(fields.liveMotionFrameBase).toBe(0);

    fields.liveMotionAudioSeconds = 324 / 30 + 0.01;
    expect(trimLivePrefix(fields, store)).toBe(300);
    expect(store.snapshot()).toMatchObject({ frameIndex: 24, frameCount: 100 });
  });

  it("does nothing for a stale live token or another source", () => {
    const stale = liveMotion(400);
    stale.fields.liveMotionAudioSeconds = 11.8;
    stale.store.cancel();
    expect(trimLivePrefix(stale.fields, stale.store)).toBe(0);
    expect(stale.store.snapshot().frameIndex).toBe(0);

    const audio = liveMotion(400, "recorded-audio-onnx");
    audio.fields.liveMotionAudioSeconds = 11.8;
    expect(trimLivePrefix(audio.fields, audio.store)).toBe(0);
    expect(audio.store.snapshot().frameIndex).toBe(0);

    const none: LiveMotionFields = { ...liveMotion(400).fields, liveMotionToken: null };
    expect(trimLivePrefix(none, new MotionPlayback())).toBe(0);
  });
});
