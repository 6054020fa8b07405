// What the shell and the command layer refuse before any handler runs, with their own texts:
// unknown names, windows not granted the command, and arguments that cannot be taken.
//
// Deliberately stricter than the native side in three ways, so that a mistake in page code fails
// in tests rather than going unnoticed: an argument key the command does not take is refused (the
// native layer ignores it, so a misspelt optional key would silently reach nothing), arguments that
// are not an object are refused, and bytes are accepted only by the commands that take a raw body
// (the native layer ignores the payload of a command without JSON arguments).
import { commandSpec, type ArgSpec, type ArgType, type CommandSpec } from "./catalogue";

/** A call's payload as the shell decodes it: JSON arguments, or a raw byte body. */
export type Payload = { readonly json: unknown } | { readonly bytes: Uint8Array };

// ---- the native refusal texts ----

export const unknownCommandText = (command: string) => `command ${command} not found`;

export const notAllowedText = (command: string, window: string) =>
  `command ${command} is not allowed for the window labelled ${window}`;

export const missingArgumentText = (command: string, key: string) =>
  `command ${command} missing required key ${key}`;

export const bytesPayloadArgumentText = (command: string, key: string) =>
  `command ${command} expected a value for key ${key} but the IPC call used a bytes payload`;

export const invalidArgumentText = (command: string, key: string, readerMessage: string) =>
  `invalid args \`${key}\` for command \`${command}\`: ${readerMessage}`;

// ---- the double's own, stricter refusals ----

export const extraArgumentText = (command: string, key: string) =>
  `command ${command} does not take key ${key}`;

export const bytesPayloadText = (command: string) =>
  `command ${command} takes JSON arguments but the IPC call used a bytes payload`;

export const notAnObjectText = (command: string) =>
  `command ${command} takes its arguments as one JSON object`;

// ---- argument reading, with the native reader's messages ----

export function kindName(v: unknown): string {
  if (v === null) {
    return "null";
  }
  if (Array.isArray(v)) {
    return "an array";
  }
  switch (typeof v) {
    case "boolean":
      return "a boolean";
    case "number":
      return Number.isInteger(v) ? "an integer" : "a number";
    case "string":
      return "a string";
    default:
      return "an object";
  }
}

const wrongType = (key: string, v: unknown, expected: string) =>
  `\`${key}\`: expected ${expected}, found ${kindName(v)}`;

// Integer widths by their exclusive upper limit; "-0" reads as 0, any other negative is out of range.
const INTEGER_LIMITS: Readonly<Record<string, readonly [number, string]>> = {
  u8: [2 ** 8, "u8"],
  u16: [2 ** 16, "u16"],
  u32: [2 ** 32, "u32"],
  u64: [2 ** 64, "u64"],
  "safe-integer": [2 ** 53, "safe integers"],
};

function integerMessage(key: string, v: unknown, width: string): string | undefined {
  if (typeof v !== "number") {
    return wrongType(key, v, "an integer");
  }
  if (!Number.isInteger(v)) {
    return `\`${key}\`: expected an integer, found a number with a fraction or an exponent`;
  }
  const [limit, name] = INTEGER_LIMITS[width]!;
  return (v < 0 && !Object.is(v, -0)) || v >= limit
    ? `\`${key}\`: integer outside ${name}`
    : undefined;
}

/** Why the native side cannot read `v` as `type`, or undefined when it can. */
export function readerMessage(key: string, type: ArgType, v: unknown): string | undefined {
  switch (type) {
    case "any":
      return undefined;
    case "text":
      return typeof v === "string" ? undefined : wrongType(key, v, "a string");
    case "boolean":
      return typeof v === "boolean" ? undefined : wrongType(key, v, "a boolean");
    case "bytes":
      if (!Array.isArray(v)) {
        return wrongType(key, v, "an array of bytes");
      }
      for (const element of v) {
        const message = integerMessage(key, element, "u8");
        if (message !== undefined) {
          return message;
        }
      }
      return undefined;
    default:
      return integerMessage(key, v, type);
  }
}

function argumentRefusal(
  spec: CommandSpec,
  args: readonly ArgSpec[],
  payload: Payload,
): string | undefined {
  const command = spec.nativeName;
  if (!("json" in payload)) {
    return args.length > 0
      ? bytesPayloadArgumentText(command, args[0]!.name)
      : bytesPayloadText(command);
  }
  const json = payload.json;
  if (typeof json !== "object" || json === null || Array.isArray(json)) {
    return args.some((a) => a.optional !== true)
      ? missingArgumentText(command, args.find((a) => a.optional !== true)!.name)
      : notAnObjectText(command);
  }
  const members = json as Record<string, unknown>;
  for (const arg of args) {
    const present = Object.hasOwn(members, arg.name);
    const v = members[arg.name];
    if (!present) {
      if (arg.optional !== true) {
        return missingArgumentText(command, arg.name);
      }
      continue;
    }
    if (arg.optional === true && v === null) {
      continue;
    }
    const message = readerMessage(arg.name, arg.type, v);
    if (message !== undefined) {
      return invalidArgumentText(command, arg.name, message);
    }
  }
  const extra = Object.keys(members).find((key) => !args.some((a) => a.name === key));
  return extra === undefined ? undefined : extraArgumentText(command, extra);
}

/** The refusal text of a call the shell or the command layer would refuse, or undefined when the
 *  call reaches its handler. A JSON payload for a raw-body command reaches it: the handler
 *  answers with its own code. */
export function shellRefusal(
  command: string,
  window: string,
  payload: Payload,
): string | undefined {
  const spec = commandSpec(command);
  if (spec === undefined) {
    return unknownCommandText(command);
  }
  if (!(spec.windows as readonly string[]).includes(window)) {
    return notAllowedText(spec.nativeName, window);
  }
  return spec.args === "raw" ? undefined : argumentRefusal(spec, spec.args, payload);
}
