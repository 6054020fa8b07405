// Value checks that every page validator builds on: record shapes, bounded integers, text
// measures and the UUID patterns.
//
// Wherever a length rule counts "characters", it counts UTF-16 code units (`String.length`): the
// unit the native side counts in, so both sides refuse the same texts. Byte limits count UTF-8.

/** A JSON object as a validator reads it. */
export type PlainRecord = Readonly<Record<string, unknown>>;

/** An object that is neither null nor an array. */
export function isPlainRecord(value: unknown): value is PlainRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A plain record whose own keys are every key of `required` and otherwise only keys of
 *  `optional`. */
export function hasExactKeys(
  value: unknown,
  required: readonly string[],
  optional: readonly string[] = [],
): value is PlainRecord {
  if (!isPlainRecord(value)) {
    return false;
  }
  const own = Reflect.ownKeys(value);
  return (
    required.every((key) => Object.hasOwn(value, key)) &&
    own.every(
      (key) => typeof key === "string" && (required.includes(key) || optional.includes(key)),
    )
  );
}

/** The values of a plain record that holds exactly `keys`, read without running any code of the
 *  value: its prototype is the plain object prototype or none, it has no symbol keys, and every
 *  key is an enumerable data property (no getter). Undefined when the value is anything else. */
export function plainDataValues(
  value: unknown,
  keys: readonly string[],
): Readonly<Record<string, unknown>> | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return undefined;
  }
  const prototype: unknown = Object.getPrototypeOf(value);
  if (prototype !== Object.prototype && prototype !== null) {
    return undefined;
  }
  const own = Reflect.ownKeys(value);
  if (own.length !== keys.length || !keys.every((key) => own.includes(key))) {
    return undefined;
  }
  const values: Record<string, unknown> = {};
  for (const key of keys) {
    const property = Object.getOwnPropertyDescriptor(value, key);
    if (property === undefined || !property.enumerable || !("value" in property)) {
      return undefined;
    }
    values[key] = property.value;
  }
  return values;
}

/** The elements of a plain array, read without running any code of the value: its prototype is
 *  the array prototype, its own keys are exactly its indexes and `length`, and every element is an
 *  enumerable data property (no hole, no getter, no extra property). Undefined when the value is
 *  anything else. */
export function plainDataArray(value: unknown): readonly unknown[] | undefined {
  if (!Array.isArray(value) || Object.getPrototypeOf(value) !== Array.prototype) {
    return undefined;
  }
  const own = Reflect.ownKeys(value);
  const length = value.length;
  if (own.length !== length + 1) {
    return undefined;
  }
  const elements: unknown[] = [];
  for (let index = 0; index < length; index += 1) {
    const element = Object.getOwnPropertyDescriptor(value, index);
    if (element === undefined || !element.enumerable || !("value" in element)) {
      return undefined;
    }
    elements.push(element.value);
  }
  return elements;
}

/** Throws a plain error with `text` unless `condition` holds: the validators' one way to refuse. */
export function ensure(condition: boolean, text: string): asserts condition {
  if (!condition) {
    throw new Error(text);
  }
}

/** Whether `value` is one of `options`. */
export function oneOf<const T extends readonly unknown[]>(
  value: unknown,
  options: T,
): value is T[number] {
  return options.includes(value);
}

/** A safe integer from `min` to `max`, both included. */
export function isSafeIntegerIn(value: unknown, min: number, max: number): value is number {
  return Number.isSafeInteger(value) && (value as number) >= min && (value as number) <= max;
}

/** A count: a safe integer of at least 0. */
export function isCount(value: unknown): value is number {
  return isSafeIntegerIn(value, 0, Number.MAX_SAFE_INTEGER);
}

/** A positive count: a safe integer of at least 1. */
export function isPositiveCount(value: unknown): value is number {
  return isSafeIntegerIn(value, 1, Number.MAX_SAFE_INTEGER);
}

/** A short text: a non-empty string of at most `max` characters (80 unless a rule says
 *  otherwise). */
export function isShortText(value: unknown, max = 80): value is string {
  return typeof value === "string" && value.length > 0 && value.length <= max;
}

const encoder = new TextEncoder();

/** The length of `text` in UTF-8 bytes (a lone surrogate counts as the three bytes of U+FFFD,
 *  as it would be sent). */
export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** Whether `text` holds a NUL character. */
export function hasNul(text: string): boolean {
  return text.includes("\u0000");
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** Whether `text` holds a surrogate that is not half of a pair, which UTF-8 cannot carry. */
export function hasLoneSurrogate(text: string): boolean {
  return LONE_SURROGATE.test(text);
}

// Four UUID patterns that differ on purpose: keep each where its rule asks for it.

/** Lower-case UUID text of versions 1 to 8 with the standard variant: the service's ids. */
export const UUID_PATTERN =
  /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** The same with letters of either case: the request ids of the sign-in exchanges. */
export const UUID_ANY_CASE_PATTERN =
  /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;

/** Lower-case UUID text of version 4 only: ids the page mints for its write requests. */
export const UUID_V4_PATTERN =
  /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** Lower-case UUID text with any version and variant digit: the device link's connection and
 *  device ids, which the native side only checks for the canonical form. */
export const CANONICAL_ID_PATTERN =
  /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** Whether `value` is a string that `pattern` matches whole. */
export function matches(value: unknown, pattern: RegExp): value is string {
  return typeof value === "string" && pattern.test(value);
}
