// Error families of the page clients: every failure becomes one code of the client's family, so no
// native text ever reaches the screen.

/** A family of codes: the listed codes, the code that stands for anything else, and how the text
 *  to look up is taken from a failure. */
export interface ErrorFamily<Code extends string> {
  readonly codes: readonly Code[];
  readonly fallback: Code;
  /** The failure's text, or undefined when it has none this family reads. */
  readonly textOf: (failure: unknown) => string | undefined;
}

/** The text of a failure as most families read it: the bare string of a rejection, or the message
 *  of an error object (a DOMException included). */
export function failureText(failure: unknown): string | undefined {
  if (typeof failure === "string") {
    return failure;
  }
  if (failure instanceof Error) {
    return failure.message;
  }
  if (typeof DOMException !== "undefined" && failure instanceof DOMException) {
    return failure.message;
  }
  return undefined;
}

/** The one normalisation rule: a listed code stays, anything else becomes the family's fallback. */
export function normaliseFailure<Code extends string>(
  failure: unknown,
  family: ErrorFamily<Code>,
): Code {
  const text = family.textOf(failure);
  return text !== undefined && (family.codes as readonly string[]).includes(text)
    ? (text as Code)
    : family.fallback;
}

/** Builds a family over a code list, reading failures with `failureText` unless told otherwise. */
export function errorFamily<const Codes extends readonly string[]>(
  codes: Codes,
  fallback: Codes[number],
  textOf: (failure: unknown) => string | undefined = failureText,
): ErrorFamily<Codes[number]> {
  return { codes, fallback, textOf };
}

/** An error of a family: its code is both its message and its `code`. */
export abstract class FamilyError<Code extends string> extends Error {
  readonly code: Code;
  constructor(code: Code) {
    super(code);
    this.code = code;
  }
}

/** An error of a family whose errors have their own type but carry the code only as their message
 *  (no `code` field). */
export abstract class MessageFamilyError<Code extends string> extends Error {
  constructor(code: Code) {
    super(code);
  }
}

/** A plain error whose message is the code: the error of the families that carry no `code`
 *  field (animation, recorded history, microphone capture, ...). */
export function codeError(code: string): Error {
  return new Error(code);
}

/** Any failure as a plain error of the family. */
export function toCodeError<Code extends string>(
  failure: unknown,
  family: ErrorFamily<Code>,
): Error {
  return codeError(normaliseFailure(failure, family));
}

/** Any failure as an error of the family's own type (which takes the code as its one argument):
 *  an error of that type passes unchanged. */
export function toFamilyError<Code extends string, E extends Error>(
  failure: unknown,
  family: ErrorFamily<Code>,
  type: new (code: Code) => E,
): E {
  return failure instanceof type ? failure : new type(normaliseFailure(failure, family));
}

// ---- sign-in ----

export const AUTH_CODES = [
  "auth_invalid_otp",
  "auth_registration_rejected",
  "auth_verification_required",
  "auth_rate_limited",
  "auth_invalid_credentials",
  "auth_transport_unavailable",
  "auth_request_rejected",
  "auth_timeout",
  "auth_cancelled",
  "auth_invalid_response",
  "auth_session_expired",
  "auth_token_rotation_unverified",
  "auth_store_unavailable",
  "auth_local_clear_failed",
  "auth_stale_operation",
] as const;
export type AuthCode = (typeof AUTH_CODES)[number];

export class AuthError extends FamilyError<AuthCode> {
  override readonly name = "AuthError";
}

// The sign-in family reads bare strings only: an ordinary error whose message happens to be a
// sign-in code is still a transport failure. Its own errors pass unchanged.
export const AUTH_FAMILY = errorFamily(AUTH_CODES, "auth_transport_unavailable", (failure) =>
  failure instanceof AuthError ? failure.code : typeof failure === "string" ? failure : undefined,
);

/** Any failure of a sign-in command as an AuthError. */
export function toAuthError(failure: unknown): AuthError {
  return toFamilyError(failure, AUTH_FAMILY, AuthError);
}

// ---- service API ----

export const API_CODES = [
  "api_request_rejected",
  "api_not_authenticated",
  "api_stale_operation",
  "api_cancelled",
  "api_timeout",
  "api_transport_unavailable",
  "api_invalid_response",
  "api_response_too_large",
  "api_permission_denied",
  "api_not_found",
  "api_request_failed",
  "api_direct_context_unavailable",
  "api_direct_context_not_configured",
  "api_direct_context_scope_mismatch",
  "api_direct_cleanup_unconfirmed",
  "api_direct_daily_quota",
  "api_direct_start_rate_limit",
  "api_direct_identity_concurrency",
  "api_character_config_conflict",
] as const;
export type ApiCode = (typeof API_CODES)[number];

export class NativeApiError extends FamilyError<ApiCode> {
  override readonly name = "NativeApiError";
}

export const API_FAMILY = errorFamily(API_CODES, "api_transport_unavailable");

/** Any failure of a service request as a NativeApiError. */
export function toNativeApiError(failure: unknown): NativeApiError {
  return toFamilyError(failure, API_FAMILY, NativeApiError);
}

// ---- updater ----

export const UPDATER_CODES = [
  "updater_unconfigured",
  "updater_check_failed",
  "updater_version_mismatch",
  "updater_install_failed",
  "updater_unavailable",
] as const;
export type UpdaterCode = (typeof UPDATER_CODES)[number];

export class UpdaterError extends FamilyError<UpdaterCode> {
  override readonly name = "UpdaterError";
}

// The updater commands reject with an object whose `code` holds the code; the family reads only
// that (and its own errors), so even a bare updater code string is "updater_unavailable".
export const UPDATER_FAMILY = errorFamily(UPDATER_CODES, "updater_unavailable", (failure) => {
  if (failure instanceof UpdaterError) {
    return failure.code;
  }
  if (typeof failure === "object" && failure !== null) {
    const code: unknown = (failure as { code?: unknown }).code;
    return typeof code === "string" ? code : undefined;
  }
  return undefined;
});

/** Any failure of an updater command as an UpdaterError. */
export function toUpdaterError(failure: unknown): UpdaterError {
  return toFamilyError(failure, UPDATER_FAMILY, UpdaterError);
}
