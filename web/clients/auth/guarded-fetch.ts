// The fetch that the sign-in client's Better Auth client is given in place of the network: it takes
// only the seven sign-in routes in exactly the shapes the sign-in client sends, and hands each as
// one `auth_fetch` of the operation's epoch to the native side, which alone talks to the service.
import { AuthError, toAuthError } from "../errors";
import { hasExactKeys, isPlainRecord, utf8Length, type PlainRecord } from "../validate";
import type { AuthPorts, AuthRequestRecord } from "./ports";
import {
  AUTH_OPERATIONS,
  checkCredentials,
  checkOneTimeCode,
  checkRegistration,
  fail,
  isRequestId,
  isTokenSyntax,
  isValidEmail,
  methodOf,
  type AuthEndpointMap,
  type AuthOperation,
  type AuthReply,
} from "./rules";

/** What the guarded fetch knows of the one operation it serves. */
export interface GuardedOperation {
  readonly authEpoch: number;
  /** Aborted when a newer operation starts. */
  readonly signal: AbortSignal;
  /** The operation's token now: empty until the service handed one out. */
  readonly token: () => string;
  /** Whether the operation is still the newest. */
  readonly isCurrent: () => boolean;
}

export interface GuardedFetchOptions {
  readonly endpoints: AuthEndpointMap;
  readonly ports: Pick<AuthPorts, "fetch" | "cancel">;
  /** New request ids (`crypto.randomUUID` unless a test says otherwise). */
  readonly requestId?: () => string;
  /** How long an exchange may take (15 s unless a test says otherwise). */
  readonly timeoutMs?: number;
}

/** A fetch as the Better Auth client calls it. */
export type GuardedFetch = (input: unknown, init?: unknown) => Promise<Response>;

export const AUTH_FETCH_TIMEOUT_MS = 15_000;
const MAX_BODY_BYTES = 4096;
const JSON_TYPE = "application/json";
const ALLOWED_HEADERS = new Set(["accept", "content-type", "authorization"]);

const rejected = (): never => fail("auth_request_rejected");

// The request's headers by lower-case name, from a Headers object, a plain object or a list of
// pairs; a name given twice is refused rather than guessed at.
function readHeaders(headers: unknown): Map<string, string> {
  let pairs: unknown[];
  if (headers === undefined || headers === null) {
    pairs = [];
  } else if (headers instanceof Headers) {
    pairs = [...headers.entries()];
  } else if (Array.isArray(headers)) {
    pairs = headers;
  } else if (isPlainRecord(headers)) {
    pairs = Object.entries(headers);
  } else {
    return rejected();
  }
  const map = new Map<string, string>();
  for (const pair of pairs) {
    if (!Array.isArray(pair) || pair.length !== 2) {
      return rejected();
    }
    const [name, value] = pair as [unknown, unknown];
    if (typeof name !== "string" || typeof value !== "string") {
      return rejected();
    }
    const key = name.toLowerCase();
    if (map.has(key)) {
      return rejected();
    }
    map.set(key, value);
  }
  return map;
}

const BODY_KEYS: Readonly<Record<Exclude<AuthOperation, "session">, readonly string[]>> = {
  username: ["username", "password", "rememberMe"],
  email: ["email", "password", "rememberMe"],
  signup: ["name", "email", "password"],
  sendotp: ["email", "type"],
  verifyotp: ["email", "otp"],
  logout: [],
};

// The rules of a body that has its operation's shape: a value that breaks one fails with that
// rule's code. A user name must arrive trimmed, since the service compares it as sent.
function checkBodyValues(op: AuthOperation, body: PlainRecord): void {
  switch (op) {
    case "username":
    case "email": {
      const username = op === "email" ? body.email : body.username;
      if (op === "email" && !isValidEmail(username)) {
        fail("auth_invalid_credentials");
      }
      const credentials = checkCredentials({ username, password: body.password });
      if (credentials.username !== username) {
        fail("auth_invalid_credentials");
      }
      return;
    }
    case "signup":
      checkRegistration(body);
      return;
    case "sendotp":
      checkOneTimeCode(body.email);
      return;
    case "verifyotp":
      checkOneTimeCode(body.email, body.otp);
      return;
    default:
      return;
  }
}

function checkBody(
  op: AuthOperation,
  body: unknown,
  contentType: string | undefined,
): string | null {
  if (op === "session") {
    return (body === undefined || body === null) && contentType === undefined ? null : rejected();
  }
  if (typeof body !== "string" || utf8Length(body) > MAX_BODY_BYTES || contentType !== JSON_TYPE) {
    return rejected();
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return rejected();
  }
  if (
    !hasExactKeys(parsed, BODY_KEYS[op]) ||
    (Object.hasOwn(parsed, "rememberMe") && parsed.rememberMe !== true) ||
    (op === "sendotp" && parsed.type !== "email-verification")
  ) {
    return rejected();
  }
  checkBodyValues(op, parsed);
  return body;
}

// The request, as the sign-in client sends it, turned into the record of one
// `auth_fetch`. Anything else is refused.
function requestRecord(
  input: unknown,
  init: unknown,
  operation: GuardedOperation,
  options: GuardedFetchOptions,
): AuthRequestRecord {
  if ((typeof input !== "string" && !(input instanceof URL)) || !isPlainRecord(init)) {
    return rejected();
  }
  const url = String(input);
  const op = AUTH_OPERATIONS.find((name) => options.endpoints[name] === url) ?? rejected();
  const absent = (key: string) => init[key] === undefined;
  if (
    (init.method ?? "GET") !== methodOf(op) ||
    init.credentials !== "omit" ||
    !(absent("redirect") || init.redirect === "error") ||
    !(absent("mode") || init.mode === "cors") ||
    !absent("referrer") ||
    !absent("integrity") ||
    !absent("keepalive")
  ) {
    return rejected();
  }

  const headers = readHeaders(init.headers);
  for (const [name, value] of headers) {
    if (!ALLOWED_HEADERS.has(name) || (name !== "authorization" && value !== JSON_TYPE)) {
      return rejected();
    }
  }
  const bodyJson = checkBody(op, init.body, headers.get("content-type"));

  const token = operation.token();
  const carriesBearer = op === "session" || op === "logout";
  const authorization = headers.get("authorization");
  if (
    carriesBearer
      ? !isTokenSyntax(token) || authorization !== `Bearer ${token}`
      : token !== "" || authorization !== undefined
  ) {
    return rejected();
  }

  const requestId = (options.requestId ?? (() => crypto.randomUUID()))();
  if (!isRequestId(requestId)) {
    return rejected();
  }
  return {
    schemaVersion: 1,
    op,
    requestId,
    authEpoch: operation.authEpoch,
    bodyJson,
    bearer: carriesBearer ? token : null,
  };
}

// The exchange against an abort of either signal and the deadline. The losing side tells
// the native side to drop the exchange and does not wait for it.
function race(
  record: AuthRequestRecord,
  signals: readonly AbortSignal[],
  options: GuardedFetchOptions,
): Promise<AuthReply> {
  return new Promise<AuthReply>((resolve, reject) => {
    let settled = false;
    const finish = () => {
      settled = true;
      clearTimeout(timer);
      for (const signal of signals) {
        signal.removeEventListener("abort", onAbort);
      }
    };
    const lose = (code: "auth_cancelled" | "auth_timeout") => {
      if (settled) {
        return;
      }
      finish();
      const { requestId, authEpoch } = record;
      options.ports.cancel({ requestId, authEpoch }).catch(() => undefined);
      reject(new AuthError(code));
    };
    const onAbort = () => lose("auth_cancelled");
    const deadline = options.timeoutMs ?? AUTH_FETCH_TIMEOUT_MS;
    const timer = setTimeout(() => lose("auth_timeout"), deadline);
    for (const signal of signals) {
      signal.addEventListener("abort", onAbort);
    }
    options.ports.fetch(record).then(
      (reply) => {
        if (!settled) {
          finish();
          resolve(reply);
        }
      },
      (failure: unknown) => {
        if (!settled) {
          finish();
          reject(failure);
        }
      },
    );
  });
}

/** The guarded fetch of one operation. Every failure is an AuthError of the sign-in codes; one of
 *  an operation that a newer one has overtaken is "auth_stale_operation". */
export function createGuardedFetch(
  operation: GuardedOperation,
  options: GuardedFetchOptions,
): GuardedFetch {
  return async (input, init) => {
    try {
      if (!operation.isCurrent()) {
        fail("auth_stale_operation");
      }
      const record = requestRecord(input, init, operation, options);
      const callerSignal =
        isPlainRecord(init) && init.signal instanceof AbortSignal ? init.signal : undefined;
      const signals =
        callerSignal === undefined ? [operation.signal] : [callerSignal, operation.signal];
      if (signals.some((signal) => signal.aborted)) {
        fail("auth_cancelled");
      }
      const reply = await race(record, signals, options);
      if (!operation.isCurrent()) {
        fail("auth_stale_operation");
      }
      if (signals.some((signal) => signal.aborted)) {
        fail("auth_cancelled");
      }
      const rotated = reply.setAuthToken !== null && reply.setAuthToken !== record.bearer;
      if (record.op === "session" && rotated) {
        fail("auth_token_rotation_unverified");
      }
      return responseOf(reply);
    } catch (failure) {
      throw operation.isCurrent() ? toAuthError(failure) : new AuthError("auth_stale_operation");
    }
  };
}

// A status that has no body must come without one.
function responseOf(reply: AuthReply): Response {
  const bodiless = reply.status === 204 || reply.status === 205;
  if (bodiless && reply.bodyText !== "") {
    fail("auth_invalid_response");
  }
  try {
    const headers = new Headers();
    if (reply.contentType !== null) {
      headers.set("content-type", reply.contentType);
    }
    if (reply.setAuthToken !== null) {
      headers.set("set-auth-token", reply.setAuthToken);
    }
    return new Response(bodiless ? null : reply.bodyText, { status: reply.status, headers });
  } catch {
    // A content type that a header cannot carry (a character beyond Latin-1, a NUL).
    return fail("auth_invalid_response");
  }
}
