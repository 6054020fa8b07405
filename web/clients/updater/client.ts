// The updater commands as the page calls them: a check that answers what the update channel
// offers, and an install of the version the user saw. Every failure is an UpdaterError.
import type { Invoke } from "../bridge";
import { UpdaterError, toUpdaterError } from "../errors";
import { hasExactKeys } from "../validate";

export type UpdateCheckResult =
  | { readonly kind: "up-to-date" }
  | { readonly kind: "available"; readonly version: string; readonly notes: string | null };

export interface UpdaterClient {
  /** Asks the update channel; only when the user asks. */
  check(): Promise<UpdateCheckResult>;
  /** Downloads, verifies and installs `expectedVersion`, which the native side checks against
   *  what the channel offers now. In the product a successful install ends the client before it
   *  answers. */
  install(expectedVersion: string): Promise<void>;
}

async function call(invoke: Invoke, command: string, args: Record<string, unknown>) {
  try {
    return await invoke(command, args);
  } catch (failure) {
    throw toUpdaterError(failure);
  }
}

export function createUpdaterClient(invoke: Invoke): UpdaterClient {
  return {
    async check() {
      const answer = await call(invoke, "update_check", {});
      if (answer === null) {
        return Object.freeze({ kind: "up-to-date" });
      }
      // Exactly the two keys, as every page validator reads a record.
      if (
        hasExactKeys(answer, ["version", "notes"]) &&
        typeof answer.version === "string" &&
        answer.version !== "" &&
        (answer.notes === null || typeof answer.notes === "string")
      ) {
        return Object.freeze({ kind: "available", version: answer.version, notes: answer.notes });
      }
      throw new UpdaterError("updater_check_failed");
    },

    async install(expectedVersion) {
      if (typeof expectedVersion !== "string" || expectedVersion === "") {
        throw new UpdaterError("updater_version_mismatch");
      }
      await call(invoke, "update_install", { expectedVersion });
    },
  };
}
