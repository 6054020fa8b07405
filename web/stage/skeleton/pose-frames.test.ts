// Body and face buffer checks, forward kinematics on hand-built frames whose joint positions are
// known without it, and the synthetic body against its formula.
import { describe, expect, it } from "vitest";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import {
  type PositionMode,
  checkFaceBuffer,
  checkSourceBody,
  faceFrameAt,
  sourceForwardKinematics,
  syntheticBody,
} from "./pose-frames";
import { SOURCE_JOINTS, jointIndex } from "./source-skeleton";
import { SKELETON_TEXTS } from "./texts";

type Quat = readonly [number, number, number, number]; // w, x, y, z
type Vec = readonly [number, number, number];

/** A body of `frames` rest frames: the root at its rest position, every rotation the identity, and
 *  child offsets that are zero or, with `mirrored`, the recorded profile's. */
function restBody(frames = 1, mirrored = false): Float32Array {
  const body = new Float32Array(frames * BODY_VALUES);
  for (let r = 0; r < frames; r += 1) {
    const base = r * BODY_VALUES;
    body.set(SOURCE_JOINTS[0]!.rest, base);
    for (const joint of SOURCE_JOINTS) {
      if (mirrored && joint.index > 0) {
        body.set(joint.mirroredRest, base + 3 * joint.index);
      }
      body[base + ROTATION_START + 4 * joint.index] = 1;
    }
  }
  return body;
}

function withRotation(body: Float32Array, joint: number, q: Quat, frame = 0): Float32Array {
  body.set(q, frame * BODY_VALUES + ROTATION_START + 4 * joint);
  return body;
}

function withValue(body: Float32Array, at: number, value: number): Float32Array {
  body[at] = value;
  return body;
}

/** Joint positions of the rest pose, summed along each joint's chain in double precision. */
function restPositions(offset: (joint: number) => Vec): Vec[] {
  const out: Vec[] = [];
  for (const joint of SOURCE_JOINTS) {
    const [x, y, z] = offset(joint.index);
    const [px, py, pz] = joint.parent === null ? [0, 0, 0] : out[joint.parent]!;
    out.push([px + x, py + y, pz + z]);
  }
  return out;
}
const REST = restPositions((j) => SOURCE_JOINTS[j]!.rest);
const ROOT = REST[0]!;

/** The rest positions turned about the root by `turn`. */
function turnedAboutRoot(turn: (v: Vec) => Vec): Vec[] {
  return REST.map(([x, y, z]) => {
    const [a, b, c] = turn([x - ROOT[0], y - ROOT[1], z - ROOT[2]]);
    return [ROOT[0] + a, ROOT[1] + b, ROOT[2] + c];
  });
}

function expectPositions(actual: Float32Array, expected: readonly Vec[]): void {
  expect(actual).toHaveLength(183);
  expected.forEach((p, joint) => {
    for (let axis = 0; axis < 3; axis += 1) {
      expect(Math.abs(actual[3 * joint + axis]! - p[axis]!), `joint ${joint} axis ${axis}`).toBeLessThan(2e-6);
    }
  });
}

const HAND_L = jointIndex("hand_l")!;
const HALF = Math.SQRT1_2;

describe("sourceForwardKinematics", () => {
  type Outcome = { positions: (p: Float32Array) => void } | { text: string };
  const rows: [string, () => Float32Array, number, PositionMode, Outcome][] = [
    [
      "the rest frame in binding-rest: summed rest offsets, the left hand at negative x",
      () => restBody(),
      0,
      "binding-rest",
      {
        positions: (p) => {
          expectPositions(p, REST);
          expect(p[3 * HAND_L]).toBeLessThan(-0.5);
        },
      },
    ],
    [
      "a rest frame of mirrored offsets in frame-local: the left hand at positive x",
      () => restBody(2, true),
      1,
      "frame-local",
      {
        positions: (p) => {
          expectPositions(p, restPositions((j) => (j === 0 ? ROOT : SOURCE_JOINTS[j]!.mirroredRest)));
          expect(p[3 * HAND_L]).toBeGreaterThan(0.5);
        },
      },
    ],
    [
      "a 90 degree turn of the root about +Y turns every joint about the root",
      () => withRotation(restBody(), 0, [HALF, 0, HALF, 0]),
      0,
      "binding-rest",
      { positions: (p) => expectPositions(p, turnedAboutRoot(([x, y, z]) => [z, y, -x])) },
    ],
    [
      "(0, 1, 0, 0) read as w, x, y, z is a half turn about x",
      () => withRotation(restBody(), 0, [0, 1, 0, 0]),
      0,
      "binding-rest",
      { positions: (p) => expectPositions(p, turnedAboutRoot(([x, y, z]) => [x, -y, -z])) },
    ],
    [
      "a rotation of length 1.0009 is divided by its length",
      () => withRotation(restBody(), 5, [1.0009, 0, 0, 0]),
      0,
      "binding-rest",
      { positions: (p) => expectPositions(p, REST) },
    ],
    [
      "a rotation of length 1.0011 is refused",
      () => withRotation(restBody(), 5, [1.0011, 0, 0, 0]),
      0,
      "binding-rest",
      { text: SKELETON_TEXTS.rotationNotUnit },
    ],
    [
      "the synthetic body in binding-rest gives a full skeleton",
      () => syntheticBody(),
      15,
      "binding-rest",
      {
        positions: (p) => {
          expect(p.every(Number.isFinite)).toBe(true);
          expect(p[3 * 8 + 1]! - p[1]!).toBeGreaterThan(0.6); // the head well above the pelvis
        },
      },
    ],
    [
      "the synthetic body in frame-local is degenerate",
      () => syntheticBody(),
      15,
      "frame-local",
      { text: SKELETON_TEXTS.frameLocalDegenerate },
    ],
    [
      "a NaN in another frame is not read",
      () => withValue(restBody(2), BODY_VALUES + 7, NaN),
      0,
      "binding-rest",
      { positions: (p) => expectPositions(p, REST) },
    ],
    [
      "a NaN in the frame is refused",
      () => withValue(restBody(2), BODY_VALUES + 7, NaN),
      1,
      "binding-rest",
      { text: SKELETON_TEXTS.frameNonFinite },
    ],
    [
      "a root at 3e38 that its chain carries past the float32 range overflows",
      () => withValue(withValue(restBody(1, true), 1, 3e38), 3 * 1 + 1, 3e38),
      0,
      "frame-local",
      { text: SKELETON_TEXTS.fkOverflow },
    ],
    ["428 values", () => new Float32Array(428), 0, "binding-rest", { text: SKELETON_TEXTS.bodyNotWhole }],
    ["an empty body", () => new Float32Array(0), 0, "binding-rest", { text: SKELETON_TEXTS.bodyNotWhole }],
    ["frame index -1", () => restBody(2), -1, "binding-rest", { text: SKELETON_TEXTS.frameOutside }],
    ["frame index 1.5", () => restBody(2), 1.5, "binding-rest", { text: SKELETON_TEXTS.frameOutside }],
    ["frame index past the end", () => restBody(2), 2, "binding-rest", { text: SKELETON_TEXTS.frameOutside }],
    [
      "an unknown mode",
      () => restBody(),
      0,
      "bind-rest" as PositionMode,
      { text: SKELETON_TEXTS.unknownMode },
    ],
  ];

  it.each(rows)("%s", (_name, body, frameIndex, mode, outcome) => {
    if ("text" in outcome) {
      expect(() => sourceForwardKinematics(body(), frameIndex, mode)).toThrow(new RangeError(outcome.text));
    } else {
      outcome.positions(sourceForwardKinematics(body(), frameIndex, mode));
    }
  });
});

describe("checkSourceBody", () => {
  it("returns a copy of a body of 4096 frames", () => {
    const body = restBody(4096);
    const checked = checkSourceBody(body);
    expect(checked.buffer).not.toBe(body.buffer);
    // Compared as bytes: a deep comparison of 1.7 million values is slow.
    expect(Buffer.from(checked.buffer).equals(Buffer.from(body.buffer))).toBe(true);
  });

  it.each([
    ["4097 frames", () => new Float32Array(4097 * BODY_VALUES), SKELETON_TEXTS.onnxBodyTooLong],
    ["428 values", () => new Float32Array(428), SKELETON_TEXTS.onnxBodyNotWhole],
    ["no values", () => new Float32Array(0), SKELETON_TEXTS.onnxBodyNotWhole],
    ["a Float64Array", () => new Float64Array(BODY_VALUES), SKELETON_TEXTS.onnxBodyNotWhole],
    ["a NaN", () => withValue(restBody(3), 2 * BODY_VALUES + 40, NaN), SKELETON_TEXTS.onnxNonFinite],
    ["an infinity", () => withValue(restBody(3), 1, -Infinity), SKELETON_TEXTS.onnxNonFinite],
    [
      "a rotation of length 1.0011",
      () => withRotation(restBody(3), 60, [0, 0, 0, 1.0011], 2),
      SKELETON_TEXTS.onnxRotationNotUnit,
    ],
  ])("refuses %s", (_name, body, text) => {
    expect(() => checkSourceBody(body())).toThrow(new RangeError(text));
  });
});

describe("face buffers", () => {
  /** `frames` face frames whose weight k of frame r is (r + k / 52) / frames. */
  function face(frames: number): Float32Array {
    return Float32Array.from({ length: frames * 52 }, (_, i) => (Math.floor(i / 52) + (i % 52) / 52) / frames);
  }

  it("checks a whole buffer of 208 weights as four frames, with or without the expected count", () => {
    expect(checkFaceBuffer(face(4))).toBe(4);
    expect(checkFaceBuffer(face(4), 4)).toBe(4);
    expect(checkFaceBuffer(withValue(new Float32Array(52), 3, -0), 1)).toBe(1);
  });

  it.each([
    ["a plain array", () => Array.from(face(1)), undefined, SKELETON_TEXTS.faceNotFloat32],
    ["a Float64Array", () => new Float64Array(52), undefined, SKELETON_TEXTS.faceNotFloat32],
    ["209 weights", () => new Float32Array(209), undefined, SKELETON_TEXTS.faceNotWhole],
    ["no weights", () => new Float32Array(0), undefined, SKELETON_TEXTS.faceNotWhole],
    ["4097 frames", () => new Float32Array(4097 * 52), undefined, SKELETON_TEXTS.faceTooLong],
    ["a frame count other than the expected", () => face(4), 3, SKELETON_TEXTS.faceCountMismatch],
    ["1.0000001", () => withValue(face(4), 200, 1.0000001), undefined, SKELETON_TEXTS.faceValueOutOfRange],
    ["a NaN", () => withValue(face(4), 0, NaN), undefined, SKELETON_TEXTS.faceValueOutOfRange],
    ["a negative weight", () => withValue(face(4), 60, -1e-7), 4, SKELETON_TEXTS.faceValueOutOfRange],
  ])("refuses %s", (_name, buffer, expected, text) => {
    expect(() => checkFaceBuffer(buffer(), expected)).toThrow(new RangeError(text));
  });

  it("reads one frame as a checked copy, without reading the others", () => {
    const buffer = withValue(face(4), 0, NaN);
    const frame = faceFrameAt(buffer, 2);
    expect(frame).toEqual(buffer.subarray(104, 156));
    frame[0] = 1;
    expect(buffer[104]).toBe(0.5);
    expect(() => faceFrameAt(buffer, 0)).toThrow(new RangeError(SKELETON_TEXTS.faceValueOutOfRange));
  });

  it.each([
    ["-1", face(4), -1, SKELETON_TEXTS.faceFrameOutside],
    ["past the end", face(4), 4, SKELETON_TEXTS.faceFrameOutside],
    ["1.5", face(4), 1.5, SKELETON_TEXTS.faceFrameOutside],
    ["of a buffer of 209 weights", new Float32Array(209), 0, SKELETON_TEXTS.faceNotWhole],
  ])("refuses the frame index %s", (_name, buffer, index, text) => {
    expect(() => faceFrameAt(buffer, index)).toThrow(new RangeError(text));
  });
});

describe("syntheticBody", () => {
  const body = syntheticBody();

  it("holds 60 frames by default, with the formula's values at frames 0 and 15", () => {
    expect(body).toHaveLength(60 * BODY_VALUES);
    // Frame 0 has phase 0; frame 15 of 60 phase pi/2, where sin(a + b) = cos(b).
    const expected: [number, number, (e: number) => number][] = [
      [0, 0, (e) => 0.3 * Math.sin(0.13 * e)],
      [15, 0.02, (e) => 0.3 * Math.cos(0.13 * e)],
    ];
    for (const [r, rootY, angle] of expected) {
      const frame = body.subarray(r * BODY_VALUES, (r + 1) * BODY_VALUES);
      const want = new Float32Array(BODY_VALUES);
      want[1] = rootY;
      for (let e = 0; e < 61; e += 1) {
        want[ROTATION_START + 4 * e] = Math.cos(angle(e) / 2);
        want[ROTATION_START + 4 * e + 2] = Math.sin(angle(e) / 2);
      }
      for (let i = 0; i < BODY_VALUES; i += 1) {
        expect(Math.abs(frame[i]! - want[i]!), `frame ${r} value ${i}`).toBeLessThanOrEqual(1e-7);
      }
    }
  });

  it("passes the worker body check", () => {
    expect(checkSourceBody(body)).toEqual(body);
  });

  it("takes 1 to 3600 frames", () => {
    expect(syntheticBody(1)).toHaveLength(BODY_VALUES);
    expect(syntheticBody(3600)).toHaveLength(3600 * BODY_VALUES);
    for (const frames of [0, 3601, 1.5, NaN]) {
      expect(() => syntheticBody(frames)).toThrow(new RangeError(SKELETON_TEXTS.syntheticFrames));
    }
  });
});
