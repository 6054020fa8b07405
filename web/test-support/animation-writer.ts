// Writes the binary answers of the animation commands from known frames, so that tests and the
// native double never carry hand-edited binaries. It writes whatever it is given, bad values
// included: a test that wants a refused answer writes a good one and changes one field.
import {
  BODY_VALUES,
  FACE_VALUES,
  FRAMES_PER_WINDOW,
  ROTATIONS,
  ROTATION_START,
  TAIL_FRAMES,
} from "../clients/animation/formats";

// ---- known frames ----

/** `frames` body frames numbered from `first`: plain values spread over -10..10 and rotations
 *  of unit length, all depending on frame and place. */
export function knownBody(frames: number, first = 0): Float32Array {
  const body = new Float32Array(frames * BODY_VALUES);
  for (let f = 0; f < frames; f += 1) {
    const n = first + f;
    const base = f * BODY_VALUES;
    for (let i = 0; i < ROTATION_START; i += 1) {
      body[base + i] = (((n * 31 + i * 7) % 201) - 100) / 10;
    }
    for (let q = 0; q < ROTATIONS; q += 1) {
      const angle = 0.013 * (n + 1) + 0.05 * q;
      const at = base + ROTATION_START + 4 * q;
      body[at] = Math.cos(angle);
      body[at + 1 + (q % 3)] = Math.sin(angle);
    }
  }
  return body;
}

/** `frames` face frames numbered from `first`, every weight in 0..1. */
export function knownFace(frames: number, first = 0): Float32Array {
  const face = new Float32Array(frames * FACE_VALUES);
  for (let i = 0; i < face.length; i += 1) {
    face[i] = ((first * FACE_VALUES + i) % 101) / 100;
  }
  return face;
}

// ---- the formats ----

const MAGIC = (text: string) =>
  new DataView(new TextEncoder().encode(text).buffer).getUint32(0, true);

/** Header words, then each section's floats, all little-endian. */
function layout(words: readonly number[], ...sections: readonly Float32Array[]): Uint8Array {
  const floats = sections.reduce((sum, s) => sum + s.length, 0);
  const bytes = new Uint8Array(4 * (words.length + floats));
  const view = new DataView(bytes.buffer);
  let at = 0;
  for (const word of words) {
    view.setUint32(at, word, true);
    at += 4;
  }
  for (const section of sections) {
    for (const value of section) {
      view.setFloat32(at, value, true);
      at += 4;
    }
  }
  return bytes;
}

const framesOf = (body: Float32Array) => body.length / BODY_VALUES;
const windowsOf = (body: Float32Array) => framesOf(body) / FRAMES_PER_WINDOW;

/** Animation result: windows, frames, source kind; body frames. */
export function writeAnimationResult(sourceKind: number, body: Float32Array): Uint8Array {
  return layout([windowsOf(body), framesOf(body), sourceKind], body);
}

/** Pose batch "APF1": magic, version 1, windows, frames, 427, 52; body frames, face frames. */
export function writePoseBatch(body: Float32Array, face: Float32Array): Uint8Array {
  return layout(
    [MAGIC("APF1"), 1, windowsOf(body), framesOf(body), BODY_VALUES, FACE_VALUES],
    body,
    face,
  );
}

/** Tail result "ATL1": magic, version 1, 60, 427; 60 body frames. */
export function writeTailResult(body: Float32Array = knownBody(TAIL_FRAMES)): Uint8Array {
  return layout([MAGIC("ATL1"), 1, framesOf(body), BODY_VALUES], body);
}

/** Replay "IRF1": magic, version 1, windows, frames, 427, 52, kind 2, 30 fps; body, face. */
export function writeBodyFaceReplay(body: Float32Array, face: Float32Array): Uint8Array {
  return layout(
    [MAGIC("IRF1"), 1, windowsOf(body), framesOf(body), BODY_VALUES, FACE_VALUES, 2, 30],
    body,
    face,
  );
}

/** Body-only replay: windows, frames, kind 2; body frames. */
export function writeBodyOnlyReplay(body: Float32Array): Uint8Array {
  return writeAnimationResult(2, body);
}

/** Recorded history "RHI1": magic, version 1, 2135, 208, 0, 0; source frames, face frames. */
export function writeRecordedHistory(source: Float32Array, face: Float32Array): Uint8Array {
  return layout([MAGIC("RHI1"), 1, source.length, face.length, 0, 0], source, face);
}

/** Recorded audio "RAU1": magic, version 1, rate 24000, sample count, channels 1, reserved 0;
 *  the samples. */
export function writeRecordedAudio(pcm: Float32Array): Uint8Array {
  return layout([MAGIC("RAU1"), 1, 24000, pcm.length, 1, 0], pcm);
}

/** A fresh ArrayBuffer holding `bytes`, as the page receives a binary answer. */
export function answerBuffer(bytes: Uint8Array): ArrayBuffer {
  return Uint8Array.from(bytes).buffer;
}
