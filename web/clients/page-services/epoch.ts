// The sign-in commands as the page calls them, and the auth epoch the page has been handed: it
// only grows, so a late answer of an older sign-in operation can never move the page back.
import type { Invoke, InvokeArgs } from "../bridge";
import { AuthError, toAuthError } from "../errors";
import { isSafeIntegerIn } from "../validate";

export type AuthCommand =
  | "auth_fetch"
  | "auth_cancel"
  | "auth_store_load"
  | "auth_store_save"
  | "auth_store_clear"
  | "auth_install"
  | "auth_begin"
  | "auth_invalidate";

/** Calls a sign-in command; any rejection becomes an AuthError (a bare sign-in code keeps its
 *  code, anything else is "auth_transport_unavailable"). */
export async function invokeAuth(
  invoke: Invoke,
  command: AuthCommand,
  args: InvokeArgs = {},
): Promise<unknown> {
  try {
    return await invoke(command, args);
  } catch (failure) {
    throw toAuthError(failure);
  }
}

const MAX_EPOCH = 4_294_967_295;

/** The ports that rotate the native sign-in epoch, and the last epoch they handed out. */
export interface EpochPorts {
  /** 0 before the first rotation; only grows. */
  readonly lastEpoch: number;
  /** A new epoch for a sign-in operation (`auth_begin`). */
  begin(): Promise<number>;
  /** A new epoch that drops the native sign-in (`auth_invalidate`). */
  invalidate(): Promise<number>;
}

export function createEpochPorts(invoke: Invoke): EpochPorts {
  let lastEpoch = 0;
  const rotate = async (command: "auth_begin" | "auth_invalidate"): Promise<number> => {
    const epoch = await invokeAuth(invoke, command);
    if (!isSafeIntegerIn(epoch, 1, MAX_EPOCH)) {
      throw new AuthError("auth_request_rejected");
    }
    // Checked when the answer arrives, so of two rotations in flight only answers that still
    // move forward are taken.
    if (epoch <= lastEpoch) {
      throw new AuthError("auth_stale_operation");
    }
    lastEpoch = epoch;
    return epoch;
  };
  return {
    get lastEpoch() {
      return lastEpoch;
    },
    begin: () => rotate("auth_begin"),
    invalidate: () => rotate("auth_invalidate"),
  };
}
