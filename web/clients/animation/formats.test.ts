// The readers against the test writer's files: each format read back, and each refused when one
// field of a good file is changed; and the source-tail request read back field by field.
import { describe, expect, it } from "vitest";
import {
  answerBuffer,
  knownBody,
  knownFace,
  writeAnimationResult,
  writeBodyFaceReplay,
  writeBodyOnlyReplay,
  writePoseBatch,
  writeRecordedHistory,
  writeTailResult,
} from "../../test-support/animation-writer";
import { plainThrownCode } from "../../test-support/rejection";
import {
  BODY_VALUES,
  ROTATION_START,
  TAIL_REQUEST_BYTES,
  readAnimationResult,
  readPoseBatch,
  readRecordedHistory,
  readReplay,
  readTailResult,
  writeSourceTailRequest,
} from "./formats";

/** A copy of `bytes` changed by `change`, as a page would receive it. */
type Change = (view: DataView, bytes: Uint8Array) => Uint8Array | void;
function changed(bytes: Uint8Array, change: Change): ArrayBuffer {
  const copy = Uint8Array.from(bytes);
  const replaced = change(new DataView(copy.buffer), copy);
  return answerBuffer(replaced ?? copy);
}

const word = (offset: number, value: number): Change => (v) => v.setUint32(offset, value, true);
const float = (offset: number, value: number): Change => (v) => v.setFloat32(offset, value, true);
const oneMore: Change = (_v, b) => Uint8Array.of(...b, 0);
const oneLess: Change = (_v, b) => b.slice(0, -1);
/** Sets the first value of rotation `q` of frame 0 so that the rotation's norm is `norm`, at
 *  `base`, the byte offset of the frames. */
function rotationNorm(base: number, norm: number, body: Float32Array, q = 7): Change {
  const at = ROTATION_START + 4 * q;
  const rest = body[at + 1]! ** 2 + body[at + 2]! ** 2 + body[at + 3]! ** 2;
  return float(base + 4 * at, Math.sqrt(norm * norm - rest));
}
/** A header of `windows` and `frames` at `offset` with the size of `frames` frames of
 *  `frameBytes`, after a header of `headerBytes`. */
function resized(headerBytes: number, offset: number, windows: number, frames: number, frameBytes: number): Change {
  return (_v, b) => {
    const out = new Uint8Array(headerBytes + frames * frameBytes);
    out.set(b.subarray(0, headerBytes));
    const view = new DataView(out.buffer);
    view.setUint32(offset, windows, true);
    view.setUint32(offset + 4, frames, true);
    return out;
  };
}

type Row = readonly [string, Change];

describe("animation result", () => {
  const body = knownBody(24);
  const good = writeAnimationResult(1, body);

  it("reads the writer's file, and an empty one", () => {
    expect(readAnimationResult(answerBuffer(good))).toEqual({ windows: 2, frames: 24, sourceKind: "shipped-mock", body });
    expect(readAnimationResult(answerBuffer(writeAnimationResult(3, knownBody(0))))).toEqual({
      windows: 0,
      frames: 0,
      sourceKind: "playback-pcm",
      body: new Float32Array(0),
    });
  });

  it("names source kinds 1 to 3 and takes any other as the built-in tone", () => {
    const names = [0, 1, 2, 3, 4, 0xffffffff].map(
      (kind) => readAnimationResult(changed(good, word(8, kind)))?.sourceKind,
    );
    expect(names).toEqual(["builtin-tone", "shipped-mock", "recorded-replay", "playback-pcm", "builtin-tone", "builtin-tone"]);
  });

  it("checks size and count only: a NaN and more than 4096 frames pass", () => {
    expect(readAnimationResult(changed(good, float(12, NaN)))?.body[0]).toBeNaN();
    expect(readAnimationResult(changed(good, resized(12, 0, 342, 4104, 1708)))?.frames).toBe(4104);
  });

  const refused: Row[] = [
    ["frames that are not windows x 12", word(4, 23)],
    ["windows one more", word(0, 3)],
    ["one byte too many", oneMore],
    ["one byte too few", oneLess],
    ["a header of 11 bytes", (_v, b) => b.slice(0, 11)],
  ];
  it.each(refused)("refuses %s", (_name, change) => {
    expect(readAnimationResult(changed(good, change))).toBeUndefined();
  });
});

describe("pose batch", () => {
  const body = knownBody(24);
  const face = knownFace(24);
  const good = writePoseBatch(body, face);
  const faceAt = 24 + 24 * 1708;

  it("reads the writer's file, an empty one, and the largest one", () => {
    expect(readPoseBatch(answerBuffer(good))).toEqual({ windows: 2, frames: 24, body, face });
    expect(readPoseBatch(answerBuffer(writePoseBatch(knownBody(0), knownFace(0))))?.frames).toBe(0);
    expect(readPoseBatch(answerBuffer(writePoseBatch(knownBody(4092), knownFace(4092))))?.windows).toBe(341);
  });

  it("passes a face weight of negative zero and a rotation of norm 2", () => {
    const batch = readPoseBatch(changed(good, (v) => {
      v.setFloat32(faceAt, -0, true);
      rotationNorm(24, 2, body)(v, new Uint8Array());
    }));
    expect(Object.is(batch?.face[0], -0)).toBe(true);
  });

  const refused: Row[] = [
    ["another magic", word(0, 0x31465041 + 1)],
    ["version 2", word(4, 2)],
    ["version 0", word(4, 0)],
    ["windows one more", word(8, 3)],
    ["frames one less", word(12, 23)],
    ["428 body values", word(16, 428)],
    ["426 body values", word(16, 426)],
    ["53 face weights", word(20, 53)],
    ["51 face weights", word(20, 51)],
    ["13 frames in one window", resized(24, 8, 1, 13, 1916)],
    ["342 windows of 4104 frames", resized(24, 8, 342, 4104, 1916)],
    ["one byte too many", oneMore],
    ["one byte too few", oneLess],
    ["a face weight of 1.0000001", float(faceAt + 4 * 5, 1.0000001)],
    ["a face weight of -0.0001", float(faceAt + 4 * 5, -0.0001)],
    ["a NaN face weight", float(faceAt, NaN)],
    ["a NaN in a body", float(24 + 4 * 100, NaN)],
    ["an infinity in a body", float(24 + 4 * 9000, Infinity)],
    ["a header of 23 bytes", (_v, b) => b.slice(0, 23)],
  ];
  it.each(refused)("refuses %s", (_name, change) => {
    expect(readPoseBatch(changed(good, change))).toBeUndefined();
  });

  it("refuses anything but an ArrayBuffer", () => {
    for (const answer of [good, new DataView(answerBuffer(good)), null, "APF1"]) {
      expect(readPoseBatch(answer)).toBeUndefined();
    }
  });
});

describe("tail result", () => {
  const body = knownBody(60);
  const good = writeTailResult(body);

  it("reads the writer's file of 102496 bytes, with a rotation of norm 1.0009", () => {
    expect(good.length).toBe(102496);
    expect(readTailResult(answerBuffer(good))).toEqual(body);
    expect(readTailResult(changed(good, rotationNorm(16, 1.0009, body)))).toBeDefined();
  });

  const refused: Row[] = [
    ["another magic", word(0, 0x314c5441 ^ 0x100)],
    ["version 2", word(4, 2)],
    ["61 frames", word(8, 61)],
    ["59 frames", word(8, 59)],
    ["428 values", word(12, 428)],
    ["one byte too many (102497)", oneMore],
    ["one byte too few (102495)", oneLess],
    ["a NaN", float(16 + 4 * 77, NaN)],
    ["a rotation of norm 1.0011", rotationNorm(16, 1.0011, body)],
    ["a rotation of norm 0.9989", rotationNorm(16, 0.9989, body, 60)],
  ];
  it.each(refused)("refuses %s", (_name, change) => {
    expect(readTailResult(changed(good, change))).toBeUndefined();
  });
});

describe("replay", () => {
  const body = knownBody(36);
  const face = knownFace(36);
  const irf1 = writeBodyFaceReplay(body, face);
  const bodyOnly = writeBodyOnlyReplay(body);
  const faceAt = 32 + 36 * 1708;

  it("reads both forms of the writer", () => {
    expect(readReplay(answerBuffer(irf1))).toEqual({
      form: "body-face",
      windows: 3,
      frames: 36,
      sourceKind: "recorded-replay",
      body,
      face,
    });
    expect(readReplay(answerBuffer(bodyOnly))).toEqual({
      form: "body-only",
      windows: 3,
      frames: 36,
      sourceKind: "recorded-replay",
      body,
    });
  });

  it("reads an IRF1 of 4092 frames, the most whole windows", () => {
    expect(readReplay(answerBuffer(writeBodyFaceReplay(knownBody(4092), knownFace(4092))))?.windows).toBe(341);
  });

  const refusedIrf1: Row[] = [
    ["version 2", word(4, 2)],
    ["0 windows", resized(32, 8, 0, 0, 1916)],
    ["windows one more", word(8, 4)],
    ["frames one less", word(12, 35)],
    ["428 body values", word(16, 428)],
    ["53 face weights", word(20, 53)],
    ["source kind 1", word(24, 1)],
    ["source kind 3", word(24, 3)],
    ["frame rate 29", word(28, 29)],
    ["frame rate 31", word(28, 31)],
    ["342 windows of 4104 frames", resized(32, 8, 342, 4104, 1916)],
    ["one byte too many", oneMore],
    ["one byte too few", oneLess],
    ["a face weight of 1.0000001", float(faceAt + 8, 1.0000001)],
    ["a face weight of -0.0001", float(faceAt + 8, -0.0001)],
    ["a NaN in a body", float(32 + 4 * 500, NaN)],
    // Read as the body-only form, whose header this is not.
    ["another magic", word(0, 0x31465249 + 1)],
  ];
  it.each(refusedIrf1)("refuses an IRF1 with %s", (_name, change) => {
    expect(readReplay(changed(irf1, change))).toBeUndefined();
  });

  const refusedBodyOnly: Row[] = [
    ["a third header word of 1", word(8, 1)],
    ["a third header word of 3", word(8, 3)],
    ["frames one less", word(4, 35)],
    ["342 windows of 4104 frames", resized(12, 0, 342, 4104, 1708)],
    ["one byte too many", oneMore],
    ["one byte too few", oneLess],
    ["a NaN", float(12 + 4 * 3000, NaN)],
    ["a header of 3 bytes", (_v, b) => b.slice(0, 3)],
  ];
  it.each(refusedBodyOnly)("refuses a body-only replay with %s", (_name, change) => {
    expect(readReplay(changed(bodyOnly, change))).toBeUndefined();
  });
});

describe("recorded history", () => {
  const source = knownBody(5);
  const face = knownFace(4);
  const good = writeRecordedHistory(source, face);

  it("reads the writer's file of 9396 bytes", () => {
    expect(good.length).toBe(9396);
    expect(readRecordedHistory(answerBuffer(good))).toEqual({ source, face });
  });

  const refused: Row[] = [
    ["another magic", word(0, 0x31494852 + 1)],
    ["version 2", word(4, 2)],
    ["2136 source values", word(8, 2136)],
    ["209 face values", word(12, 209)],
    ["a first reserved word of 1", word(16, 1)],
    ["a second reserved word of 1", word(20, 1)],
    ["one byte too many", oneMore],
    ["one byte too few", oneLess],
    ["a NaN face value", float(24 + 4 * 2135 + 8, NaN)],
    ["an infinite source value", float(24 + 4, Infinity)],
    ["a source rotation of norm 1.002", rotationNorm(24 + 4 * 427 * 4, 1.002, source.subarray(427 * 4))],
  ];
  it.each(refused)("refuses %s", (_name, change) => {
    expect(readRecordedHistory(changed(good, change))).toBeUndefined();
  });
});

describe("source-tail request", () => {
  const source = knownBody(5);
  const target = knownBody(13, 100);

  it("holds the owner id, then the source and target frames, little-endian", () => {
    for (const ownerId of [1, 0x0102030405, Number.MAX_SAFE_INTEGER]) {
      const request = writeSourceTailRequest(ownerId, source, target);
      expect(request.length).toBe(TAIL_REQUEST_BYTES);
      const view = new DataView(request.buffer);
      expect(view.getBigUint64(0, true)).toBe(BigInt(ownerId));
      const floats = (offset: number, count: number) =>
        Float32Array.from({ length: count }, (_, i) => view.getFloat32(offset + 4 * i, true));
      expect(floats(8, 5 * BODY_VALUES)).toEqual(source);
      expect(floats(8548, 13 * BODY_VALUES)).toEqual(target);
    }
  });

  const withValue = (frames: Float32Array, index: number, value: number) => {
    const copy = Float32Array.from(frames);
    copy[index] = value;
    return copy;
  };
  // Each row: the owner id, source and target, and the code.
  const refused: ReadonlyArray<readonly [string, number, unknown, unknown, string]> = [
    ["a source of 2134 values", 1, source.subarray(1), target, "animation_pcm_invalid_tail"],
    ["a target of 5552 values", 1, source, knownBody(14).slice(0, 5552), "animation_pcm_invalid_tail"],
    ["a Float64Array target", 1, source, Float64Array.from(target), "animation_pcm_invalid_tail"],
    ["a plain array source", 1, Array.from(source), target, "animation_pcm_invalid_tail"],
    ["a NaN in the target", 1, source, withValue(target, 3, NaN), "animation_pcm_invalid_tail"],
    ["a rotation of norm 1.002", 1, withValue(source, ROTATION_START, 1.002), target, "animation_pcm_invalid_tail"],
    ["owner id 0", 0, source, target, "animation_pcm_owner_rejected"],
    ["owner id 2^53", 2 ** 53, source, target, "animation_pcm_owner_rejected"],
    ["owner id 1.5", 1.5, source, target, "animation_pcm_owner_rejected"],
    ["owner id -1", -1, source, target, "animation_pcm_owner_rejected"],
  ];
  it.each(refused)("refuses %s", (_name, ownerId, s, t, code) => {
    expect(
      plainThrownCode(() => writeSourceTailRequest(ownerId, s as Float32Array, t as Float32Array)),
    ).toBe(code);
  });
});
