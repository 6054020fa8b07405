// The two inputs a stream starts from, checked before anything is sent: the generation config and
// the initial history. The pose feed of the answer playback checks its inputs with these too.
import type { GenerationConfig } from "../shared-data";
import { isSafeIntegerIn, plainDataValues } from "../validate";
import { pcmError } from "./codes";
import {
  BODY_VALUES,
  HISTORY_FACE_VALUES,
  HISTORY_SOURCE_VALUES,
  rotationsAreUnit,
} from "./formats";

export type { GenerationConfig };

/** An initial history as the client keeps and sends it. */
export interface InitialHistory {
  readonly source: readonly number[];
  readonly face: readonly number[];
}

const CONFIG_KEYS = ["bodySteps", "faceSteps", "bodyStyle", "faceStyle", "seed"];
const DENOISE_STEPS = 4;
const MAX_BODY_STYLE = 82;
const MAX_FACE_STYLE = 96;
const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

/** The ranges a generation config's styles and seed must lie in (each bound included). */
export const GENERATION_CONFIG_LIMITS = Object.freeze({
  maxBodyStyle: MAX_BODY_STYLE,
  maxFaceStyle: MAX_FACE_STYLE,
  minSeed: INT32_MIN,
  maxSeed: INT32_MAX,
});

/** A frozen plain copy of a generation config, or the plain error
 *  `animation_pcm_invalid_config`. */
export function validateGenerationConfig(value: unknown): GenerationConfig {
  const v = plainDataValues(value, CONFIG_KEYS);
  if (
    v === undefined ||
    v.bodySteps !== DENOISE_STEPS ||
    v.faceSteps !== DENOISE_STEPS ||
    !isSafeIntegerIn(v.bodyStyle, 0, MAX_BODY_STYLE) ||
    !isSafeIntegerIn(v.faceStyle, 0, MAX_FACE_STYLE) ||
    !isSafeIntegerIn(v.seed, INT32_MIN, INT32_MAX)
  ) {
    throw pcmError("animation_pcm_invalid_config");
  }
  return Object.freeze({
    bodySteps: DENOISE_STEPS,
    faceSteps: DENOISE_STEPS,
    bodyStyle: v.bodyStyle,
    faceStyle: v.faceStyle,
    seed: v.seed,
  });
}

/** A copy of `values` when it is an array, a 32-bit or a 64-bit float array of `length` values,
 *  each finite and still finite as a 32-bit float (what the native side reads it as). */
function floatValues(values: unknown, length: number): number[] | undefined {
  const listed =
    Array.isArray(values) || values instanceof Float32Array || values instanceof Float64Array;
  if (!listed || values.length !== length) {
    return undefined;
  }
  const copy = new Array<number>(length);
  for (let i = 0; i < length; i += 1) {
    const x: unknown = values[i];
    if (typeof x !== "number" || !Number.isFinite(x) || !Number.isFinite(Math.fround(x))) {
      return undefined;
    }
    copy[i] = x;
  }
  return copy;
}

/** A frozen plain copy of an initial history (`source` 5 body frames with unit rotations, `face` 4
 *  face frames), or the plain error `animation_pcm_invalid_history`. */
export function validateInitialHistory(value: unknown): InitialHistory {
  const v = plainDataValues(value, ["source", "face"]);
  const source = v && floatValues(v.source, HISTORY_SOURCE_VALUES);
  const face = v && floatValues(v.face, HISTORY_FACE_VALUES);
  // The rotations are judged as the native side reads them: as 32-bit floats.
  if (
    source === undefined ||
    face === undefined ||
    !rotationsAreUnit(Float32Array.from(source), HISTORY_SOURCE_VALUES / BODY_VALUES)
  ) {
    throw pcmError("animation_pcm_invalid_history");
  }
  return Object.freeze({ source: Object.freeze(source), face: Object.freeze(face) });
}
