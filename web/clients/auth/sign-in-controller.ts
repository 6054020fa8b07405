// What the sign-in screens observe: one action at a time over the sign-in client, refused while
// busy, disabled or not active, and a result taken only while nothing has overtaken it (a newer
// action, a change of `enabled`, or disposal). The screens see only sign-in codes that have a text.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { AUTH_TEXTS } from "../error-texts";
import { isPlainRecord } from "../validate";
import type { AuthCode } from "../errors";
import type { AuthClient, AuthState, SignOutResult } from "./auth-client";
import { fail, isSubject, type AuthIdentity } from "./rules";

export type SignInBusy =
  | "idle"
  | "login"
  | "signup"
  | "sendotp"
  | "verifyotp"
  | "restore"
  | "logout";
export type RegistrationStep = "verify_email" | "code_sent" | "verified";

export interface SignInSnapshot {
  readonly enabled: boolean;
  readonly busy: SignInBusy;
  /** The client's state, normalised: only identities that pass the screens' check, only errors
   *  that have a text. */
  readonly auth: AuthState;
  readonly error?: AuthCode;
  readonly registrationStep?: RegistrationStep;
  readonly remoteRevocationUnconfirmed: boolean;
}

/** The part of the sign-in client the controller uses. */
export type SignInProvider = Pick<
  AuthClient,
  | "getState"
  | "subscribe"
  | "signIn"
  | "signUp"
  | "sendVerification"
  | "verifyEmail"
  | "restoreSession"
  | "signOut"
>;

const SIGNED_OUT: AuthState = Object.freeze({ state: "signed_out" });

const hasText = (code: unknown): code is AuthCode =>
  typeof code === "string" && Object.hasOwn(AUTH_TEXTS, code);

const isText = (value: unknown, max: number) =>
  typeof value === "string" && value.length >= 1 && value.length <= max;

// An identity as the screens may show it.
function isShowable(identity: AuthIdentity): boolean {
  return (
    isSubject(identity.subject) &&
    isText(identity.displayName, 256) &&
    identity.provider === "marlect" &&
    (identity.email === undefined ||
      (typeof identity.email === "string" && identity.email.length <= 320))
  );
}

/** The client's state as the screens may show it. */
export function normaliseAuthState(state: AuthState): AuthState {
  if (state.state === "authenticated") {
    return isShowable(state.identity)
      ? state
      : Object.freeze({ state: "signed_out", error: "auth_invalid_response" });
  }
  return Object.freeze({
    state: "signed_out",
    ...(hasText(state.error) ? { error: state.error } : {}),
    ...(state.remoteRevocationUnconfirmed === true ? { remoteRevocationUnconfirmed: true } : {}),
  });
}

// What a failure shows: its code when that has a text, else the transport's.
function shownCode(failure: unknown): AuthCode {
  const code = isPlainRecord(failure) ? failure.code : failure;
  return hasText(code) ? code : "auth_transport_unavailable";
}

const errorOf = (auth: AuthState): AuthCode | undefined =>
  auth.state === "signed_out" ? auth.error : undefined;

export class SignInController {
  readonly #provider: SignInProvider;
  #snapshot: SignInSnapshot;
  readonly #listeners = new Set<() => void>();
  #unsubscribe: (() => void) | undefined;
  // Raised by every action, change of `enabled` and disposal: a result is taken only while the
  // counter still has the value its action started with.
  #operation = 0;

  constructor(provider: SignInProvider, enabled = false) {
    this.#provider = provider;
    this.#snapshot = this.#reread(enabled);
  }

  getSnapshot = (): SignInSnapshot => this.#snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  };

  /** Follows the client from now on; a busy snapshot left from before is read afresh as idle. */
  activate(): void {
    this.#unsubscribe ??= this.#provider.subscribe(() => {
      if (this.#snapshot.busy === "idle") {
        this.#publish(this.#reread(this.#snapshot.enabled));
      }
    });
    this.#publish(this.#reread(this.#snapshot.enabled));
  }

  /** Stops following the client; a running action's result will change nothing. */
  dispose(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = undefined;
    this.#operation += 1;
  }

  configure(enabled: boolean): void {
    if (enabled === this.#snapshot.enabled) {
      return;
    }
    this.#operation += 1;
    this.#publish(this.#reread(enabled));
  }

  /** Opens the e-mail verification step (idle only). */
  beginVerification(): void {
    if (this.#snapshot.busy === "idle") {
      const { error: _error, ...rest } = this.#snapshot;
      this.#publish({ ...rest, registrationStep: "verify_email" });
    }
  }

  /** Drops the error and the registration step (idle only). */
  resetFeedback(): void {
    if (this.#snapshot.busy === "idle") {
      this.#publish(this.#reread(this.#snapshot.enabled));
    }
  }

  signIn(credentials: { username: string; password: string }): Promise<boolean> {
    return this.#act("login", () => this.#provider.signIn(credentials));
  }

  signUp(registration: { name: string; email: string; password: string }): Promise<boolean> {
    return this.#act("signup", () => this.#provider.signUp(registration));
  }

  sendVerification(email: string): Promise<boolean> {
    return this.#act("sendotp", () => this.#provider.sendVerification(email));
  }

  verifyEmail(email: string, code: string): Promise<boolean> {
    return this.#act("verifyotp", () => this.#provider.verifyEmail(email, code));
  }

  restoreSession(): Promise<boolean> {
    return this.#act("restore", () => this.#provider.restoreSession());
  }

  signOut(): Promise<boolean> {
    return this.#act("logout", () => this.#provider.signOut());
  }

  // The snapshot of an idle controller: the client's state as it is now, with no registration step.
  #reread(enabled: boolean): SignInSnapshot {
    const auth = normaliseAuthState(this.#provider.getState());
    const error = errorOf(auth);
    return Object.freeze({
      enabled,
      busy: "idle",
      auth,
      ...(error !== undefined ? { error } : {}),
      remoteRevocationUnconfirmed:
        auth.state === "signed_out" && auth.remoteRevocationUnconfirmed === true,
    });
  }

  async #act(busy: Exclude<SignInBusy, "idle">, action: () => Promise<unknown>): Promise<boolean> {
    const before = this.#snapshot;
    if (this.#unsubscribe === undefined || !before.enabled || before.busy !== "idle") {
      return false;
    }
    const mine = ++this.#operation;
    const step = before.registrationStep;
    this.#publish({
      enabled: true,
      busy,
      auth: SIGNED_OUT,
      ...(step !== undefined ? { registrationStep: step } : {}),
      remoteRevocationUnconfirmed: false,
    });
    let next: SignInSnapshot;
    let completed: boolean;
    try {
      const result = await action();
      next = this.#success(busy, result);
      completed = true;
    } catch (failure) {
      next = {
        enabled: true,
        busy: "idle",
        auth: SIGNED_OUT,
        error: shownCode(failure),
        ...(step !== undefined ? { registrationStep: step } : {}),
        remoteRevocationUnconfirmed: false,
      };
      completed = false;
    }
    if (mine !== this.#operation || this.#unsubscribe === undefined) {
      return false;
    }
    this.#publish(next);
    return completed;
  }

  #success(busy: Exclude<SignInBusy, "idle">, result: unknown): SignInSnapshot {
    const state = this.#provider.getState();
    // An action that ends signed in as someone the screens may not show has not succeeded.
    if (busy !== "logout" && state.state === "authenticated" && !isShowable(state.identity)) {
      fail("auth_invalid_response");
    }
    const view = normaliseAuthState(state);
    let remoteRevocationUnconfirmed = false;
    if (busy === "logout") {
      const outcome = result as Partial<SignOutResult> | null | undefined;
      if (outcome?.localCleared !== true || typeof outcome.remoteRevoked !== "boolean") {
        fail("auth_invalid_response");
      }
      remoteRevocationUnconfirmed = !outcome.remoteRevoked;
    }
    const step: RegistrationStep | undefined =
      busy === "signup" && result === "verify_email"
        ? "verify_email"
        : busy === "sendotp"
          ? "code_sent"
          : busy === "verifyotp"
            ? "verified"
            : undefined;
    const error = errorOf(view);
    return {
      enabled: true,
      busy: "idle",
      auth: busy === "logout" ? SIGNED_OUT : view,
      ...(error !== undefined ? { error } : {}),
      ...(step !== undefined ? { registrationStep: step } : {}),
      remoteRevocationUnconfirmed,
    };
  }

  #publish(snapshot: SignInSnapshot): void {
    this.#snapshot = Object.isFrozen(snapshot) ? snapshot : Object.freeze(snapshot);
    for (const listener of [...this.#listeners]) {
      listener();
    }
  }
}

/** One controller per sign-in client, active while the component is mounted, told of every
 *  change of `enabled`; answers it with its current snapshot. */
export function useSignInController(
  provider: SignInProvider,
  enabled: boolean,
): { readonly controller: SignInController; readonly snapshot: SignInSnapshot } {
  // Built with the first `enabled`; later changes reach it through `configure`.
  const controller = useMemo(() => new SignInController(provider, enabled), [provider]);
  useEffect(() => {
    controller.activate();
    return () => controller.dispose();
  }, [controller]);
  useEffect(() => {
    controller.configure(enabled);
  }, [controller, enabled]);
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  return { controller, snapshot };
}
