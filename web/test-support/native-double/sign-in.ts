// A small model of the native sign-in state behind the double's sign-in commands: the auth epoch,
// the pending exchanges, the installed token and identity, the token store's one slot, and a
// scripted sign-in service that answers the seven exchanges. Tests change what they need: a
// service answer per operation, a held exchange, a failing store, or (with `double.on`) an exact
// answer of any command.
import { randomBytes } from "node:crypto";
import { Hold, type CallRecord, type NativeDouble } from "./double";
import { isAnswer, readRequestRecord } from "./request-record";
import { invalidArgumentText } from "./shell-checks";
import { refuse, reject, value, type Answer } from "./wire";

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

/** The request record of an `auth_fetch` call. */
export interface AuthFetchRecord {
  readonly schemaVersion: number;
  readonly op: AuthOperation;
  readonly requestId: string;
  readonly authEpoch: number;
  readonly bodyJson: string | null;
  readonly bearer: string | null;
}

/** One answer of the sign-in service, as `auth_fetch` hands it to the page. */
export interface ServiceAnswer {
  readonly status: number;
  readonly contentType: string | null;
  readonly setAuthToken: string | null;
  readonly bodyText: string;
}

/** How the scripted service answers an operation: a service answer, or the command's own failure
 *  (an Answer, such as `reject("auth_timeout")`). */
export type ServiceScript = (request: AuthFetchRecord) => ServiceAnswer | Answer;

export interface Account {
  readonly id: string;
  readonly name: string;
  readonly email: string;
  readonly password: string;
  readonly username?: string;
  verified: boolean;
}

/** The account every model starts with. */
export const ALICE = {
  id: "user-alice",
  name: "Alice",
  username: "alice",
  email: "alice@example.com",
  password: "correct horse battery",
} as const;

/** The code the scripted service sends for every e-mail verification. */
export const SERVICE_OTP = "123456";

const TOKEN_PATTERN = /^[A-Za-z0-9._~+/-]{20,4096}=*$/;
const REQUEST_ID_PATTERN =
  /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;

/** A JSON answer of the service. */
export function json(
  status: number,
  body: unknown,
  setAuthToken: string | null = null,
): ServiceAnswer {
  return {
    status,
    contentType: "application/json",
    setAuthToken,
    bodyText: JSON.stringify(body),
  };
}

const FETCH_FIELDS = [
  ["schemaVersion", "u8"],
  ["op", "text"],
  ["requestId", "text"],
  ["authEpoch", "u32"],
  ["bodyJson", "text-or-null"],
  ["bearer", "text-or-null"],
] as const;

export class SignInModel {
  /** The current auth epoch; 0 before the first rotation. */
  epoch = 0;
  /** The installed token and identity, dropped by every rotation. */
  installed: { readonly token: string; readonly identity: Record<string, string> } | undefined;
  /** The token store's one slot (any value, so that a test can leave a malformed one), and the
   *  failures a test injects. */
  readonly store = {
    saved: null as unknown,
    loadFails: false,
    saveFails: false,
    clearFails: false,
  };
  readonly accounts: Account[] = [{ ...ALICE, verified: true }];
  /** The tokens the service handed out and not yet revoked, with their user's id. */
  readonly issued = new Map<string, string>();

  private readonly epochListeners: Array<() => void> = [];
  private readonly scripts = new Map<AuthOperation, ServiceScript>();
  private readonly pending = new Map<string, () => void>();
  private fetchHold: Hold | undefined;

  constructor(readonly double: NativeDouble) {
    const rotate = () => {
      this.epoch += 1;
      this.installed = undefined;
      for (const cancel of [...this.pending.values()]) {
        cancel();
      }
      for (const listener of this.epochListeners) {
        listener();
      }
      return value(this.epoch);
    };
    double.on("auth_begin", rotate);
    double.on("auth_invalidate", rotate);
    double.on("auth_fetch", (call) => this.fetch(call));
    double.on("auth_cancel", (call) => this.cancel(call));
    double.on("auth_install", (call) => this.install(call));
    double.on("auth_store_load", () => {
      return this.store.loadFails ? reject("auth_store_unavailable") : value(this.store.saved);
    });
    double.on("auth_store_save", (call) => this.save(call));
    double.on("auth_store_clear", () => {
      if (this.store.clearFails) {
        return reject("auth_local_clear_failed");
      }
      this.store.saved = null;
      return value(null);
    });
  }

  /** Whether a sign-in is installed: what the native side calls signed in. */
  get signedIn(): boolean {
    return this.installed !== undefined;
  }

  /** Whether `epoch` is the current one (0 never is). */
  isCurrent(epoch: number): boolean {
    return epoch !== 0 && epoch === this.epoch;
  }

  /** Calls `listener` after every rotation of the epoch, as the native sign-in state tells the
   *  realtime sessions. */
  onEpochChange(listener: () => void): void {
    this.epochListeners.push(listener);
  }

  /** Answers an operation by `script` from now on, in place of the service's default. */
  script(op: AuthOperation, script: ServiceScript | ServiceAnswer | Answer): this {
    this.scripts.set(op, typeof script === "function" ? script : () => script);
    return this;
  }

  /** Holds every `auth_fetch` from now on, after its checks, until the test releases it (with
   *  `releaseFetch`, or any answer through the hold). */
  holdFetch(): Hold {
    this.fetchHold = new Hold();
    return this.fetchHold;
  }

  /** Releases the oldest held exchange with what the service would answer it. */
  releaseFetch(): void {
    if (this.fetchHold === undefined) {
      throw new Error("native double: no auth_fetch is held");
    }
    this.fetchHold.release((call) => this.serviceAnswer(call));
  }

  /** Holds no more exchanges, and answers those still held as the service would. (One that an
   *  epoch change or a cancel already ended keeps its end.) */
  unholdFetch(): void {
    const hold = this.fetchHold;
    this.fetchHold = undefined;
    hold?.releaseAll((call) => this.serviceAnswer(call));
  }

  /** A new token for the user `userId`, as the service hands one out. */
  issue(userId: string): string {
    const token = randomBytes(32).toString("base64url");
    this.issued.set(token, userId);
    return token;
  }

  /** The request records of every `auth_fetch` so far. */
  fetches(): AuthFetchRecord[] {
    return this.double
      .callsOf("auth_fetch")
      .map((call) => (call.args as { request: AuthFetchRecord }).request);
  }

  /** What the service answers the exchange of `call`: its script, else its default. */
  serviceAnswer(call: CallRecord): Answer {
    const request = (call.args as { request: AuthFetchRecord }).request;
    const script = this.scripts.get(request.op);
    const answer = script === undefined ? this.serve(request) : script(request);
    return isAnswer(answer) ? answer : value({ schemaVersion: 1, ...answer });
  }

  // ---- the commands ----

  private async fetch(call: CallRecord): Promise<Answer> {
    const record = readRequestRecord(call, FETCH_FIELDS);
    if (isAnswer(record)) {
      return record;
    }
    const request = record as unknown as AuthFetchRecord;
    if (!(AUTH_OPERATIONS as readonly string[]).includes(request.op)) {
      const message = `unknown variant \`${request.op}\``;
      return refuse(invalidArgumentText("auth_fetch", "request", message));
    }
    if (
      request.schemaVersion !== 1 ||
      !REQUEST_ID_PATTERN.test(request.requestId) ||
      (request.bodyJson !== null && Buffer.byteLength(request.bodyJson) > 4096)
    ) {
      return reject("auth_request_rejected");
    }
    if (!this.isCurrent(request.authEpoch)) {
      return reject("auth_stale_operation");
    }
    const key = this.keyOf(request);
    if (this.pending.has(key)) {
      return reject("auth_request_rejected");
    }
    const cancelled = new Promise<Answer>((resolve) => {
      this.pending.set(key, () => resolve(reject("auth_cancelled")));
    });
    try {
      const served =
        this.fetchHold === undefined
          ? this.serviceAnswer(call)
          : this.fetchHold.behaviour(call);
      const answer = await Promise.race([cancelled, served]);
      // An exchange whose epoch moved on while it ran delivers nothing.
      return answer.kind === "value" && request.authEpoch !== this.epoch
        ? reject("auth_stale_operation")
        : answer;
    } finally {
      this.pending.delete(key);
    }
  }

  private cancel(call: CallRecord): Answer {
    const record = readRequestRecord(call, [
      ["requestId", "text"],
      ["authEpoch", "u32"],
    ]);
    if (isAnswer(record)) {
      return record;
    }
    const { requestId, authEpoch } = record as { requestId: string; authEpoch: number };
    if (!REQUEST_ID_PATTERN.test(requestId)) {
      return reject("auth_request_rejected");
    }
    if (!this.isCurrent(authEpoch)) {
      return reject("auth_stale_operation");
    }
    const cancel = this.pending.get(this.keyOf({ requestId, authEpoch }));
    if (cancel === undefined) {
      return reject("auth_request_rejected");
    }
    cancel();
    return value(null);
  }

  private install(call: CallRecord): Answer {
    const record = readRequestRecord(call, [
      ["authEpoch", "u32"],
      ["token", "text"],
      ["expectedSubject", "text"],
    ]);
    if (isAnswer(record)) {
      return record;
    }
    const { authEpoch, token, expectedSubject } = record as {
      authEpoch: number;
      token: string;
      expectedSubject: string;
    };
    if (
      !TOKEN_PATTERN.test(token) ||
      !expectedSubject.startsWith("marlect:") ||
      expectedSubject.length > 265
    ) {
      return reject("auth_request_rejected");
    }
    if (!this.isCurrent(authEpoch)) {
      return reject("auth_stale_operation");
    }
    const userId = this.issued.get(token);
    const account = this.accounts.find((entry) => entry.id === userId);
    if (account === undefined) {
      return reject("auth_session_expired");
    }
    const identity = identityOf(account);
    if (identity.subject !== expectedSubject) {
      return reject("auth_invalid_response");
    }
    this.installed = { token, identity };
    return value(identity);
  }

  private save(call: CallRecord): Answer {
    const record = readRequestRecord(call, [
      ["authEpoch", "u32"],
      ["token", "text"],
    ]);
    if (isAnswer(record)) {
      return record;
    }
    const { authEpoch, token } = record as { authEpoch: number; token: string };
    if (!this.isCurrent(authEpoch) || this.installed?.token !== token) {
      return reject("auth_stale_operation");
    }
    if (this.store.saveFails) {
      return reject("auth_store_unavailable");
    }
    this.store.saved = token;
    return value(null);
  }

  private keyOf(request: { requestId: string; authEpoch: number }): string {
    return `${request.requestId.toLowerCase()} ${request.authEpoch}`;
  }

  // ---- the service's defaults ----

  private serve(request: AuthFetchRecord): ServiceAnswer {
    const body = (request.bodyJson === null ? {} : JSON.parse(request.bodyJson)) as Record<
      string,
      string
    >;
    switch (request.op) {
      case "username":
      case "email": {
        const account = this.accounts.find((entry) =>
          request.op === "email" ? entry.email === body.email : entry.username === body.username,
        );
        if (account === undefined || account.password !== body.password) {
          const code =
            request.op === "email" ? "INVALID_EMAIL_OR_PASSWORD" : "INVALID_USERNAME_OR_PASSWORD";
          return json(401, { code, message: "Invalid credentials" });
        }
        if (!account.verified) {
          return json(403, { code: "EMAIL_NOT_VERIFIED", message: "Email not verified" });
        }
        const token = this.issue(account.id);
        return json(200, { redirect: false, token, user: userOf(account) }, token);
      }
      case "signup": {
        if (this.accounts.some((entry) => entry.email === body.email)) {
          return json(422, { code: "USER_ALREADY_EXISTS", message: "User already exists" });
        }
        const account: Account = {
          id: `user-${this.accounts.length + 1}`,
          name: body.name!,
          email: body.email!,
          password: body.password!,
          verified: false,
        };
        this.accounts.push(account);
        return json(200, { token: null, user: userOf(account) });
      }
      case "sendotp":
        return json(200, { success: true });
      case "verifyotp": {
        const account = this.accounts.find((entry) => entry.email === body.email);
        if (account === undefined || body.otp !== SERVICE_OTP) {
          return json(400, { code: "INVALID_OTP", message: "Invalid OTP" });
        }
        account.verified = true;
        return json(200, { status: true, token: null, user: userOf(account) });
      }
      case "session": {
        const userId = this.issued.get(request.bearer ?? "");
        const account = this.accounts.find((entry) => entry.id === userId);
        if (account === undefined) {
          return json(200, null);
        }
        const session = { id: `session-${userId}`, userId, expiresAt: "2030-01-01T00:00:00.000Z" };
        return json(200, { session, user: userOf(account) });
      }
      case "logout":
        this.issued.delete(request.bearer ?? "");
        return json(200, { success: true });
    }
  }
}

function userOf(account: Account): Record<string, unknown> {
  return {
    id: account.id,
    name: account.name,
    email: account.email,
    emailVerified: account.verified,
    ...(account.username !== undefined ? { username: account.username } : {}),
  };
}

/** The identity the native side derives for an account's session. */
export function identityOf(account: Account): Record<string, string> {
  const displayName =
    [account.name, account.username, account.email].find((text) => text?.trim()) ??
    "Marlect 用户";
  return {
    subject: `marlect:${account.id}`,
    displayName: displayName.slice(0, 256),
    email: account.email,
    provider: "marlect",
  };
}
