// The shell's reading of the runtime capabilities: read again at start and whenever the settings
// drawer opens or closes, and only the newest read's answer is taken, so that a slow earlier
// answer cannot undo a newer one.
import type { Invoke } from "../clients/bridge";
import { readRuntimeCapabilities } from "../clients/capabilities";

/** What the shell takes from the capabilities. */
export interface ShellCapabilities {
  /** "available" only for exactly that text; a failed read leaves it "unconfigured". */
  readonly updater: "available" | "unconfigured";
  readonly memoryDebug: boolean;
}

export const UNREAD_CAPABILITIES: ShellCapabilities = Object.freeze({
  updater: "unconfigured",
  memoryDebug: false,
});

export interface CapabilitiesRefresh {
  /** Reads the capabilities; `apply` hears the answer unless a later refresh (or `stop`) came
   *  first. */
  refresh(): Promise<void>;
  /** Drops every answer still to come. */
  stop(): void;
}

export function createCapabilitiesRefresh(
  invoke: Invoke,
  apply: (capabilities: ShellCapabilities) => void,
): CapabilitiesRefresh {
  let latest = 0;
  return {
    async refresh() {
      latest += 1;
      const mine = latest;
      const view = await readRuntimeCapabilities(invoke);
      if (mine === latest) {
        apply(Object.freeze({ updater: view.updater, memoryDebug: view.characterMemoryDebug }));
      }
    },
    stop() {
      latest += 1;
    },
  };
}
