// The local generation profile of the recorded-audio source: what the control panel's fields give
// the worker (styles and seed; the character text stays on the page), and whether that is the
// recording's reference configuration.
import { validateGenerationConfig } from "../../clients/animation/inputs";
import { failureText } from "../../clients/errors";
import { DEFAULT_CHARACTER, type GenerationConfig } from "../../clients/shared-data";
import { hasNul, plainDataValues } from "../../clients/validate";

export const MAX_PROMPT_LENGTH = 4000;

export const PROFILE_FIELDS_EMPTY = "身体风格、面部风格和随机种子不能为空，请输入整数。";
export const PROMPT_TOO_LONG = "角色文案过长，最多 <limit> 个字符。";
export const PROFILE_INVALID =
  "身体风格需为 0–82 的整数，面部风格需为 0–96 的整数，随机种子需为 32 位有符号整数。";

/** A profile refused: its message is the text the panel shows, its code says which rule. */
export class LocalProfileError extends Error {
  override readonly name = "LocalProfileError";
  constructor(
    readonly code: string,
    text: string,
  ) {
    super(text);
  }
}

/** The control panel's fields as typed. */
export interface LocalProfileFields {
  readonly prompt: string;
  readonly bodyStyle: string;
  readonly faceStyle: string;
  readonly seed: string;
}

export interface LocalProfile extends GenerationConfig {
  /** The character text: kept on the page, never sent. */
  readonly prompt: string;
}

const PROFILE_KEYS = ["prompt", "bodySteps", "faceSteps", "bodyStyle", "faceStyle", "seed"];
const PROFILE_CODE = "ivra_local_profile_invalid";

/** A style or seed field as a number: decimal integer text, else a value the config refuses. */
function integerField(text: string): number {
  return /^[+-]?\d+$/.test(text) ? Number(text) : Number.NaN;
}

/** Checks a profile record: a plain record of exactly the six keys as plain values, a prompt of
 *  at most 4000 characters without NUL, and a generation config the worker takes. Answers a frozen
 *  copy, or throws a `LocalProfileError` with the code `ivra_local_profile_invalid` or the config
 *  validator's. */
export function validateLocalProfile(value: unknown): LocalProfile {
  const v = plainDataValues(value, PROFILE_KEYS);
  const prompt = v?.prompt;
  if (typeof prompt !== "string" || prompt.length > MAX_PROMPT_LENGTH || hasNul(prompt)) {
    throw new LocalProfileError(PROFILE_CODE, PROFILE_INVALID);
  }
  let config: GenerationConfig;
  try {
    const { prompt: _, ...numbers } = v!;
    config = validateGenerationConfig(numbers);
  } catch (failure) {
    throw new LocalProfileError(failureText(failure) ?? PROFILE_CODE, PROFILE_INVALID);
  }
  return Object.freeze({ prompt, ...config });
}

/** The profile of the control panel's fields (styles and seed trimmed). */
export function parseLocalProfile(fields: LocalProfileFields): LocalProfile {
  const bodyStyle = fields.bodyStyle.trim();
  const faceStyle = fields.faceStyle.trim();
  const seed = fields.seed.trim();
  if (bodyStyle === "" || faceStyle === "" || seed === "") {
    throw new LocalProfileError(PROFILE_CODE, PROFILE_FIELDS_EMPTY);
  }
  if (fields.prompt.length > MAX_PROMPT_LENGTH) {
    const text = PROMPT_TOO_LONG.replace("<limit>", String(MAX_PROMPT_LENGTH));
    throw new LocalProfileError(PROFILE_CODE, text);
  }
  return validateLocalProfile({
    prompt: fields.prompt,
    bodySteps: 4,
    faceSteps: 4,
    bodyStyle: integerField(bodyStyle),
    faceStyle: integerField(faceStyle),
    seed: integerField(seed),
  });
}

/** The generation config the worker is given: the profile without its text. */
export function profileGenerationConfig(profile: LocalProfile): GenerationConfig {
  return validateGenerationConfig({
    bodySteps: profile.bodySteps,
    faceSteps: profile.faceSteps,
    bodyStyle: profile.bodyStyle,
    faceStyle: profile.faceStyle,
    seed: profile.seed,
  });
}

const REFERENCE = DEFAULT_CHARACTER.onnxDemo.generationConfig;

/** Whether `config` holds the recording's reference values (body style 8, face style 23, seed -1,
 *  4 and 4 steps). */
export function isReferenceConfig(config: GenerationConfig): boolean {
  return (
    config.bodySteps === REFERENCE.bodySteps &&
    config.faceSteps === REFERENCE.faceSteps &&
    config.bodyStyle === REFERENCE.bodyStyle &&
    config.faceStyle === REFERENCE.faceStyle &&
    config.seed === REFERENCE.seed
  );
}
