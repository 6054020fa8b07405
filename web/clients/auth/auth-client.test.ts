// The sign-in client with the real Better Auth client over the native double's sign-in model: what
// each operation sends and publishes, what it refuses before any command, how an overtaken
// operation ends, and what a failure leaves behind.
import { describe, expect, it } from "vitest";
import {
  ALICE,
  SERVICE_OTP,
  SignInModel,
  identityOf,
  inProcessInvoke,
  json,
  reject,
  useNativeDouble,
} from "../../test-support/native-double";
import { rejectionCode } from "../../test-support/rejection";
import { AuthError } from "../errors";
import { createEpochPorts } from "../page-services/epoch";
import { AuthClient, type AuthClientOptions, type AuthState } from "./auth-client";
import { createAuthPorts } from "./ports";
import { PATIENTLY } from "../../test-support/patience";

const BOB = {
  id: "user-bob",
  name: "Bob",
  username: "bob",
  email: "bob@example.com",
  password: "bob's password",
  verified: true,
};
const ALICE_IDENTITY = identityOf({ ...ALICE, verified: true });

function setup(options: AuthClientOptions = {}) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  model.accounts.push({ ...BOB });
  const invoke = inProcessInvoke(double);
  const client = new AuthClient(createAuthPorts(invoke, createEpochPorts(invoke)), options);
  const states: AuthState[] = [];
  client.subscribe((state) => states.push(state));
  return { double, model, client, states };
}

const authCode = (promise: Promise<unknown>) => rejectionCode(promise, AuthError);
const commands = (s: ReturnType<typeof setup>) => s.double.calls.map((call) => call.command);
const aliceSignIn = (s: ReturnType<typeof setup>) =>
  s.client.signIn({ username: ALICE.username, password: ALICE.password });

describe("sign-in", () => {
  it("sends a trimmed user name to the user-name route, installs, saves and publishes the identity", async () => {
    const s = setup();
    const identity = await s.client.signIn({ username: " alice ", password: ALICE.password });
    expect(identity).toEqual(ALICE_IDENTITY);
    const [signIn, session] = s.model.fetches();
    expect(signIn).toMatchObject({
      op: "username",
      authEpoch: 1,
      bodyJson: JSON.stringify({ username: "alice", password: ALICE.password, rememberMe: true }),
      bearer: null,
    });
    const token = s.model.installed!.token;
    expect(session).toMatchObject({ op: "session", authEpoch: 1, bodyJson: null, bearer: token });
    expect(commands(s)).toEqual(["auth_begin", "auth_fetch", "auth_fetch", "auth_install", "auth_store_save"]);
    expect(s.double.callsOf("auth_install")[0]!.args).toEqual({ request: { authEpoch: 1, token, expectedSubject: "marlect:user-alice" } });
    expect(s.model.store.saved).toBe(token);
    expect(s.states).toEqual([{ state: "signed_out" }, { state: "authenticated", identity: ALICE_IDENTITY }]);
    expect(s.states.every(Object.isFrozen)).toBe(true);
    expect(s.client.getState()).toBe(s.states[1]);
  });

  it("sends a user name with an at sign to the e-mail route", async () => {
    const s = setup();
    await s.client.signIn({ username: ALICE.email, password: ALICE.password });
    expect(s.model.fetches()[0]).toMatchObject({
      op: "email",
      bodyJson: JSON.stringify({ email: ALICE.email, password: ALICE.password, rememberMe: true }),
      bearer: null,
    });
    expect(s.client.getState()).toEqual({ state: "authenticated", identity: ALICE_IDENTITY });
  });

  // Each row: how the service answers the sign-in, and the code the sign-in fails with.
  it.each([
    ["a wrong password (401)", json(401, { code: "INVALID_USERNAME_OR_PASSWORD" }), "auth_invalid_credentials"],
    ["403", json(403, { code: "BANNED" }), "auth_invalid_credentials"],
    ["EMAIL_NOT_VERIFIED", json(403, { code: "EMAIL_NOT_VERIFIED" }), "auth_verification_required"],
    ["500", json(500, { code: "INTERNAL" }), "auth_transport_unavailable"],
    ["429", json(429, {}), "auth_transport_unavailable"],
    ["no token header", json(200, { user: { id: ALICE.id } }), "auth_invalid_response"],
    ["no user id", json(200, { user: {} }, "t".repeat(30)), "auth_invalid_response"],
    ["a malformed token", { status: 200, contentType: "application/json", setAuthToken: null, bodyText: '{"user":{"id":"u"}}' }, "auth_invalid_response"],
  ])("fails on %s with its code, and leaves nothing behind", async (_name, answer, code) => {
    const s = setup();
    s.model.store.saved = "saved-token-of-earlier-sign-in";
    s.model.script("username", answer);
    expect(await authCode(aliceSignIn(s))).toBe(code);
    expect(s.model.epoch).toBe(2);
    expect(commands(s)).toEqual(["auth_begin", "auth_fetch", "auth_invalidate", "auth_store_clear"]);
    expect(s.model.store.saved).toBeNull();
    expect(s.states).toEqual([{ state: "signed_out" }, { state: "signed_out", error: code }]);
  });

  it("ends signed out with auth_local_clear_failed when the saved token cannot be cleared", async () => {
    const s = setup();
    s.model.store.clearFails = true;
    s.model.script("username", json(401, {}));
    expect(await authCode(aliceSignIn(s))).toBe("auth_local_clear_failed");
    expect(s.client.getState()).toEqual({ state: "signed_out", error: "auth_local_clear_failed" });
  });

  it("fails with auth_transport_unavailable when the native sign-in cannot be dropped", async () => {
    const s = setup();
    s.model.script("username", json(401, {}));
    s.double.on("auth_invalidate", reject("auth_transport_unavailable"));
    expect(await authCode(aliceSignIn(s))).toBe("auth_transport_unavailable");
    expect(s.states.at(-1)).toEqual({ state: "signed_out", error: "auth_transport_unavailable" });
    expect(s.double.callsOf("auth_store_clear")).toHaveLength(1);
  });

  it("fails with auth_token_rotation_unverified when the session answers another token", async () => {
    const s = setup();
    s.model.script("session", () => json(200, { session: { id: "s" }, user: { id: ALICE.id } }, s.model.issue(ALICE.id)));
    expect(await authCode(aliceSignIn(s))).toBe("auth_token_rotation_unverified");
    expect(s.double.callsOf("auth_install")).toEqual([]);
  });

  it("fails with auth_store_unavailable when the token cannot be saved, and drops the sign-in", async () => {
    const s = setup();
    s.model.store.saveFails = true;
    expect(await authCode(aliceSignIn(s))).toBe("auth_store_unavailable");
    expect(s.model.installed).toBeUndefined();
    expect(s.states.some((state) => state.state === "authenticated")).toBe(false);
  });

  it("of two quick sign-ins, ends the first stale and never publishes its identity", async () => {
    const s = setup();
    const hold = s.model.holdFetch();
    const first = authCode(aliceSignIn(s));
    await hold.until(1);
    const second = s.client.signIn({ username: BOB.username, password: BOB.password });
    expect(await first).toBe("auth_stale_operation");
    await hold.until(2);
    s.model.unholdFetch();
    const bob = await second;
    expect(bob.subject).toBe("marlect:user-bob");
    expect(s.states.filter((state) => state.state === "authenticated")).toEqual([{ state: "authenticated", identity: bob }]);
    expect(s.states.filter((state) => state.state === "signed_out" && state.error !== undefined)).toEqual([]);
    const [held] = s.model.fetches();
    expect(s.double.callsOf("auth_cancel").map((call) => call.args)).toEqual([{ request: { requestId: held!.requestId, authEpoch: 1 } }]);
  });
});

describe("arguments refused before any command", () => {
  const password = "p".repeat(8);
  it.each([
    ["a password of 513", (c: AuthClient) => c.signIn({ username: "alice", password: "p".repeat(513) }), "auth_invalid_credentials"],
    ["an empty password", (c: AuthClient) => c.signIn({ username: "alice", password: "" }), "auth_invalid_credentials"],
    ["a user name of 129", (c: AuthClient) => c.signIn({ username: "a".repeat(129), password }), "auth_invalid_credentials"],
    ["the user name a@b", (c: AuthClient) => c.signIn({ username: "a@b", password }), "auth_invalid_credentials"],
    ["a registration password of 7", (c: AuthClient) => c.signUp({ name: "Ann", email: "ann@example.com", password: "p".repeat(7) }), "auth_registration_rejected"],
    ["a registration name of blanks", (c: AuthClient) => c.signUp({ name: "  ", email: "ann@example.com", password }), "auth_registration_rejected"],
    ["a code of 5 digits", (c: AuthClient) => c.verifyEmail("ann@example.com", "12345"), "auth_registration_rejected"],
    ["a code of six full-width digits", (c: AuthClient) => c.verifyEmail("ann@example.com", "１２３４５６"), "auth_registration_rejected"],
    ["a code sent to a@b", (c: AuthClient) => c.sendVerification("a@b"), "auth_registration_rejected"],
  ])("%s", async (_name, call, code) => {
    const s = setup();
    expect(await authCode(call(s.client))).toBe(code);
    expect(s.double.calls).toEqual([]);
    expect(s.states).toEqual([]);
  });
});

describe("sign-up and the e-mail codes", () => {
  const registration = { name: " Ann ", email: "ann@example.com", password: "ann's password" };

  it("without a token ends in the verification step and clears the saved token", async () => {
    const s = setup();
    s.model.store.saved = "saved-token-of-earlier-sign-in";
    await expect(s.client.signUp(registration)).resolves.toBe("verify_email");
    expect(s.model.fetches()[0]!.bodyJson).toBe(JSON.stringify({ name: "Ann", email: "ann@example.com", password: "ann's password" }));
    expect(s.model.store.saved).toBeNull();
    expect(commands(s)).toEqual(["auth_begin", "auth_fetch", "auth_store_clear"]);
    expect(s.client.getState()).toEqual({ state: "signed_out" });
  });

  it("refuses an answer without a token header that still carries one in its data", async () => {
    const s = setup();
    s.model.script("signup", json(200, { token: "t".repeat(30), user: { id: "user-ann" } }));
    expect(await authCode(s.client.signUp(registration))).toBe("auth_invalid_response");
  });

  it("with a token signs the new account in, when the session names the new user", async () => {
    const s = setup();
    s.model.accounts.push({ id: "user-ann", name: "Ann", email: "ann@example.com", password: "x", verified: true });
    s.model.script("signup", () => json(200, { token: null, user: { id: "user-ann" } }, s.model.issue("user-ann")));
    await expect(s.client.signUp(registration)).resolves.toBe("authenticated");
    expect(s.client.getState()).toMatchObject({ state: "authenticated", identity: { subject: "marlect:user-ann" } });
    expect(s.model.store.saved).toBe(s.model.installed!.token);

    s.model.script("signup", () => json(200, { token: null, user: { id: "user-other" } }, s.model.issue("user-ann")));
    expect(await authCode(s.client.signUp(registration))).toBe("auth_invalid_response");
  });

  it("sends a code and verifies it, leaving the state signed out without an error", async () => {
    const s = setup();
    s.model.accounts.push({ id: "user-ann", name: "Ann", email: "ann@example.com", password: "x", verified: false });
    await expect(s.client.sendVerification("ann@example.com")).resolves.toBeUndefined();
    await expect(s.client.verifyEmail("ann@example.com", SERVICE_OTP)).resolves.toBeUndefined();
    expect(s.model.fetches().map((record) => [record.op, record.bodyJson])).toEqual([
      ["sendotp", '{"email":"ann@example.com","type":"email-verification"}'],
      ["verifyotp", '{"email":"ann@example.com","otp":"123456"}'],
    ]);
    expect(s.model.accounts.find((account) => account.id === "user-ann")!.verified).toBe(true);
    expect(s.client.getState()).toEqual({ state: "signed_out" });
  });

  // Each row: the service's answer to a code check, and the code it fails with.
  it.each([
    ["INVALID_OTP", json(400, { code: "INVALID_OTP" }), "auth_invalid_otp"],
    ["OTP_EXPIRED", json(400, { code: "OTP_EXPIRED" }), "auth_invalid_otp"],
    ["TOO_MANY_ATTEMPTS", json(403, { code: "TOO_MANY_ATTEMPTS" }), "auth_invalid_otp"],
    ["429", json(429, { code: "SLOW_DOWN" }), "auth_rate_limited"],
    ["503", json(503, {}), "auth_transport_unavailable"],
    ["400", json(400, { code: "BAD" }), "auth_registration_rejected"],
    ["200 without status true", json(200, { status: false }), "auth_invalid_response"],
  ])("a code check answered %s fails with %s, and neither drops a sign-in nor clears the store", async (_name, answer, code) => {
    const s = setup();
    s.model.store.saved = "saved-token-of-earlier-sign-in";
    s.model.script("verifyotp", answer);
    expect(await authCode(s.client.verifyEmail("ann@example.com", "123456"))).toBe(code);
    expect(commands(s)).toEqual(["auth_begin", "auth_fetch"]);
    expect(s.model.store.saved).toBe("saved-token-of-earlier-sign-in");
    expect(s.client.getState()).toEqual({ state: "signed_out", error: code });
  });

  it("maps sign-up and code-request refusals the same way", async () => {
    const s = setup();
    s.model.script("signup", json(422, { code: "USER_ALREADY_EXISTS" }));
    expect(await authCode(s.client.signUp(registration))).toBe("auth_registration_rejected");
    s.model.script("sendotp", json(429, {}));
    expect(await authCode(s.client.sendVerification("ann@example.com"))).toBe("auth_rate_limited");
    s.model.script("sendotp", json(200, {}));
    expect(await authCode(s.client.sendVerification("ann@example.com"))).toBe("auth_invalid_response");
  });
});

describe("restore", () => {
  it("with no saved token ends signed out without an error, and sends nothing", async () => {
    const s = setup();
    await expect(s.client.restoreSession()).resolves.toBeUndefined();
    expect(commands(s)).toEqual(["auth_begin", "auth_store_load"]);
    expect(s.states).toEqual([{ state: "signed_out" }]);
  });

  it("with a saved token installs it and publishes the identity, without saving again", async () => {
    const s = setup();
    s.model.store.saved = s.model.issue(ALICE.id);
    await expect(s.client.restoreSession()).resolves.toEqual(ALICE_IDENTITY);
    expect(commands(s)).toEqual(["auth_begin", "auth_store_load", "auth_fetch", "auth_install"]);
    expect(s.model.fetches()[0]).toMatchObject({ op: "session", bearer: s.model.store.saved });
  });

  it.each([
    ["a saved value without token syntax", (m: SignInModel) => (m.store.saved = "short"), "auth_store_unavailable"],
    ["a store that cannot be read", (m: SignInModel) => (m.store.loadFails = true), "auth_store_unavailable"],
    ["a token the service no longer knows", (m: SignInModel) => (m.store.saved = "x".repeat(40)), "auth_session_expired"],
    ["a session answered 401", (m: SignInModel) => ((m.store.saved = m.issue(ALICE.id)), m.script("session", json(401, {}))), "auth_session_expired"],
    ["a session answered 500", (m: SignInModel) => ((m.store.saved = m.issue(ALICE.id)), m.script("session", json(500, {}))), "auth_transport_unavailable"],
  ])("with %s fails with %s and clears the store", async (_name, arrange, code) => {
    const s = setup();
    arrange(s.model);
    expect(await authCode(s.client.restoreSession())).toBe(code);
    expect(s.model.store.saved).toBeNull();
    expect(s.client.getState()).toEqual({ state: "signed_out", error: code });
  });
});

describe("sign-out", () => {
  it("drops the native sign-in at once, before the operation it overtakes has finished", async () => {
    const s = setup();
    await aliceSignIn(s);
    const hold = s.model.holdFetch();
    const restore = authCode(s.client.restoreSession());
    await hold.until(1);
    const signOut = s.client.signOut();
    expect(s.double.callsOf("auth_invalidate")).toHaveLength(1);
    expect(hold.held).toBe(1);
    expect(await restore).toBe("auth_stale_operation");
    s.model.unholdFetch();
    // The restore had already dropped the settled sign-in, so there is no token left to revoke.
    expect(await signOut).toEqual({ localCleared: true, remoteRevoked: false });
    expect(s.model.fetches().map((record) => record.op)).toEqual(["username", "session", "session"]);
    expect(s.model.store.saved).toBeNull();
  });

  it("revokes the settled token and clears the store", async () => {
    const s = setup();
    await aliceSignIn(s);
    const token = s.model.installed!.token;
    await expect(s.client.signOut()).resolves.toEqual({ localCleared: true, remoteRevoked: true });
    expect(s.model.fetches().at(-1)).toMatchObject({ op: "logout", bodyJson: "{}", bearer: token, authEpoch: 2 });
    expect(s.model.issued.has(token)).toBe(false);
    expect(s.model.store.saved).toBeNull();
    expect(s.client.getState()).toEqual({ state: "signed_out" });
    expect(commands(s).slice(-3)).toEqual(["auth_invalidate", "auth_fetch", "auth_store_clear"]);
  });

  it.each([
    ["a 500", json(500, {}), undefined],
    ["success false", json(200, { success: false }), undefined],
    ["a timeout", reject("auth_timeout"), "auth_timeout"],
  ])("reports a remote sign-out answered with %s as unconfirmed, still clearing locally", async (_name, answer, error) => {
    const s = setup();
    await aliceSignIn(s);
    s.model.script("logout", answer);
    await expect(s.client.signOut()).resolves.toEqual({ localCleared: true, remoteRevoked: false });
    expect(s.client.getState()).toEqual({ state: "signed_out", ...(error !== undefined ? { error } : {}), remoteRevocationUnconfirmed: true });
    expect(s.double.callsOf("auth_store_clear")).toHaveLength(1);
  });

  it("without a settled sign-in clears locally and asks the service nothing", async () => {
    const s = setup();
    await expect(s.client.signOut()).resolves.toEqual({ localCleared: true, remoteRevoked: false });
    expect(commands(s)).toEqual(["auth_invalidate", "auth_store_clear"]);
  });

  it("fails with the invalidate's code after clearing locally, and skips the remote sign-out", async () => {
    const s = setup();
    await aliceSignIn(s);
    s.double.on("auth_invalidate", reject("auth_stale_operation"));
    expect(await authCode(s.client.signOut())).toBe("auth_stale_operation");
    expect(s.model.fetches().map((record) => record.op)).not.toContain("logout");
    expect(s.model.store.saved).toBeNull();
  });

  it("fails with auth_local_clear_failed when the store cannot be cleared, and works once it can", async () => {
    const s = setup();
    await aliceSignIn(s);
    s.model.store.clearFails = true;
    expect(await authCode(s.client.signOut())).toBe("auth_local_clear_failed");
    expect(s.client.getState()).toEqual({ state: "signed_out", error: "auth_local_clear_failed" });
    s.model.store.clearFails = false;
    await expect(s.client.signOut()).resolves.toEqual({ localCleared: true, remoteRevoked: false });
    expect(s.model.store.saved).toBeNull();
  });
});

describe("what a sign-out ends first", () => {
  it("runs while the sign-in still holds, and only then is the sign-in dropped", async () => {
    let seen: string[] = [];
    let state: AuthState | undefined;
    const s = setup({
      beforeSignOut: async () => {
        await Promise.resolve();
        seen = commands(s);
        state = s.client.getState();
      },
    });
    await aliceSignIn(s);
    const signedIn = commands(s);
    await expect(s.client.signOut()).resolves.toEqual({ localCleared: true, remoteRevoked: true });
    expect(seen).toEqual(signedIn);
    expect(state).toEqual({ state: "authenticated", identity: ALICE_IDENTITY });
    expect(commands(s).slice(signedIn.length)).toEqual(["auth_invalidate", "auth_fetch", "auth_store_clear"]);
  });

  it.each([
    ["fails", () => Promise.reject(new Error("direct_cleanup_unconfirmed"))],
    ["throws", () => {
      throw new Error("direct_cleanup_unconfirmed");
    }],
  ])("does not stop the sign-out when it %s", async (_, beforeSignOut) => {
    const s = setup({ beforeSignOut });
    await aliceSignIn(s);
    await expect(s.client.signOut()).resolves.toEqual({ localCleared: true, remoteRevoked: true });
    expect(s.client.getState()).toEqual({ state: "signed_out" });
  });

  it("is not run without a settled sign-in", async () => {
    let runs = 0;
    const s = setup({ beforeSignOut: async () => void (runs += 1) });
    await s.client.signOut();
    expect(runs).toBe(0);
    await aliceSignIn(s);
    await s.client.signOut();
    expect(runs).toBe(1);
  });
});

describe("an expired sign-in", () => {
  it("signs out at once as expired, drops the native sign-in and the saved token, and asks the service nothing", async () => {
    const s = setup();
    await aliceSignIn(s);
    const signedIn = commands(s);
    const token = s.model.installed!.token;
    s.client.expireSession();
    expect(s.client.getState()).toEqual({ state: "signed_out", error: "auth_session_expired" });
    await expect.poll(() => s.model.store.saved, PATIENTLY).toBeNull();
    await expect.poll(() => commands(s).slice(signedIn.length), PATIENTLY).toEqual(["auth_invalidate", "auth_store_clear"]);
    expect(s.model.installed).toBeUndefined();
    expect(s.model.issued.has(token)).toBe(true);
    expect(s.client.getState()).toEqual({ state: "signed_out", error: "auth_session_expired" });

    // Nothing is left to expire; a new sign-in works as ever.
    s.client.expireSession();
    await expect(aliceSignIn(s)).resolves.toEqual(ALICE_IDENTITY);
    expect(commands(s).filter((c) => c === "auth_invalidate")).toHaveLength(1);
  });

  it.each([
    ["the native sign-in cannot be dropped", (s: ReturnType<typeof setup>) => s.double.on("auth_invalidate", reject("auth_transport_unavailable")), "auth_transport_unavailable"],
    ["the saved token cannot be cleared", (s: ReturnType<typeof setup>) => void (s.model.store.clearFails = true), "auth_local_clear_failed"],
  ])("says so when %s", async (_, fault, code) => {
    const s = setup();
    await aliceSignIn(s);
    fault(s);
    s.client.expireSession();
    await expect.poll(() => s.client.getState(), PATIENTLY).toEqual({ state: "signed_out", error: code });
  });

  it("is nothing while no sign-in is settled", async () => {
    const s = setup();
    s.client.expireSession();
    expect(s.client.getState()).toEqual({ state: "signed_out" });
    expect(commands(s)).toEqual([]);
  });
});

describe("the client's state", () => {
  it("tells listeners in subscription order until they unsubscribe, and says what it is connected through", async () => {
    const s = setup();
    expect(s.client.integration).toBe("pending integration");
    const order: string[] = [];
    const stopFirst = s.client.subscribe(() => order.push("first"));
    s.client.subscribe(() => order.push("second"));
    await s.client.restoreSession();
    stopFirst();
    await s.client.restoreSession();
    expect(order).toEqual(["first", "second", "second"]);
  });
});
