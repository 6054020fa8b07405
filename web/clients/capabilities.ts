// What the client can do in this build, as `runtime_capabilities` reports it: the page reads it
// to decide which optional features it offers, and never fails over it.
import type { Invoke } from "./bridge";
import { isPlainRecord } from "./validate";

export interface RuntimeCapabilitiesView {
  /** "available" only when the record says exactly that. */
  readonly updater: "available" | "unconfigured";
  readonly characterMemoryDebug: boolean;
  readonly tessaryTestConfirmation: boolean;
  /** The answer as it came (null when the read failed), for the developer tools page. */
  readonly record: unknown;
}

/** Reads the capabilities once. The record is used without validation: each feature is offered
 *  only on its exact value, and a failed read, or an answer that is no record, offers none. */
export async function readRuntimeCapabilities(invoke: Invoke): Promise<RuntimeCapabilitiesView> {
  let record: unknown;
  try {
    record = await invoke("runtime_capabilities", {});
  } catch {
    record = null;
  }
  const fields = isPlainRecord(record) ? record : {};
  return Object.freeze({
    updater: fields.updater === "available" ? "available" : "unconfigured",
    characterMemoryDebug: fields.characterMemoryDebug === true,
    tessaryTestConfirmation: fields.tessaryTestConfirmation === true,
    record,
  });
}
