// The size limits of the developer bridge count JSON text characters.

/** The length of `value`'s JSON text, or undefined when it has none (a function, a BigInt, a
 *  cycle). */
export function jsonLength(value: unknown): number | undefined {
  try {
    return JSON.stringify(value)?.length;
  } catch {
    return undefined;
  }
}
