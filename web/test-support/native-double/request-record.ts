// Reads a command's request record as the native command layer does: an object with exactly the
// declared keys, each of its type, or the refusal the layer would give.
import type { ArgType } from "./catalogue";
import type { CallRecord } from "./double";
import { invalidArgumentText, readerMessage } from "./shell-checks";
import { refuse, type Answer } from "./wire";

/** A field's type: an argument type, or text that may be null. */
export type FieldType = ArgType | "text-or-null";

export type RecordFields = ReadonlyArray<readonly [string, FieldType]>;

export const isAnswer = (v: unknown): v is Answer =>
  typeof v === "object" && v !== null && "kind" in v;

/** The argument `request` of `call` (or `record`, a record inside it) read against `fields`:
 *  the record, or the refusal of the first key that cannot be taken. */
export function readRequestRecord(
  call: CallRecord,
  fields: RecordFields,
  record: unknown = (call.args as { request?: unknown } | undefined)?.request,
): Record<string, unknown> | Answer {
  const refusal = (message: string) =>
    refuse(invalidArgumentText(call.command, "request", message));
  if (typeof record !== "object" || record === null || Array.isArray(record)) {
    return refusal("expected an object");
  }
  const members = record as Record<string, unknown>;
  for (const [key, type] of fields) {
    if (!Object.hasOwn(members, key)) {
      return refusal(`missing field \`${key}\``);
    }
    const v = members[key];
    const message =
      type === "text-or-null"
        ? v === null
          ? undefined
          : readerMessage(key, "text", v)
        : readerMessage(key, type, v);
    if (message !== undefined) {
      return refusal(message);
    }
  }
  const extra = Object.keys(members).find((key) => !fields.some(([name]) => name === key));
  return extra === undefined ? members : refusal(`unknown field \`${extra}\``);
}
