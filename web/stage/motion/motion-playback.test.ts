// The motion store as its callers drive it: scripts of operations with the snapshot they must
// leave, the growth of an appended motion, trimming of played frames, and every refusal leaving
// the store as it was.
import { describe, expect, it } from "vitest";
import { BODY_VALUES, FACE_VALUES } from "../../clients/animation/formats";
import { advanceMotionSource } from "./advance-motion-source";
import { MotionPlayback, PLAYBACK_TEXTS, type MotionSnapshot } from "./motion-playback";
import type { MotionSource } from "./motion-sources";

/** A body whose frame r holds the value `first + r` everywhere, so frames can be told apart. */
function body(frames: number, first = 0): Float32Array {
  const out = new Float32Array(frames * BODY_VALUES);
  for (let r = 0; r < frames; r += 1) {
    out.fill(first + r, r * BODY_VALUES, (r + 1) * BODY_VALUES);
  }
  return out;
}

/** The value each held frame carries (see `body`). */
const frameValues = (held: Float32Array | null): number[] =>
  held === null ? [] : Array.from({ length: held.length / BODY_VALUES }, (_, r) => held[r * BODY_VALUES]!);

const face = (frames: number, weight = 0.5) => new Float32Array(frames * FACE_VALUES).fill(weight);

/** A store holding `frames` frames of `source` under a current token. */
function holding(source: MotionSource, frames: number, withFace = false) {
  const store = new MotionPlayback();
  const token = store.beginRequest();
  expect(store.commit(token, body(frames), source, withFace ? face(frames) : undefined)).toBe(true);
  return { store, token };
}

interface Scenario {
  readonly name: string;
  readonly script: (store: MotionPlayback) => unknown[];
  /** What each operation of the script answered, in order. */
  readonly answers: unknown[];
  readonly snapshot: Partial<MotionSnapshot>;
}

const scenarios: Scenario[] = [
  {
    name: "a fixture run that finishes after a newer request is dropped",
    script: (s) => {
      const fixture = s.beginRequest();
      const replay = s.beginRequest();
      return [s.commit(fixture, body(60), "local-inference"), s.commit(replay, body(5), "recorded-replay", face(5))];
    },
    answers: [false, true],
    snapshot: { source: "recorded-replay", frameCount: 5, loaded: true, loading: false, epoch: 2, positionMode: "frame-local" },
  },
  {
    name: "a request leaves loading set until its commit",
    script: (s) => [s.beginRequest()],
    answers: [1],
    snapshot: { loading: true, loaded: false, source: "synthetic", positionMode: "binding-rest", phase: "stopped" },
  },
  {
    name: "appending to a recorded replay is refused with a current token",
    script: (s) => {
      const t = s.beginRequest();
      return [s.commit(t, body(5), "recorded-replay", face(5)), s.append(t, body(2), face(2))];
    },
    answers: [true, false],
    snapshot: { frameCount: 5 },
  },
  {
    name: "commit keeps the phase and restarts at frame 0",
    script: (s) => {
      const t = s.beginRequest();
      s.commit(t, body(60), "synthetic");
      s.play();
      s.advance(1);
      return [s.commit(t, body(10), "playback-pcm")];
    },
    answers: [true],
    snapshot: { phase: "playing", frameIndex: 0, elapsed: 0, frameCount: 10, source: "playback-pcm" },
  },
  {
    name: "advance 2.5 s on 60 frames loops to frame 15",
    script: (s) => {
      s.commit(s.beginRequest(), body(60), "synthetic");
      s.play();
      s.advance(2.5);
      return [];
    },
    answers: [],
    snapshot: { phase: "playing", frameIndex: 15, elapsed: 2.5 },
  },
  {
    name: "advance moves only a playing motion, by a finite positive step",
    script: (s) => {
      s.commit(s.beginRequest(), body(60), "synthetic");
      s.advance(1);
      s.play();
      for (const step of [0, -1, NaN, Infinity]) s.advance(step);
      return [];
    },
    answers: [],
    snapshot: { phase: "playing", frameIndex: 0, elapsed: 0 },
  },
  {
    name: "seek clamps and pauses",
    script: (s) => {
      s.commit(s.beginRequest(), body(60), "synthetic");
      s.play();
      s.seek(1e9);
      return [];
    },
    answers: [],
    snapshot: { phase: "paused", frameIndex: 59, elapsed: 59 / 30 },
  },
  {
    name: "seek truncates a fraction and takes a non-finite frame as 0",
    script: (s) => {
      s.commit(s.beginRequest(), body(60), "synthetic");
      s.seek(7.9);
      const afterFraction = s.snapshot().frameIndex;
      s.seek(NaN);
      return [afterFraction];
    },
    answers: [7],
    snapshot: { phase: "paused", frameIndex: 0, elapsed: 0 },
  },
  {
    name: "step back at frame 0 stays at 0, paused",
    script: (s) => {
      s.commit(s.beginRequest(), body(60), "synthetic");
      s.play();
      s.step(-1);
      return [];
    },
    answers: [],
    snapshot: { phase: "paused", frameIndex: 0, elapsed: 0 },
  },
  {
    name: "step forward truncates its delta and ignores a non-finite one",
    script: (s) => {
      s.commit(s.beginRequest(), body(60), "synthetic");
      s.step(2.7);
      s.step(NaN);
      return [];
    },
    answers: [],
    snapshot: { phase: "paused", frameIndex: 2, elapsed: 2 / 30 },
  },
  {
    name: "syncFrame clamps without touching the phase",
    script: (s) => {
      s.commit(s.beginRequest(), body(60), "synthetic");
      s.play();
      s.syncFrame(1e9);
      return [];
    },
    answers: [],
    snapshot: { phase: "playing", frameIndex: 59, elapsed: 59 / 30 },
  },
  {
    name: "without a body nothing plays, seeks or steps",
    script: (s) => {
      s.play();
      s.seek(3);
      s.step(1);
      s.syncFrame(2);
      return [];
    },
    answers: [],
    snapshot: { phase: "stopped", frameIndex: 0, loaded: false },
  },
  {
    name: "stop keeps the body, rewinds and makes every token stale",
    script: (s) => {
      const t = s.beginRequest();
      s.commit(t, body(60), "live-meeting-onnx");
      s.play();
      s.syncFrame(30);
      s.stop();
      return [s.isCurrent(t), s.commit(t, body(3), "synthetic"), s.append(t, body(1)), s.fail(t)];
    },
    answers: [false, false, false, false],
    snapshot: { phase: "stopped", frameIndex: 0, elapsed: 0, loaded: true, frameCount: 60, epoch: 2, loading: false },
  },
  {
    name: "reset drops the body",
    script: (s) => {
      const t = s.beginRequest();
      s.commit(t, body(60), "recorded-replay");
      s.play();
      s.reset();
      return [s.body(), s.face()];
    },
    answers: [null, null],
    snapshot: { phase: "stopped", frameCount: 0, loaded: false, epoch: 2, source: "recorded-replay" },
  },
  {
    name: "fail takes only the current token; cancel stales whatever is under way",
    script: (s) => {
      const first = s.beginRequest();
      const second = s.beginRequest();
      const answers = [s.fail(first), s.fail(second), s.isCurrent(second)];
      const third = s.beginRequest();
      s.cancel();
      return [...answers, s.isCurrent(third)];
    },
    answers: [false, true, false, false],
    snapshot: { epoch: 5, loading: false },
  },
];

describe("store scenarios", () => {
  it.each(scenarios)("$name", ({ script, answers, snapshot }) => {
    const store = new MotionPlayback();
    expect(script(store)).toEqual(answers);
    expect(store.snapshot()).toMatchObject(snapshot);
  });

  it("answers a fresh frozen snapshot each time", () => {
    const store = new MotionPlayback();
    const first = store.snapshot();
    expect(Object.isFrozen(first)).toBe(true);
    store.beginRequest();
    expect(store.snapshot()).not.toBe(first);
    expect(first.epoch).toBe(0);
  });

  it("keeps its own copy of a committed body", () => {
    const { store } = holding("synthetic", 3);
    const committed = body(2);
    store.commit(store.beginRequest(), committed, "synthetic");
    committed.fill(9);
    expect(frameValues(store.body())).toEqual([0, 1]);
  });
});

describe("appending", () => {
  /** Frames the growth buffer has room for. */
  const capacity = (store: MotionPlayback) => store.body()!.buffer.byteLength / (BODY_VALUES * 4);

  it("grows to max(needed, twice the capacity), keeps every frame and stops at 4096", () => {
    const { store, token } = holding("live-meeting-onnx", 3, true);
    const steps: [number, number][] = [];
    let next = 3;
    for (const added of [2, 4, 1, 30, 500, 1000, 1000, 1000, 556]) {
      expect(store.append(token, body(added, next), face(added, 0.25))).toBe(true);
      next += added;
      steps.push([store.snapshot().frameCount, capacity(store)]);
    }
    // 3 held + 2: room for exactly 5; 9: twice 5; 10 fits; 40, 540 and 1540: what is needed, more
    // than twice; 2540: twice 1540; 3540: twice 3080 capped at 4096; 4096 fits.
    expect(steps).toEqual([
      [5, 5], [9, 10], [10, 10], [40, 40], [540, 540], [1540, 1540], [2540, 3080], [3540, 4096], [4096, 4096],
    ]);
    expect(frameValues(store.body())).toEqual(Array.from({ length: 4096 }, (_, r) => r));
    expect(store.face()!.length).toBe(4096 * FACE_VALUES);
    expect(store.face()![0]).toBe(0.5);
    expect(store.face()![3 * FACE_VALUES]).toBe(0.25);

    const before = store.snapshot();
    expect(() => store.append(token, body(1), face(1))).toThrow(PLAYBACK_TEXTS.appendCap);
    expect(store.snapshot()).toEqual(before);
  });

  it("leaves the body and face as views of exactly the held frames, loading cleared", () => {
    const { store } = holding("recorded-audio-onnx", 2);
    const token = store.snapshot().epoch;
    store.append(token, body(3, 2));
    store.append(token, body(1, 5));
    expect(store.body()!.length).toBe(6 * BODY_VALUES);
    expect(capacity(store)).toBe(10);
    expect(store.face()).toBeNull();
    expect(store.snapshot()).toMatchObject({ frameCount: 6, loading: false });
  });

  it("refuses without a held body, with a stale token, or for a non-growing source", () => {
    const store = new MotionPlayback();
    const token = store.beginRequest();
    expect(store.append(token, body(1))).toBe(false);
    for (const source of ["synthetic", "local-inference", "recorded-replay", "playback-pcm"] as const) {
      const held = holding(source, 2);
      expect(held.store.append(held.token, body(1))).toBe(false);
    }
    const live = holding("live-meeting-onnx", 2);
    live.store.beginRequest();
    expect(live.store.append(live.token, body(1))).toBe(false);
    expect(live.store.snapshot().frameCount).toBe(2);
  });
});

describe("refusals leave the store unchanged", () => {
  const bad: [string, (s: MotionPlayback, token: number) => unknown, string][] = [
    ["a body of 428 values", (s, t) => s.commit(t, new Float32Array(428), "synthetic"), PLAYBACK_TEXTS.bodyNotWhole],
    ["an empty body", (s, t) => s.commit(t, new Float32Array(0), "synthetic"), PLAYBACK_TEXTS.bodyNotWhole],
    ["a body that is no Float32Array", (s, t) => s.commit(t, Array.from(body(1)), "synthetic"), PLAYBACK_TEXTS.bodyNotWhole],
    ["a body with NaN", (s, t) => s.commit(t, body(2).fill(NaN, 500, 501), "synthetic"), PLAYBACK_TEXTS.bodyNonFinite],
    ["a body of 4097 frames", (s, t) => s.commit(t, body(4097), "synthetic"), PLAYBACK_TEXTS.frameCap],
    ["a face of 53 weights a frame", (s, t) => s.commit(t, body(2), "recorded-replay", new Float32Array(106)), PLAYBACK_TEXTS.faceRows],
    ["a face of another row count", (s, t) => s.commit(t, body(2), "recorded-replay", face(3)), PLAYBACK_TEXTS.faceRows],
    ["a face of 4097 frames", (s, t) => s.commit(t, body(2), "recorded-replay", face(4097)), PLAYBACK_TEXTS.frameCap],
    ["a weight of 1.5", (s, t) => s.commit(t, body(2), "recorded-replay", face(2).fill(1.5, 60, 61)), PLAYBACK_TEXTS.faceValue],
    ["a NaN weight", (s, t) => s.commit(t, body(2), "recorded-replay", face(2).fill(NaN, 3, 4)), PLAYBACK_TEXTS.faceValue],
    ["an appended body with NaN", (s, t) => s.append(t, body(1).fill(NaN), face(1)), PLAYBACK_TEXTS.bodyNonFinite],
    ["more than 4096 frames in total", (s, t) => s.append(t, body(4095), face(4095)), PLAYBACK_TEXTS.appendCap],
    ["an append without the face the motion has", (s, t) => s.append(t, body(1)), PLAYBACK_TEXTS.appendNeedsFace],
    ["an appended face of the wrong rows", (s, t) => s.append(t, body(2), face(1)), PLAYBACK_TEXTS.faceRows],
    ["an appended weight of 1.5", (s, t) => s.append(t, body(1), face(1, 1.5)), PLAYBACK_TEXTS.faceValue],
    ["discarding an unplayed frame", (s, t) => s.discardPlayedPrefix(t, 3), PLAYBACK_TEXTS.discardUnplayed],
    ["discarding a fraction", (s, t) => s.discardPlayedPrefix(t, 1.5), PLAYBACK_TEXTS.discardUnplayed],
    ["discarding a negative count", (s, t) => s.discardPlayedPrefix(t, -1), PLAYBACK_TEXTS.discardUnplayed],
  ];

  it.each(bad)("%s", (_, operation, text) => {
    const { store, token } = holding("live-meeting-onnx", 2, true);
    store.syncFrame(1);
    const before = { snapshot: store.snapshot(), body: store.body()!.slice(), face: store.face()!.slice() };
    expect(() => operation(store, token)).toThrow(new RangeError(text));
    expect(store.snapshot()).toEqual(before.snapshot);
    expect(store.body()).toEqual(before.body);
    expect(store.face()).toEqual(before.face);
  });

  it("a body-only motion refuses an appended face", () => {
    const { store, token } = holding("live-meeting-onnx", 2);
    expect(() => store.append(token, body(1), face(1))).toThrow(PLAYBACK_TEXTS.appendNoFace);
    expect(store.snapshot().frameCount).toBe(2);
  });
});

describe("discarding played frames", () => {
  it("drops the front, moving the position and elapsed time back with it", () => {
    const { store, token } = holding("live-meeting-onnx", 10, true);
    store.append(token, body(4, 10), face(4, 0.25));
    store.syncFrame(9);
    expect(store.discardPlayedPrefix(token, 0)).toBe(true);
    expect(store.snapshot()).toMatchObject({ frameCount: 14, frameIndex: 9 });

    expect(store.discardPlayedPrefix(token, 6)).toBe(true);
    expect(store.snapshot()).toMatchObject({ frameCount: 8, frameIndex: 3 });
    expect(store.snapshot().elapsed).toBeCloseTo(3 / 30, 12);
    expect(frameValues(store.body())).toEqual([6, 7, 8, 9, 10, 11, 12, 13]);
    expect(store.face()!.length).toBe(8 * FACE_VALUES);
    expect(store.face()![4 * FACE_VALUES]).toBe(0.25);
    // The growth buffers went with the front: the next append starts a fresh one.
    store.append(token, body(1, 14), face(1));
    expect(frameValues(store.body())).toEqual([6, 7, 8, 9, 10, 11, 12, 13, 14]);
  });

  it("answers false for a stale token or another source", () => {
    const live = holding("live-meeting-onnx", 10);
    live.store.syncFrame(5);
    live.store.cancel();
    expect(live.store.discardPlayedPrefix(live.token, 2)).toBe(false);
    const audio = holding("recorded-audio-onnx", 10);
    audio.store.syncFrame(5);
    expect(audio.store.discardPlayedPrefix(audio.token, 2)).toBe(false);
    expect(audio.store.snapshot().frameCount).toBe(10);
  });
});

describe("advancing by source", () => {
  const live = (seconds: number) => ({ liveMotionAudioSeconds: seconds });

  it("a playing recorded replay stops on its last frame and reports its end once", () => {
    const { store } = holding("recorded-replay", 30, true);
    store.play();
    const ends: boolean[] = [];
    for (let i = 0; i < 10; i += 1) ends.push(advanceMotionSource(store, 0.125, live(0)));
    // 7 steps reach 0.875 s (frame 26); the 8th would reach the motion's 1 s.
    expect(ends.indexOf(true)).toBe(7);
    expect(ends.filter(Boolean)).toHaveLength(1);
    expect(store.snapshot()).toMatchObject({ phase: "paused", frameIndex: 29 });
  });

  it("a paused replay near its end stays where it is", () => {
    const { store } = holding("recorded-replay", 30);
    store.seek(29);
    expect(advanceMotionSource(store, 1 / 30, live(0))).toBe(false);
    expect(store.snapshot()).toMatchObject({ phase: "paused", frameIndex: 29 });
  });

  it("live speech follows its audio, recorded audio its own playback, the rest loop", () => {
    const speech = holding("live-meeting-onnx", 100);
    advanceMotionSource(speech.store, 1 / 30, live(1.5));
    expect(speech.store.snapshot().frameIndex).toBe(0);
    speech.store.play();
    advanceMotionSource(speech.store, 1 / 30, live(1.5));
    expect(speech.store.snapshot().frameIndex).toBe(45);

    const audio = holding("recorded-audio-onnx", 100);
    audio.store.play();
    advanceMotionSource(audio.store, 1, live(2));
    expect(audio.store.snapshot().frameIndex).toBe(0);

    const pcm = holding("playback-pcm", 60);
    pcm.store.play();
    expect(advanceMotionSource(pcm.store, 2.5, live(0))).toBe(false);
    expect(pcm.store.snapshot().frameIndex).toBe(15);
  });
});
