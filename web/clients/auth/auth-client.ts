// The page's sign-in client: sign-in, sign-up, the e-mail code exchanges, restoring the saved
// sign-in and sign-out, run strictly one after another. Each operation starts signed out, under an
// auth epoch of its own; an operation that a newer one overtakes ends "auth_stale_operation" and
// publishes nothing more.
//
// The exchanges go through the Better Auth client with its user-name and e-mail code plug-ins,
// whose fetch is the guarded fetch: it never touches the network. The token lives only in the current
// operation and, once settled, in `#settledToken`; it is never logged or written to page storage.
import { createAuthClient } from "better-auth/client";
import { emailOTPClient, usernameClient } from "better-auth/client/plugins";
import { AuthError, toAuthError, type AuthCode } from "../errors";
import { isPlainRecord } from "../validate";
import { createGuardedFetch, type GuardedFetch } from "./guarded-fetch";
import type { AuthPorts } from "./ports";
import {
  SERVICE_ORIGIN,
  authBaseUrl,
  authEndpointMap,
  checkAuthEpoch,
  checkCredentials,
  checkOneTimeCode,
  checkRegistration,
  fail,
  idOf,
  isTokenSyntax,
  registrationErrorCode,
  sessionToIdentity,
  subjectOf,
  type AuthEndpointMap,
  type AuthIdentity,
} from "./rules";

export type SignedOutState = {
  readonly state: "signed_out";
  readonly error?: AuthCode;
  readonly remoteRevocationUnconfirmed?: true;
};
export type AuthenticatedState = {
  readonly state: "authenticated";
  readonly identity: AuthIdentity;
};
/** What the client publishes: frozen, and replaced whole on every change. */
export type AuthState = SignedOutState | AuthenticatedState;

export type AuthListener = (state: AuthState) => void;

export interface SignOutResult {
  readonly localCleared: true;
  readonly remoteRevoked: boolean;
}

export interface AuthClientOptions {
  /** The service's origin (the page's built-in one unless a test says otherwise). */
  readonly origin?: string;
  /** What the client says it is connected through (default "pending integration"). */
  readonly integration?: string;
  /** New request ids for the exchanges (`crypto.randomUUID` by default). */
  readonly requestId?: () => string;
  /** How long one exchange may take (15 s by default). */
  readonly timeoutMs?: number;
  /** Ends what still uses a settled sign-in's token at the service (the conversation, whose
   *  session the service must be asked to close): a sign-out awaits it before it drops the
   *  sign-in, and goes on whatever it ends with. */
  readonly beforeSignOut?: () => Promise<void>;
}

// One sign-in operation.
interface Operation {
  readonly version: number;
  readonly controller: AbortController;
  /** 0 until the native side handed out the operation's epoch. */
  authEpoch: number;
  /** Empty until the service handed out a token (or the operation was given the settled one). */
  token: string;
}

const SIGNED_OUT: AuthState = Object.freeze({ state: "signed_out" });
const MAX_GENERATION = Number.MAX_SAFE_INTEGER;

// The Better Auth client of one operation.
function serviceClient(origin: string, fetchImpl: GuardedFetch, token: () => string) {
  return createAuthClient({
    baseURL: authBaseUrl(origin),
    disableDefaultFetchPlugins: true,
    fetchOptions: {
      credentials: "omit",
      auth: { type: "Bearer", token },
      customFetchImpl: fetchImpl as typeof fetch,
    },
    plugins: [usernameClient(), emailOTPClient()],
  });
}
type ServiceClient = ReturnType<typeof serviceClient>;

// What Better Auth answers a call with: the body's data, or the service's error.
interface ServiceResult {
  readonly data: unknown;
  readonly error: unknown;
}

/** The token a call's answer handed out in its set-auth-token header, caught as the call
 *  succeeds. */
function tokenCapture() {
  const capture = {
    token: null as string | null,
    options: {
      onSuccess: (context: { response: Response }) => {
        capture.token = context.response.headers.get("set-auth-token");
      },
    },
  };
  return capture;
}

const statusOf = (error: unknown): unknown => (isPlainRecord(error) ? error.status : undefined);

export class AuthClient {
  readonly integration: string;
  readonly #ports: AuthPorts;
  readonly #origin: string;
  readonly #endpoints: AuthEndpointMap;
  readonly #options: AuthClientOptions;

  #state: AuthState = SIGNED_OUT;
  readonly #listeners = new Set<{ readonly listener: AuthListener }>();
  #generation = 0;
  #lastEpoch = 0;
  #operation: Operation | undefined;
  #settledToken = "";
  #chain: Promise<unknown> = Promise.resolve();

  constructor(ports: AuthPorts, options: AuthClientOptions = {}) {
    this.#ports = ports;
    this.#options = options;
    this.#origin = options.origin ?? SERVICE_ORIGIN;
    this.#endpoints = authEndpointMap(this.#origin);
    this.integration = options.integration ?? "pending integration";
  }

  getState(): AuthState {
    return this.#state;
  }

  /** Calls `listener` with every state published from now on, synchronously and in subscription
   *  order; answers the function that ends it. */
  subscribe(listener: AuthListener): () => void {
    const entry = { listener };
    this.#listeners.add(entry);
    return () => {
      this.#listeners.delete(entry);
    };
  }

  /** Signs in by user name, or by e-mail address when the name has an at sign; resolves with the
   *  installed identity. */
  async signIn(credentials: { username: string; password: string }): Promise<AuthIdentity> {
    const { username, password } = checkCredentials(credentials);
    const op = this.#start();
    return this.#run(op, async () => {
      try {
        await this.#begin(op);
        const client = this.#client(op);
        const capture = tokenCapture();
        const { options } = capture;
        const result: ServiceResult = username.includes("@")
          ? await client.signIn.email({ email: username, password, rememberMe: true }, options)
          : await client.signIn.username({ username, password, rememberMe: true }, options);
        this.#ensureCurrent(op);
        if (result.error) {
          const { error } = result;
          const status = statusOf(error);
          fail(
            isPlainRecord(error) && error.code === "EMAIL_NOT_VERIFIED"
              ? "auth_verification_required"
              : status === 401 || status === 403
                ? "auth_invalid_credentials"
                : "auth_transport_unavailable",
          );
        }
        idOf(isPlainRecord(result.data) ? result.data.user : undefined);
        return await this.#settleToken(op, client, capture.token);
      } catch (failure) {
        return this.#failurePath(op, failure);
      }
    });
  }

  /** Registers an account; resolves "authenticated" when the service signed it in at once, or
   *  "verify_email" when the account waits for its e-mail to be verified. */
  async signUp(registration: {
    name: string;
    email: string;
    password: string;
  }): Promise<"authenticated" | "verify_email"> {
    const fields = checkRegistration(registration);
    const op = this.#start();
    return this.#run(op, async () => {
      try {
        await this.#begin(op);
        const client = this.#client(op);
        const capture = tokenCapture();
        const result: ServiceResult = await client.signUp.email(
          { name: fields.name, email: fields.email, password: fields.password },
          capture.options,
        );
        this.#ensureCurrent(op);
        if (result.error) {
          fail(registrationErrorCode(result.error));
        }
        const data = isPlainRecord(result.data) ? result.data : {};
        const userId = idOf(data.user);
        if (capture.token === null) {
          if (data.token !== undefined && data.token !== null) {
            fail("auth_invalid_response");
          }
          await this.#localClear(op).catch((failure: unknown) => {
            if (toAuthError(failure).code !== "auth_local_clear_failed") {
              throw failure;
            }
          });
          this.#ensureCurrent(op);
          return "verify_email";
        }
        await this.#settleToken(op, client, capture.token, userId);
        return "authenticated";
      } catch (failure) {
        return this.#failurePath(op, failure);
      }
    });
  }

  /** Asks the service to send a verification code to `email`. */
  async sendVerification(email: string): Promise<void> {
    checkOneTimeCode(email);
    const op = this.#start();
    return this.#run(op, () =>
      this.#codeExchange(op, "success", (client) =>
        client.emailOtp.sendVerificationOtp({ email, type: "email-verification" }),
      ),
    );
  }

  /** Verifies `email` with the code the service sent to it. */
  async verifyEmail(email: string, code: string): Promise<void> {
    checkOneTimeCode(email, code);
    const op = this.#start();
    return this.#run(op, () =>
      this.#codeExchange(op, "status", (client) =>
        client.emailOtp.verifyEmail({ email, otp: code }),
      ),
    );
  }

  /** Signs in with the token saved on this computer; resolves with the installed identity, or with
   *  nothing when no token is saved. */
  async restoreSession(): Promise<AuthIdentity | undefined> {
    const op = this.#start();
    return this.#run(op, async () => {
      try {
        await this.#begin(op);
        let token: string | null;
        try {
          token = await this.#ports.store.load();
        } catch {
          return fail("auth_store_unavailable");
        }
        this.#ensureCurrent(op);
        if (token === null) {
          return undefined;
        }
        // The store port has already refused anything but a token; kept as the client's own rule
        // for what a saved token must be.
        if (!isTokenSyntax(token)) {
          fail("auth_session_expired");
        }
        op.token = token;
        const identity = await this.#install(op, await this.#readSession(op, this.#client(op)));
        this.#settle(op, identity);
        return identity;
      } catch (failure) {
        return this.#failurePath(op, failure);
      }
    });
  }

  /** Signs out: what still uses the settled sign-in at the service is ended first, then the
   *  native side drops the sign-in, the service is asked to revoke the token, and the saved token
   *  is cleared whether or not the service confirmed. */
  async signOut(): Promise<SignOutResult> {
    // Once the sign-in is dropped no request of the page reaches the service any more, so the
    // conversation's session could no longer be closed: it would hold the user's quota until the
    // service expires it.
    const { beforeSignOut } = this.#options;
    if (this.#state.state === "authenticated" && beforeSignOut !== undefined) {
      try {
        await beforeSignOut();
      } catch {
        // Whatever it ended with, the user asked to sign out.
      }
    }
    const op = this.#start(this.#settledToken);
    // Before the chain, so that the native side stops using the token even while an earlier
    // operation is still winding down.
    const invalidation = this.#ports.nativeSession.invalidate();
    invalidation.catch(() => undefined);
    return this.#run(op, async () => {
      let invalidateFailure: AuthError | undefined;
      try {
        this.#recordEpoch(op, await invalidation);
      } catch (failure) {
        invalidateFailure = toAuthError(failure);
      }
      let remoteRevoked = false;
      try {
        this.#ensureCurrent(op);
        if (invalidateFailure === undefined && op.token !== "") {
          const result: ServiceResult = await this.#client(op).signOut();
          remoteRevoked =
            !result.error && isPlainRecord(result.data) && result.data.success === true;
        }
      } catch (failure) {
        if (this.#isCurrent(op)) {
          this.#publish({ state: "signed_out", error: toAuthError(failure).code });
        }
      }
      await this.#localClear(op);
      this.#ensureCurrent(op);
      if (invalidateFailure !== undefined) {
        throw invalidateFailure;
      }
      const now = this.#state;
      const error = now.state === "signed_out" ? now.error : undefined;
      this.#publish({
        state: "signed_out",
        ...(error !== undefined ? { error } : {}),
        ...(remoteRevoked ? {} : { remoteRevocationUnconfirmed: true }),
      });
      return { localCleared: true, remoteRevoked };
    });
  }

  /** The service refused the settled sign-in's token: signs out here, as an expired sign-in
   *  ("auth_session_expired"), without asking the service anything more with that token. The
   *  native side drops the sign-in and the saved token (the same dead one) is cleared. Does
   *  nothing unless a sign-in is settled. */
  expireSession(): void {
    if (this.#state.state !== "authenticated") {
      return;
    }
    let op: Operation;
    try {
      op = this.#start();
    } catch {
      return;
    }
    // Published at once, so that the transport refuses the page's next request before it is
    // made.
    this.#publish({ state: "signed_out", error: "auth_session_expired" });
    const invalidation = this.#ports.nativeSession.invalidate();
    invalidation.catch(() => undefined);
    this.#run(op, async () => {
      let code: AuthCode = "auth_session_expired";
      try {
        this.#recordEpoch(op, await invalidation);
      } catch {
        // The native side may still hold the token.
        code = "auth_transport_unavailable";
      }
      try {
        await this.#localClear(op);
      } catch (failure) {
        code = toAuthError(failure).code;
      }
      if (this.#isCurrent(op)) {
        this.#publish({ state: "signed_out", error: code });
      }
    }).catch(() => undefined);
  }

  // ---- the pieces of an operation ----

  // Starts an operation: the one before it is aborted and loses its token, the settled sign-in is
  // forgotten and the state is signed out. Its body waits for the earlier ones (`#run`).
  #start(token = ""): Operation {
    if (this.#generation >= MAX_GENERATION) {
      fail("auth_request_rejected");
    }
    this.#generation += 1;
    const previous = this.#operation;
    if (previous !== undefined) {
      previous.controller.abort();
      previous.token = "";
    }
    this.#settledToken = "";
    const op: Operation = {
      version: this.#generation,
      controller: new AbortController(),
      authEpoch: 0,
      token,
    };
    this.#operation = op;
    this.#publish(SIGNED_OUT);
    return op;
  }

  // Runs `body` once the operations before it have finished. Whatever it fails with is a sign-in
  // code, and "auth_stale_operation" once a newer operation has started.
  #run<T>(op: Operation, body: () => Promise<T>): Promise<T> {
    const result = this.#chain.then(body).catch((failure: unknown) => {
      throw this.#isCurrent(op) ? toAuthError(failure) : new AuthError("auth_stale_operation");
    });
    this.#chain = result.catch(() => undefined);
    return result;
  }

  #isCurrent(op: Operation): boolean {
    return this.#operation === op && op.version === this.#generation;
  }

  #ensureCurrent(op: Operation): void {
    if (!this.#isCurrent(op)) {
      fail("auth_stale_operation");
    }
  }

  // Takes a new epoch for the operation: it must move forward from every epoch seen before.
  #recordEpoch(op: Operation, epoch: number): void {
    checkAuthEpoch(epoch);
    if (epoch <= this.#lastEpoch) {
      fail("auth_request_rejected");
    }
    this.#lastEpoch = epoch;
    op.authEpoch = epoch;
  }

  async #begin(op: Operation): Promise<void> {
    this.#ensureCurrent(op);
    const epoch = await this.#ports.nativeSession.begin();
    this.#ensureCurrent(op);
    this.#recordEpoch(op, epoch);
  }

  // A Better Auth client for this operation alone. Its session store is never subscribed to: a
  // subscriber would start re-reading the session on focus and reconnects, and post to page
  // storage.
  #client(op: Operation): ServiceClient {
    const guarded = createGuardedFetch(
      {
        authEpoch: op.authEpoch,
        signal: op.controller.signal,
        token: () => op.token,
        isCurrent: () => this.#isCurrent(op),
      },
      {
        endpoints: this.#endpoints,
        ports: this.#ports,
        ...(this.#options.requestId !== undefined ? { requestId: this.#options.requestId } : {}),
        ...(this.#options.timeoutMs !== undefined ? { timeoutMs: this.#options.timeoutMs } : {}),
      },
    );
    return serviceClient(this.#origin, guarded, () => op.token);
  }

  // The identity that the service's session for the operation's token names.
  async #readSession(op: Operation, client: ServiceClient): Promise<AuthIdentity> {
    const result: ServiceResult = await client.getSession();
    this.#ensureCurrent(op);
    if (result.error) {
      const status = statusOf(result.error);
      const expired = status === 401 || status === 403;
      fail(expired ? "auth_session_expired" : "auth_transport_unavailable");
    }
    if (result.data === null || result.data === undefined) {
      fail("auth_session_expired");
    }
    return sessionToIdentity(result.data);
  }

  async #install(op: Operation, identity: AuthIdentity): Promise<AuthIdentity> {
    const installed = await this.#ports.nativeSession.install(
      op.authEpoch,
      op.token,
      identity.subject,
    );
    this.#ensureCurrent(op);
    return installed;
  }

  // A token that a sign-in or sign-up handed out, taken to a settled sign-in: the service's
  // session for it (of the user `userId`, when given), the native install and the saved copy.
  async #settleToken(
    op: Operation,
    client: ServiceClient,
    token: string | null,
    userId?: string,
  ): Promise<AuthIdentity> {
    if (!isTokenSyntax(token)) {
      fail("auth_invalid_response");
    }
    op.token = token;
    const session = await this.#readSession(op, client);
    if (userId !== undefined && session.subject !== subjectOf(userId)) {
      fail("auth_invalid_response");
    }
    const identity = await this.#install(op, session);
    try {
      await this.#ports.store.save(op.token);
    } catch {
      fail("auth_store_unavailable");
    }
    this.#settle(op, identity);
    return identity;
  }

  #settle(op: Operation, identity: AuthIdentity): void {
    this.#ensureCurrent(op);
    this.#settledToken = op.token;
    this.#publish({ state: "authenticated", identity });
  }

  async #localClear(op: Operation): Promise<void> {
    op.token = "";
    try {
      await this.#ports.store.clear();
    } catch {
      if (this.#isCurrent(op)) {
        this.#publish({ state: "signed_out", error: "auth_local_clear_failed" });
      }
      fail("auth_local_clear_failed");
    }
  }

  // A sign-in, sign-up or restore that failed leaves nothing behind: the native sign-in is dropped
  // and the saved token cleared.
  async #failurePath(op: Operation, failure: unknown): Promise<never> {
    let code = toAuthError(failure).code;
    if (this.#isCurrent(op)) {
      this.#settledToken = "";
      this.#publish({ state: "signed_out", error: code });
      try {
        await this.#ports.nativeSession.invalidate();
      } catch {
        code = "auth_transport_unavailable";
        if (this.#isCurrent(op)) {
          this.#publish({ state: "signed_out", error: code });
        }
      }
    }
    try {
      await this.#localClear(op);
    } catch (clearFailure) {
      code = toAuthError(clearFailure).code;
    }
    return fail(this.#isCurrent(op) ? code : "auth_stale_operation");
  }

  // Sends or checks an e-mail code. A failure is shown, but leaves the native sign-in and the saved
  // token as they were: nothing was signed in.
  async #codeExchange(
    op: Operation,
    confirmation: "success" | "status",
    call: (client: ServiceClient) => Promise<ServiceResult>,
  ): Promise<void> {
    try {
      await this.#begin(op);
      const result = await call(this.#client(op));
      this.#ensureCurrent(op);
      if (result.error) {
        fail(registrationErrorCode(result.error));
      }
      if (!isPlainRecord(result.data) || result.data[confirmation] !== true) {
        fail("auth_invalid_response");
      }
    } catch (failure) {
      const code = toAuthError(failure).code;
      op.token = "";
      if (this.#isCurrent(op)) {
        this.#publish({ state: "signed_out", error: code });
      }
      throw new AuthError(code);
    }
  }

  #publish(state: AuthState): void {
    const frozen = Object.isFrozen(state) ? state : Object.freeze(state);
    this.#state = frozen;
    for (const { listener } of [...this.#listeners]) {
      try {
        listener(frozen);
      } catch (error) {
        // A listener's fault is its own: the others are still told, and the fault still surfaces.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }
}
