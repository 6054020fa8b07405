// The guarded fetch called directly, as the Better Auth client calls it, over the native double's
// sign-in model: what it takes, what it refuses with which code, the replies it turns into
// responses, and how a held exchange ends on an abort or the deadline.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  SignInModel,
  inProcessInvoke,
  json,
  reject,
  useNativeDouble,
  value,
} from "../../test-support/native-double";
import { rejectionCode } from "../../test-support/rejection";
import { AuthError } from "../errors";
import { createEpochPorts } from "../page-services/epoch";
import { createGuardedFetch } from "./guarded-fetch";
import { createAuthPorts } from "./ports";
import { authEndpointMap, type AuthOperation } from "./rules";

const ORIGIN = "https://auth.example";
const ROUTES = authEndpointMap(ORIGIN);
const TOKEN = "tok_" + "a".repeat(40);

const authCode = (promise: Promise<unknown>) => rejectionCode(promise, AuthError);

/** A guarded fetch of an operation that has begun, over the double's sign-in model. */
async function setup(token = "") {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const invoke = inProcessInvoke(double);
  const ports = createAuthPorts(invoke, createEpochPorts(invoke));
  const authEpoch = await ports.nativeSession.begin();
  const operation = { token, current: true, controller: new AbortController() };
  const guarded = createGuardedFetch(
    {
      authEpoch,
      signal: operation.controller.signal,
      token: () => operation.token,
      isCurrent: () => operation.current,
    },
    { endpoints: ROUTES, ports },
  );
  return { double, model, guarded, operation, authEpoch };
}

const BODIES: Readonly<Record<AuthOperation, string | null>> = {
  username: '{"username":"alice","password":"pw","rememberMe":true}',
  email: '{"email":"alice@example.com","password":"pw","rememberMe":true}',
  signup: '{"name":"Ann","email":"ann@example.com","password":"password8"}',
  sendotp: '{"email":"ann@example.com","type":"email-verification"}',
  verifyotp: '{"email":"ann@example.com","otp":"123456"}',
  session: null,
  logout: "{}",
};

/** The URL and options of `op` exactly as the Better Auth client hands them over, with the
 *  members it adds that the guarded fetch does not look at. */
function request(op: AuthOperation, token = ""): [URL, Record<string, unknown>] {
  const headers = new Headers();
  if (op === "session" || op === "logout") {
    headers.set("authorization", `Bearer ${token}`);
  }
  if (op !== "session") {
    headers.set("content-type", "application/json");
  }
  return [
    new URL(ROUTES[op]),
    {
      baseURL: `${ORIGIN}/api/auth`,
      credentials: "omit",
      method: op === "session" ? "GET" : "POST",
      jsonParser: (text: string) => JSON.parse(text) as unknown,
      plugins: [],
      onSuccess: () => undefined,
      body: BODIES[op],
      query: undefined,
      headers,
      url: new URL(ROUTES[op]),
      signal: new AbortController().signal,
    },
  ];
}

/** `request(op)` with some members changed (undefined removes one). */
function changed(op: AuthOperation, changes: Record<string, unknown>, token = TOKEN): [URL, Record<string, unknown>] {
  const [url, init] = request(op, op === "session" || op === "logout" ? token : "");
  return [url, { ...init, ...changes }];
}

describe("requests it takes", () => {
  it.each(["username", "email", "signup", "sendotp", "verifyotp", "session", "logout"] as const)(
    "%s: sends one auth_fetch of the operation's epoch and answers the service's response",
    async (op) => {
      const bearer = op === "session" || op === "logout";
      const { model, guarded, authEpoch } = await setup(bearer ? TOKEN : "");
      model.script(op, json(200, { ok: op }, op === "session" ? TOKEN : null));
      const response = await guarded(...request(op, TOKEN));
      expect(response.status).toBe(200);
      expect(await response.json()).toEqual({ ok: op });
      const [record] = model.fetches();
      expect(Object.keys(record!)).toEqual(["schemaVersion", "op", "requestId", "authEpoch", "bodyJson", "bearer"]);
      expect(record).toMatchObject({ schemaVersion: 1, op, authEpoch, bodyJson: BODIES[op], bearer: bearer ? TOKEN : null });
      expect(record!.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    },
  );

  it("takes a string URL, headers as a plain object or pairs in any case, an accept header, a plain redirect refusal and a body of 4096 bytes", async () => {
    const { model, guarded } = await setup();
    const body = BODIES.username;
    await guarded(ROUTES.username, { method: "POST", credentials: "omit", redirect: "error", mode: "cors", headers: { "Content-Type": "application/json", Accept: "application/json" }, body });
    await guarded(ROUTES.username, { method: "POST", credentials: "omit", headers: [["CONTENT-TYPE", "application/json"]], body: padded(body!, 4096) });
    expect(model.fetches().map((record) => record.bodyJson!.length)).toEqual([body!.length, 4096]);
  });

  it("answers with the reply's status, content type and new token, and no body for 204", async () => {
    const { model, guarded } = await setup();
    model.script("username", { status: 401, contentType: "text/plain; charset=utf-8", setAuthToken: null, bodyText: "nope" });
    const refused = await guarded(...request("username"));
    expect([refused.status, refused.headers.get("content-type"), refused.headers.get("set-auth-token"), await refused.text()]).toEqual([401, "text/plain; charset=utf-8", null, "nope"]);
    model.script("username", { status: 204, contentType: null, setAuthToken: TOKEN, bodyText: "" });
    const empty = await guarded(...request("username"));
    expect([empty.status, empty.body, empty.headers.get("content-type"), empty.headers.get("set-auth-token")]).toEqual([204, null, null, TOKEN]);
  });
});

/** `body` with blanks after it, to `bytes` bytes. */
const padded = (body: string, bytes: number) => body + " ".repeat(bytes - body.length);

describe("requests it refuses before any command", () => {
  // Each row: what differs from what the Better Auth client sends. All are shape errors.
  const shapes: ReadonlyArray<readonly [string, () => [unknown, unknown]]> = [
    ["a foreign origin", () => ["https://other.example/api/auth/sign-in/username", request("username")[1]]],
    ["a route with a query", () => [`${ROUTES.username}?x=1`, request("username")[1]]],
    ["a route with a trailing slash", () => [`${ROUTES.username}/`, request("username")[1]]],
    ["a Request object", () => [new Request(ROUTES.username), request("username")[1]]],
    ["no options", () => [ROUTES.username, undefined]],
    ["GET for sign-in", () => changed("username", { method: "GET" })],
    ["POST for the session", () => changed("session", { method: "POST" })],
    ["credentials include", () => changed("username", { credentials: "include" })],
    ["no credentials", () => changed("username", { credentials: undefined })],
    ["redirect follow", () => changed("username", { redirect: "follow" })],
    ["mode no-cors", () => changed("username", { mode: "no-cors" })],
    ["a referrer", () => changed("username", { referrer: "" })],
    ["an integrity", () => changed("username", { integrity: "" })],
    ["keepalive", () => changed("username", { keepalive: false })],
    ["a header x-test", () => changed("username", { headers: { "content-type": "application/json", "x-test": "1" } })],
    ["content-type text/plain", () => changed("username", { headers: { "content-type": "text/plain" } })],
    ["accept text/html", () => changed("username", { headers: { "content-type": "application/json", accept: "text/html" } })],
    ["a header named twice", () => changed("username", { headers: [["content-type", "application/json"], ["Content-Type", "application/json"]] })],
    ["no content-type with a body", () => changed("username", { headers: {} })],
    ["a body of 4097 bytes", () => changed("signup", { body: padded(BODIES.signup!, 4097) })],
    ["a body that is not JSON", () => changed("username", { body: "{username:alice}" })],
    ["a body that is no text", () => changed("username", { body: new Blob([BODIES.username!]) })],
    ["an extra key", () => changed("username", { body: '{"username":"alice","password":"pw","rememberMe":true,"x":1}' })],
    ["a missing key", () => changed("username", { body: '{"username":"alice","password":"pw"}' })],
    ["rememberMe false", () => changed("username", { body: '{"username":"alice","password":"pw","rememberMe":false}' })],
    ["another verification type", () => changed("sendotp", { body: '{"email":"ann@example.com","type":"Email-verification"}' })],
    ["logout with []", () => changed("logout", { body: "[]" })],
    ["logout with a member", () => changed("logout", { body: '{"all":true}' })],
    ["the session with a body", () => changed("session", { body: "{}" })],
    ["the session with a content type", () => changed("session", { headers: { authorization: `Bearer ${TOKEN}`, "content-type": "application/json" } })],
    ["a bearer on a sign-in", () => changed("username", { headers: { "content-type": "application/json", authorization: `Bearer ${TOKEN}` } })],
    ["the session without a bearer", () => changed("session", { headers: {} })],
    ["the session with another bearer", () => changed("session", { headers: { authorization: `Bearer ${TOKEN}x` } })],
    ["a lower-case bearer scheme", () => changed("session", { headers: { authorization: `bearer ${TOKEN}` } })],
  ];
  it.each(shapes)("%s: auth_request_rejected", async (_name, make) => {
    const [input, init] = make();
    const carriesBearer = [ROUTES.session, ROUTES.logout].includes(String(input));
    const { double, guarded } = await setup(carriesBearer ? TOKEN : "");
    expect(await authCode(guarded(input, init))).toBe("auth_request_rejected");
    expect(double.callsOf("auth_fetch")).toEqual([]);
  });

  it("refuses a sign-in while the operation holds a token, and the session while it holds none", async () => {
    const signedIn = await setup(TOKEN);
    expect(await authCode(signedIn.guarded(...request("username")))).toBe("auth_request_rejected");
    const signedOut = await setup("");
    expect(await authCode(signedOut.guarded(...request("session", "")))).toBe("auth_request_rejected");
    expect(await authCode(signedOut.guarded(...request("logout", "short")))).toBe("auth_request_rejected");
  });

  // Each row: a body with the right shape whose values break a rule, and that rule's code.
  const values: ReadonlyArray<readonly [string, AuthOperation, unknown, string]> = [
    ["an untrimmed user name", "username", { username: " alice ", password: "pw", rememberMe: true }, "auth_invalid_credentials"],
    ["a user name of 129", "username", { username: "a".repeat(129), password: "pw", rememberMe: true }, "auth_invalid_credentials"],
    ["a password of 513", "username", { username: "alice", password: "p".repeat(513), rememberMe: true }, "auth_invalid_credentials"],
    ["an empty password", "email", { email: "a@b.cd", password: "", rememberMe: true }, "auth_invalid_credentials"],
    ["a sign-in address a@b", "email", { email: "a@b", password: "pw", rememberMe: true }, "auth_invalid_credentials"],
    ["a user name that is a number", "username", { username: 5, password: "pw", rememberMe: true }, "auth_invalid_credentials"],
    ["a registration password of 7", "signup", { name: "Ann", email: "a@b.cd", password: "p".repeat(7) }, "auth_registration_rejected"],
    ["a registration name of blanks", "signup", { name: "   ", email: "a@b.cd", password: "p".repeat(8) }, "auth_registration_rejected"],
    ["a code request for a@b", "sendotp", { email: "a@b", type: "email-verification" }, "auth_registration_rejected"],
    ["a code of 5 digits", "verifyotp", { email: "a@b.cd", otp: "12345" }, "auth_registration_rejected"],
    ["a code of full-width digits", "verifyotp", { email: "a@b.cd", otp: "１２３４５６" }, "auth_registration_rejected"],
  ];
  it.each(values)("%s: %s", async (_name, op, body, code) => {
    const { double, guarded } = await setup();
    expect(await authCode(guarded(...changed(op, { body: JSON.stringify(body) })))).toBe(code);
    expect(double.callsOf("auth_fetch")).toEqual([]);
  });

  it("refuses with auth_stale_operation once the operation is overtaken, and auth_cancelled once aborted", async () => {
    const stale = await setup();
    stale.operation.current = false;
    expect(await authCode(stale.guarded(...request("username")))).toBe("auth_stale_operation");
    const aborted = await setup();
    aborted.operation.controller.abort();
    expect(await authCode(aborted.guarded(...request("username")))).toBe("auth_cancelled");
    const callerAborted = await setup();
    expect(await authCode(callerAborted.guarded(...changed("username", { signal: AbortSignal.abort() })))).toBe("auth_cancelled");
    expect([stale, aborted, callerAborted].flatMap((s) => s.double.callsOf("auth_fetch"))).toEqual([]);
  });
});

describe("replies", () => {
  const valid = { schemaVersion: 1, status: 200, contentType: "application/json", setAuthToken: null, bodyText: "{}" };
  it.each([
    ["a content type with CR", { ...valid, contentType: "application/json\r" }],
    ["a content type of 257", { ...valid, contentType: "c".repeat(257) }],
    ["a content type no header can carry", { ...valid, contentType: "application/json; 名" }],
    ["setAuthToken short", { ...valid, setAuthToken: "short" }],
    ["a body of 16385 bytes", { ...valid, bodyText: "b".repeat(16385) }],
    ["status 199", { ...valid, status: 199 }],
    ["status 302", { ...valid, status: 302 }],
    ["status 600", { ...valid, status: 600 }],
    ["an extra key", { ...valid, extra: true }],
    ["schemaVersion 2", { ...valid, schemaVersion: 2 }],
    ["status 204 with a body", { ...valid, status: 204 }],
    ["status 205 with a body", { ...valid, status: 205 }],
  ])("%s: auth_invalid_response", async (_name, reply) => {
    const { model, guarded } = await setup();
    model.script("username", value(reply));
    expect(await authCode(guarded(...request("username")))).toBe("auth_invalid_response");
  });

  it("passes the native side's own code on, and reads anything else as auth_transport_unavailable", async () => {
    const { model, guarded } = await setup();
    model.script("username", reject("auth_timeout"));
    expect(await authCode(guarded(...request("username")))).toBe("auth_timeout");
    model.script("username", reject("socket closed"));
    expect(await authCode(guarded(...request("username")))).toBe("auth_transport_unavailable");
  });

  it("refuses a session answer that rotates the token, and takes one that repeats it", async () => {
    const { model, guarded } = await setup(TOKEN);
    model.script("session", json(200, {}, TOKEN.replace("a", "b")));
    expect(await authCode(guarded(...request("session", TOKEN)))).toBe("auth_token_rotation_unverified");
    model.script("session", json(200, {}, TOKEN));
    expect((await guarded(...request("session", TOKEN))).status).toBe(200);
  });

  it("answers auth_stale_operation for a reply that arrives after the operation was overtaken", async () => {
    const { model, guarded, operation } = await setup();
    const hold = model.holdFetch();
    const pending = guarded(...request("username"));
    await hold.until(1);
    operation.current = false;
    model.releaseFetch();
    expect(await authCode(pending)).toBe("auth_stale_operation");
  });
});

describe("a held exchange", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  /** A sign-in exchange that the double holds, under fake timers; `code` is what it fails with,
   *  or "answered". */
  async function held(signal?: AbortSignal) {
    vi.useFakeTimers();
    const s = await setup();
    const hold = s.model.holdFetch();
    const init = signal === undefined ? request("username")[1] : { ...request("username")[1], signal };
    const code = s.guarded(ROUTES.username, init).then(
      () => "answered",
      (error: unknown) => (error instanceof AuthError ? error.code : String(error)),
    );
    await hold.until(1);
    return { ...s, hold, code };
  }

  const cancelsOf = (s: Awaited<ReturnType<typeof held>>) =>
    s.double.callsOf("auth_cancel").map((call) => (call.args as { request: unknown }).request);

  it("times out at 15 s with auth_timeout, after one auth_cancel of its id and epoch", async () => {
    const s = await held();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(cancelsOf(s)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await s.code).toBe("auth_timeout");
    const [record] = s.model.fetches();
    expect(cancelsOf(s)).toEqual([{ requestId: record!.requestId, authEpoch: s.authEpoch }]);
  });

  it.each([["the operation's", false], ["the caller's", true]])(
    "ends with auth_cancelled on an abort of %s signal, after one auth_cancel, and its deadline is gone",
    async (_name, callerSignal) => {
      const caller = new AbortController();
      const s = await held(callerSignal ? caller.signal : undefined);
      (callerSignal ? caller : s.operation.controller).abort();
      expect(await s.code).toBe("auth_cancelled");
      await vi.advanceTimersByTimeAsync(30_000);
      const [record] = s.model.fetches();
      expect(cancelsOf(s)).toEqual([{ requestId: record!.requestId, authEpoch: s.authEpoch }]);
    },
  );

  it("leaves no deadline or abort listener behind once answered", async () => {
    const s = await held();
    s.model.releaseFetch();
    await vi.advanceTimersByTimeAsync(0);
    s.operation.controller.abort();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await s.code).toBe("answered");
    expect(s.double.callsOf("auth_cancel")).toEqual([]);
  });
});
