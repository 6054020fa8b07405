// The sign-in controller over a scripted stand-in of the sign-in client: which actions it refuses,
// which results it drops, and what each outcome leaves in the snapshot.
import { describe, expect, it } from "vitest";
import { AuthError } from "../errors";
import type { AuthListener, AuthState } from "./auth-client";
import { SignInController, normaliseAuthState, type SignInProvider } from "./sign-in-controller";

const IDENTITY = Object.freeze({ subject: "marlect:u1", displayName: "Ann", provider: "marlect" as const });

/** A sign-in client whose every operation waits until the test settles it. */
class ScriptedClient implements SignInProvider {
  state: AuthState = Object.freeze({ state: "signed_out" });
  readonly calls: string[] = [];
  readonly listeners = new Set<AuthListener>();
  private readonly waiting: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];

  getState = () => this.state;
  subscribe = (listener: AuthListener) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener) && undefined;
  };
  publish(state: AuthState) {
    this.state = Object.freeze(state);
    this.listeners.forEach((listener) => listener(this.state));
  }

  private call<T>(name: string): Promise<T> {
    this.calls.push(name);
    return new Promise((resolve, reject) => this.waiting.push({ resolve: resolve as (v: unknown) => void, reject }));
  }
  signIn = () => this.call<AuthState & never>("signIn");
  signUp = () => this.call<"authenticated" | "verify_email">("signUp");
  sendVerification = () => this.call<void>("sendVerification");
  verifyEmail = () => this.call<void>("verifyEmail");
  restoreSession = () => this.call<undefined>("restoreSession");
  signOut = () => this.call<{ localCleared: true; remoteRevoked: boolean }>("signOut");

  /** Settles the oldest operation, publishing `state` first as the real client would. */
  async succeed(result: unknown, state?: AuthState) {
    if (state !== undefined) {
      this.publish(state);
    }
    this.waiting.shift()!.resolve(result);
    await settleDown();
  }
  async fail(failure: unknown) {
    this.waiting.shift()!.reject(failure);
    await settleDown();
  }
}

const settleDown = () => new Promise((done) => setTimeout(done, 0));

function setup(enabled = true) {
  const client = new ScriptedClient();
  const controller = new SignInController(client, enabled);
  controller.activate();
  const published: unknown[] = [];
  controller.subscribe(() => published.push(controller.getSnapshot()));
  return { client, controller, published };
}

describe("actions", () => {
  it("runs one at a time: an action while busy answers false and calls nothing", async () => {
    const { client, controller } = setup();
    const first = controller.signIn({ username: "ann", password: "pw" });
    expect(controller.getSnapshot()).toEqual({ enabled: true, busy: "login", auth: { state: "signed_out" }, remoteRevocationUnconfirmed: false });
    await expect(controller.restoreSession()).resolves.toBe(false);
    await expect(controller.signOut()).resolves.toBe(false);
    expect(client.calls).toEqual(["signIn"]);
    await client.succeed(IDENTITY, { state: "authenticated", identity: IDENTITY });
    await expect(first).resolves.toBe(true);
    expect(controller.getSnapshot()).toEqual({ enabled: true, busy: "idle", auth: { state: "authenticated", identity: IDENTITY }, remoteRevocationUnconfirmed: false });
  });

  it("refuses every action while disabled, and before it is activated", async () => {
    const disabled = setup(false);
    await expect(disabled.controller.restoreSession()).resolves.toBe(false);
    const inactive = new SignInController(new ScriptedClient(), true);
    await expect(inactive.restoreSession()).resolves.toBe(false);
    expect(disabled.client.calls).toEqual([]);
  });

  it("publishes nothing for a success that arrives after dispose", async () => {
    const { client, controller, published } = setup();
    const action = controller.signIn({ username: "ann", password: "pw" });
    const busy = controller.getSnapshot();
    controller.dispose();
    await client.succeed(IDENTITY, { state: "authenticated", identity: IDENTITY });
    await expect(action).resolves.toBe(false);
    expect(controller.getSnapshot()).toBe(busy);
    expect(published).toEqual([busy]);
  });

  it("lets configure(false) overtake a running action", async () => {
    const { client, controller } = setup();
    const action = controller.restoreSession();
    controller.configure(false);
    const disabled = controller.getSnapshot();
    expect(disabled).toMatchObject({ enabled: false, busy: "idle" });
    await client.succeed(IDENTITY);
    await expect(action).resolves.toBe(false);
    expect(controller.getSnapshot()).toBe(disabled);
  });

  it("after a re-activation reads a busy snapshot left from before as idle, and follows the client once", async () => {
    const { client, controller } = setup();
    void controller.restoreSession();
    controller.dispose();
    controller.activate();
    controller.activate();
    expect(controller.getSnapshot().busy).toBe("idle");
    expect(client.listeners.size).toBe(1);
  });
});

describe("outcomes", () => {
  it.each([
    ["a bare code outside the table", "weird_code", "auth_transport_unavailable"],
    ["an error whose code is outside the table", Object.assign(new Error("x"), { code: "weird_code" }), "auth_transport_unavailable"],
    ["a plain error", new Error("auth_timeout"), "auth_transport_unavailable"],
    ["a sign-in error", new AuthError("auth_invalid_credentials"), "auth_invalid_credentials"],
    ["a bare code of the table", "auth_timeout", "auth_timeout"],
  ])("shows %s as its code or the transport's", async (_name, failure, code) => {
    const { client, controller } = setup();
    const action = controller.signIn({ username: "ann", password: "pw" });
    await client.fail(failure);
    await expect(action).resolves.toBe(false);
    expect(controller.getSnapshot()).toEqual({ enabled: true, busy: "idle", auth: { state: "signed_out" }, error: code, remoteRevocationUnconfirmed: false });
  });

  it.each([
    [{ localCleared: true }, { error: "auth_invalid_response", remoteRevocationUnconfirmed: false }, false],
    [{ localCleared: false, remoteRevoked: true }, { error: "auth_invalid_response", remoteRevocationUnconfirmed: false }, false],
    [null, { error: "auth_invalid_response", remoteRevocationUnconfirmed: false }, false],
    [{ localCleared: true, remoteRevoked: true }, { remoteRevocationUnconfirmed: false }, true],
    [{ localCleared: true, remoteRevoked: false }, { remoteRevocationUnconfirmed: true }, true],
  ])("takes the sign-out result %j as %j", async (result, expected, completed) => {
    const { client, controller } = setup();
    client.state = Object.freeze({ state: "authenticated", identity: IDENTITY });
    const action = controller.signOut();
    const revoked = (result as { remoteRevoked?: unknown } | null)?.remoteRevoked;
    await client.succeed(result, { state: "signed_out", ...(revoked === false ? { remoteRevocationUnconfirmed: true } : {}) });
    await expect(action).resolves.toBe(completed);
    const snapshot = controller.getSnapshot();
    expect(snapshot.auth).toEqual({ state: "signed_out" });
    expect({ error: snapshot.error, remoteRevocationUnconfirmed: snapshot.remoteRevocationUnconfirmed }).toEqual({ error: undefined, ...expected });
  });

  it("carries the error of the signed-out state a sign-out ends in", async () => {
    const { client, controller } = setup();
    const action = controller.signOut();
    await client.succeed({ localCleared: true, remoteRevoked: false }, { state: "signed_out", error: "auth_timeout", remoteRevocationUnconfirmed: true });
    await expect(action).resolves.toBe(true);
    expect(controller.getSnapshot()).toMatchObject({ error: "auth_timeout", remoteRevocationUnconfirmed: true });
  });

  it("fails an action that ends with an identity failing the re-check, and never shows it as signed in", async () => {
    const { client, controller, published } = setup();
    const action = controller.signIn({ username: "ann", password: "pw" });
    await client.succeed(IDENTITY, { state: "authenticated", identity: { ...IDENTITY, displayName: "n".repeat(257) } });
    await expect(action).resolves.toBe(false);
    expect(controller.getSnapshot()).toMatchObject({ busy: "idle", auth: { state: "signed_out" }, error: "auth_invalid_response" });
    expect(published.some((snapshot) => (snapshot as { auth: AuthState }).auth.state === "authenticated")).toBe(false);
    controller.resetFeedback();
    expect(controller.getSnapshot()).toMatchObject({ auth: { state: "signed_out", error: "auth_invalid_response" }, error: "auth_invalid_response" });
  });

  it("moves the registration step through sign-up, sending and verifying, keeps it on failure, and drops it on a sign-in", async () => {
    const { client, controller } = setup();
    const step = () => controller.getSnapshot().registrationStep;
    void controller.signUp({ name: "Ann", email: "a@b.cd", password: "p".repeat(8) });
    await client.succeed("verify_email");
    expect(step()).toBe("verify_email");
    void controller.sendVerification("a@b.cd");
    expect(step()).toBe("verify_email");
    await client.succeed(undefined);
    expect(step()).toBe("code_sent");
    void controller.verifyEmail("a@b.cd", "123456");
    await client.fail(new AuthError("auth_invalid_otp"));
    expect(controller.getSnapshot()).toMatchObject({ registrationStep: "code_sent", error: "auth_invalid_otp" });
    void controller.verifyEmail("a@b.cd", "123456");
    await client.succeed(undefined);
    expect(step()).toBe("verified");
    void controller.signIn({ username: "a@b.cd", password: "pw" });
    await client.succeed(IDENTITY, { state: "authenticated", identity: IDENTITY });
    expect(step()).toBeUndefined();
    void controller.signUp({ name: "Ann", email: "a@b.cd", password: "p".repeat(8) });
    await client.succeed("authenticated", { state: "authenticated", identity: IDENTITY });
    expect(step()).toBeUndefined();
  });
});

describe("while idle", () => {
  it("re-reads every change of the client, and ignores them while busy", async () => {
    const { client, controller } = setup();
    client.publish({ state: "signed_out", error: "auth_local_clear_failed", remoteRevocationUnconfirmed: true });
    expect(controller.getSnapshot()).toMatchObject({ error: "auth_local_clear_failed", remoteRevocationUnconfirmed: true });
    void controller.restoreSession();
    client.publish({ state: "authenticated", identity: IDENTITY });
    expect(controller.getSnapshot()).toMatchObject({ busy: "restore", auth: { state: "signed_out" } });
  });

  it("opens verification and resets feedback only when idle", async () => {
    const { client, controller } = setup();
    void controller.signIn({ username: "ann", password: "pw" });
    await client.fail(new AuthError("auth_verification_required"));
    controller.beginVerification();
    expect(controller.getSnapshot()).toMatchObject({ registrationStep: "verify_email" });
    expect(controller.getSnapshot().error).toBeUndefined();
    controller.resetFeedback();
    expect(controller.getSnapshot().registrationStep).toBeUndefined();
    void controller.signIn({ username: "ann", password: "pw" });
    const busy = controller.getSnapshot();
    controller.beginVerification();
    controller.resetFeedback();
    expect(controller.getSnapshot()).toBe(busy);
  });

  it("keeps only errors that have a text and an unconfirmed revocation that is true", () => {
    expect(normaliseAuthState({ state: "signed_out", error: "weird" as never, remoteRevocationUnconfirmed: false as never })).toEqual({ state: "signed_out" });
    expect(normaliseAuthState({ state: "authenticated", identity: { ...IDENTITY, subject: "marlect:" } })).toEqual({ state: "signed_out", error: "auth_invalid_response" });
    expect(normaliseAuthState({ state: "authenticated", identity: { ...IDENTITY, provider: "other" as never } }).state).toBe("signed_out");
    expect(normaliseAuthState({ state: "authenticated", identity: { ...IDENTITY, email: "e".repeat(321) } }).state).toBe("signed_out");
    expect(normaliseAuthState({ state: "authenticated", identity: { ...IDENTITY, email: "not checked as an address" } }).state).toBe("authenticated");
  });
});
