// The codes a direct session's preparation and close fail with, and the wrapping that turns what a
// service step threw into the step's own code.
import { API_CODES, codeError, failureText } from "../../clients/errors";

/** The codes raised by the direct session modules themselves. */
export type DirectSessionCode =
  | "direct_catalog_unavailable"
  | "direct_audio_unverified"
  | "direct_profile_unavailable"
  | "direct_invalid_profile"
  | "direct_session_unavailable"
  | "direct_invalid_session"
  | "direct_session_closed"
  | "direct_session_timeout"
  | "direct_cancelled"
  | "direct_cleanup_unconfirmed"
  | "character_config_invalid";

/** A plain error whose message is `code`, as every direct failure is. */
export function directError(code: DirectSessionCode): Error {
  return codeError(code);
}

// Failures that already say what went wrong better than the step's code would.
const PASSED_THROUGH: readonly string[] = [
  "api_not_found",
  "direct_invalid_session",
  "direct_context_unavailable",
  "direct_context_not_configured",
  "direct_context_scope_mismatch",
  "direct_cleanup_unconfirmed",
];

// The service's refusals of a session (every "api_direct_" code), which the page reports under
// their own names.
const SERVICE_REFUSALS: readonly string[] = API_CODES.filter((code) =>
  code.startsWith("api_direct_"),
);

/** Runs one service step; a failure becomes `code`, except those above: the pass-through ones
 *  unchanged, the service's refusals without their "api_" prefix. A cancellation is no
 *  exception, so it surfaces as the step's code. */
export async function withDirectCode<T>(code: DirectSessionCode, step: () => Promise<T>): Promise<T> {
  try {
    return await step();
  } catch (failure) {
    const text = failureText(failure);
    if (text !== undefined && PASSED_THROUGH.includes(text)) {
      throw failure;
    }
    if (text !== undefined && SERVICE_REFUSALS.includes(text)) {
      throw codeError(text.slice("api_".length));
    }
    throw directError(code);
  }
}
