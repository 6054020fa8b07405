// The sign-in exchange's fixed parts: the seven routes on the service's origin, and the value rules
// that the sign-in client and its guarded fetch share. Each rule answers the checked value or
// throws an AuthError with its own code.
//
// "Trimmed" is always `String.prototype.trim`, and a blank is a character that it removes.
import { AuthError, type AuthCode } from "../errors";
import {
  UUID_ANY_CASE_PATTERN,
  hasExactKeys,
  isPlainRecord,
  isSafeIntegerIn,
  utf8Length,
  type PlainRecord,
} from "../validate";

// ---- the routes ----

export const AUTH_OPERATIONS = [
  "username",
  "email",
  "signup",
  "sendotp",
  "verifyotp",
  "session",
  "logout",
] as const;
export type AuthOperation = (typeof AUTH_OPERATIONS)[number];

const AUTH_PATHS: Readonly<Record<AuthOperation, string>> = {
  username: "/api/auth/sign-in/username",
  email: "/api/auth/sign-in/email",
  signup: "/api/auth/sign-up/email",
  sendotp: "/api/auth/email-otp/send-verification-otp",
  verifyotp: "/api/auth/email-otp/verify-email",
  session: "/api/auth/get-session",
  logout: "/api/auth/sign-out",
};

/** The service's origin, fixed when the page is built. */
export const SERVICE_ORIGIN: string = __VELTARO_SERVICE_ORIGIN__;

/** What the sign-in client's base URL is: the origin and the sign-in service's path. */
export const authBaseUrl = (origin: string): string => `${origin}/api/auth`;

export type AuthEndpointMap = Readonly<Record<AuthOperation, string>>;

/** Each operation's full URL on `origin`, which must be in URL normal form: the guarded fetch
 *  recognises a route only by its exact text. */
export function authEndpointMap(origin: string): AuthEndpointMap {
  const map = {} as Record<AuthOperation, string>;
  for (const op of AUTH_OPERATIONS) {
    map[op] = origin + AUTH_PATHS[op];
  }
  return Object.freeze(map);
}

/** The one operation whose route is read with GET; all others are POST. */
export const methodOf = (op: AuthOperation): "GET" | "POST" => (op === "session" ? "GET" : "POST");

// ---- the value rules ----

/** Throws the AuthError of `code`. */
export function fail(code: AuthCode): never {
  throw new AuthError(code);
}

const TOKEN_PATTERN = /^[A-Za-z0-9._~+/-]{20,4096}=*$/;
const MAX_TOKEN_BYTES = 8192;

/** A bearer token as the service hands it out. */
export function isTokenSyntax(value: unknown): value is string {
  return (
    typeof value === "string" &&
    value.length <= MAX_TOKEN_BYTES &&
    utf8Length(value) <= MAX_TOKEN_BYTES &&
    TOKEN_PATTERN.test(value)
  );
}

/** A request id of the sign-in exchange: UUID text, letters of either case. */
export function isRequestId(value: unknown): value is string {
  return typeof value === "string" && UUID_ANY_CASE_PATTERN.test(value);
}

/** An auth epoch: 1 to 4294967295, else "auth_request_rejected". */
export function checkAuthEpoch(value: unknown): number {
  return isSafeIntegerIn(value, 1, 4_294_967_295) ? value : fail("auth_request_rejected");
}

const EMAIL_PATTERN =
  /^(?!\.)(?!.*\.\.)([A-Za-z0-9_'+\-.]*)[A-Za-z0-9_+-]@([A-Za-z0-9][A-Za-z0-9-]*\.)+[A-Za-z]{2,}$/;
const MAX_EMAIL_LENGTH = 320;

/** An e-mail address by the rule that the client's own check of identities agrees with. */
export function isValidEmail(value: unknown): value is string {
  return typeof value === "string" && value.length <= MAX_EMAIL_LENGTH && EMAIL_PATTERN.test(value);
}

const lengthIn = (text: string, min: number, max: number) =>
  text.length >= min && text.length <= max;

export interface Credentials {
  /** Trimmed. */
  readonly username: string;
  readonly password: string;
}

/** Sign-in credentials, else "auth_invalid_credentials". A user name with an at sign must be an
 *  e-mail address; any other is at most 128 characters. */
export function checkCredentials(value: unknown): Credentials {
  if (!hasExactKeys(value, ["username", "password"])) {
    return fail("auth_invalid_credentials");
  }
  const { username, password } = value;
  if (typeof username !== "string" || typeof password !== "string") {
    return fail("auth_invalid_credentials");
  }
  const trimmed = username.trim();
  const nameValid = trimmed.includes("@") ? isValidEmail(trimmed) : lengthIn(trimmed, 1, 128);
  if (!nameValid || !lengthIn(password, 1, 512)) {
    return fail("auth_invalid_credentials");
  }
  return { username: trimmed, password };
}

export interface Registration {
  /** Trimmed. */
  readonly name: string;
  readonly email: string;
  readonly password: string;
}

/** A new account's fields, else "auth_registration_rejected". */
export function checkRegistration(value: unknown): Registration {
  if (!hasExactKeys(value, ["name", "email", "password"])) {
    return fail("auth_registration_rejected");
  }
  const { name, email, password } = value;
  if (
    typeof name !== "string" ||
    !lengthIn(name.trim(), 1, 128) ||
    !isValidEmail(email) ||
    typeof password !== "string" ||
    !lengthIn(password, 8, 128)
  ) {
    return fail("auth_registration_rejected");
  }
  return { name: name.trim(), email, password };
}

const CODE_PATTERN = /^[0-9]{6}$/;

/** The address of an e-mail verification and, where one is given, its six-digit code, else
 *  "auth_registration_rejected". */
export function checkOneTimeCode(email: unknown, code?: unknown): void {
  const codeValid = code === undefined || (typeof code === "string" && CODE_PATTERN.test(code));
  if (!isValidEmail(email) || !codeValid) {
    fail("auth_registration_rejected");
  }
}

// ---- identities ----

export interface AuthIdentity {
  /** "marlect:" and the user id. */
  readonly subject: string;
  readonly displayName: string;
  readonly provider: "marlect";
  readonly email?: string;
}

const SUBJECT_PREFIX = "marlect:";
const MAX_ID_LENGTH = 256;

/** The subject of the user with `userId`. */
export const subjectOf = (userId: string): string => SUBJECT_PREFIX + userId;

/** Whether `value` is "marlect:" followed by 1 to 256 characters. */
export function isSubject(value: unknown): value is string {
  return (
    typeof value === "string" &&
    value.startsWith(SUBJECT_PREFIX) &&
    lengthIn(value, SUBJECT_PREFIX.length + 1, SUBJECT_PREFIX.length + MAX_ID_LENGTH)
  );
}

/** A frozen copy of an identity (of `expectedSubject`, when given), else
 *  "auth_invalid_response". */
export function checkIdentity(value: unknown, expectedSubject?: string): AuthIdentity {
  if (!hasExactKeys(value, ["subject", "displayName", "provider"], ["email"])) {
    return fail("auth_invalid_response");
  }
  const { subject, displayName, provider } = value;
  const hasEmail = Object.hasOwn(value, "email");
  if (
    provider !== "marlect" ||
    !isSubject(subject) ||
    typeof displayName !== "string" ||
    !lengthIn(displayName, 1, MAX_ID_LENGTH) ||
    (hasEmail && !isValidEmail(value.email)) ||
    (expectedSubject !== undefined && subject !== expectedSubject)
  ) {
    return fail("auth_invalid_response");
  }
  return Object.freeze(
    hasEmail
      ? { subject, displayName, provider, email: value.email as string }
      : { subject, displayName, provider },
  );
}

const isId = (value: unknown): value is string =>
  typeof value === "string" && lengthIn(value, 1, MAX_ID_LENGTH);

/** The id of a record that must have one (a user's, a session's), else "auth_invalid_response". */
export function idOf(record: unknown): string {
  const id = isPlainRecord(record) ? record.id : undefined;
  return isId(id) ? id : fail("auth_invalid_response");
}

const DISPLAY_NAME_SOURCES = ["displayUsername", "name", "username", "email"] as const;
const DEFAULT_DISPLAY_NAME = "Marlect 用户";

/** The identity that a `session` answer names, else "auth_invalid_response". */
export function sessionToIdentity(body: unknown): AuthIdentity {
  if (!isPlainRecord(body)) {
    return fail("auth_invalid_response");
  }
  idOf(body.session);
  const userId = idOf(body.user);
  const user = body.user as PlainRecord;
  const source = DISPLAY_NAME_SOURCES.map((key) => user[key]).find(
    (text): text is string => typeof text === "string" && text.trim() !== "",
  );
  const displayName = (source ?? DEFAULT_DISPLAY_NAME).slice(0, MAX_ID_LENGTH);
  const identity = { subject: subjectOf(userId), displayName, provider: "marlect" as const };
  return Object.freeze(isValidEmail(user.email) ? { ...identity, email: user.email } : identity);
}

// ---- service errors and replies ----

const OTP_ERROR_CODES: readonly unknown[] = ["INVALID_OTP", "OTP_EXPIRED", "TOO_MANY_ATTEMPTS"];

/** The code of a service error answered to a registration or a code exchange. */
export function registrationErrorCode(error: unknown): AuthCode {
  const fields = isPlainRecord(error) ? error : {};
  if (OTP_ERROR_CODES.includes(fields.code)) {
    return "auth_invalid_otp";
  }
  const status = typeof fields.status === "number" ? fields.status : 500;
  if (status === 429) {
    return "auth_rate_limited";
  }
  return status >= 500 ? "auth_transport_unavailable" : "auth_registration_rejected";
}

/** What `auth_fetch` answers: the service's answer to one exchange. */
export interface AuthReply {
  readonly schemaVersion: 1;
  readonly status: number;
  readonly contentType: string | null;
  readonly setAuthToken: string | null;
  readonly bodyText: string;
}

const REPLY_KEYS = ["schemaVersion", "status", "contentType", "setAuthToken", "bodyText"];

/** An `auth_fetch` answer, else "auth_invalid_response". Redirects and informational statuses are
 *  never answers. */
export function checkAuthReply(value: unknown): AuthReply {
  if (!hasExactKeys(value, REPLY_KEYS)) {
    return fail("auth_invalid_response");
  }
  const { schemaVersion, status, contentType, setAuthToken, bodyText } = value;
  const valid =
    schemaVersion === 1 &&
    isSafeIntegerIn(status, 200, 599) &&
    !(status >= 300 && status <= 399) &&
    (contentType === null ||
      (typeof contentType === "string" &&
        contentType.length <= 256 &&
        !/[\r\n]/.test(contentType))) &&
    (setAuthToken === null || isTokenSyntax(setAuthToken)) &&
    typeof bodyText === "string" &&
    utf8Length(bodyText) <= 16384;
  return valid
    ? Object.freeze({
        schemaVersion: 1,
        status: status as number,
        contentType: contentType as string | null,
        setAuthToken: setAuthToken as string | null,
        bodyText: bodyText as string,
      })
    : fail("auth_invalid_response");
}
