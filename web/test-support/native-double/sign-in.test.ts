// The double's sign-in model on its own: how it reads the sign-in commands' records, and the native
// rules it keeps that page tests rely on (epochs, pending exchanges, installs, the store).
import { describe, expect, it } from "vitest";
import { ALICE, SignInModel, inProcessInvoke, useNativeDouble } from ".";

const REQUEST_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

async function settle(promise: Promise<unknown>): Promise<{ resolved: unknown } | { rejected: unknown }> {
  try {
    return { resolved: await promise };
  } catch (failure) {
    return { rejected: failure };
  }
}

async function setup() {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const invoke = inProcessInvoke(double);
  await invoke("auth_begin", {});
  const session = (extra: Record<string, unknown> = {}) => ({
    schemaVersion: 1,
    op: "username",
    requestId: REQUEST_ID,
    authEpoch: model.epoch,
    bodyJson: JSON.stringify({ username: ALICE.username, password: ALICE.password, rememberMe: true }),
    bearer: null,
    ...extra,
  });
  const fetch = (request: unknown) => settle(invoke("auth_fetch", { request }));
  return { double, model, invoke, session, fetch };
}

describe("auth_fetch", () => {
  it("answers a sign-in as the service does, with a token it can later install", async () => {
    const { model, invoke, session, fetch } = await setup();
    const outcome = (await fetch(session())) as { resolved: Record<string, unknown> };
    expect(outcome.resolved).toMatchObject({ schemaVersion: 1, status: 200, contentType: "application/json" });
    const token = outcome.resolved.setAuthToken as string;
    expect(JSON.parse(outcome.resolved.bodyText as string)).toMatchObject({ token, user: { id: ALICE.id } });
    await expect(invoke("auth_install", { request: { authEpoch: 1, token, expectedSubject: "marlect:user-alice" } })).resolves.toEqual({
      subject: "marlect:user-alice",
      displayName: "Alice",
      email: ALICE.email,
      provider: "marlect",
    });
    expect(model.installed?.token).toBe(token);
  });

  // Each row: a record the native command layer cannot read; the call is refused with its text.
  it.each([
    ["no bearer key", { bearer: undefined }],
    ["an extra key", { extra: 1 }],
    ["schemaVersion as text", { schemaVersion: "1" }],
    ["schemaVersion 256", { schemaVersion: 256 }],
    ["authEpoch -1", { authEpoch: -1 }],
    ["authEpoch 4294967296", { authEpoch: 4294967296 }],
    ["an unknown op", { op: "Username" }],
    ["a numeric body", { bodyJson: 5 }],
  ])("refuses a record with %s before any rule", async (_name, change) => {
    const { session, fetch } = await setup();
    const record = Object.fromEntries(Object.entries(session(change)).filter(([, v]) => v !== undefined));
    const outcome = await fetch(record);
    expect(outcome).toHaveProperty("rejected");
    expect((outcome as { rejected: unknown }).rejected).toMatch(/^invalid args `request` for command `auth_fetch`: /);
  });

  it.each([
    ["schemaVersion 2", { schemaVersion: 2 }, "auth_request_rejected"],
    ["a request id in braces", { requestId: `{${REQUEST_ID}}` }, "auth_request_rejected"],
    ["a body of 4097 bytes", { bodyJson: " ".repeat(4097) }, "auth_request_rejected"],
    ["epoch 0", { authEpoch: 0 }, "auth_stale_operation"],
    ["an old epoch", { authEpoch: 7 }, "auth_stale_operation"],
  ])("answers a record with %s with %s", async (_name, change, code) => {
    const { session, fetch } = await setup();
    expect(await fetch(session(change))).toEqual({ rejected: code });
  });

  it("refuses a second pending exchange of one id, and ends a held one on its cancel or an epoch change", async () => {
    const { model, invoke, session, fetch } = await setup();
    const hold = model.holdFetch();
    const first = fetch(session());
    await hold.until(1);
    expect(await fetch(session({ requestId: REQUEST_ID.toUpperCase() }))).toEqual({ rejected: "auth_request_rejected" });
    expect(await settle(invoke("auth_cancel", { request: { requestId: REQUEST_ID, authEpoch: 1 } }))).toEqual({ resolved: null });
    expect(await first).toEqual({ rejected: "auth_cancelled" });
    expect(await settle(invoke("auth_cancel", { request: { requestId: REQUEST_ID, authEpoch: 1 } }))).toEqual({ rejected: "auth_request_rejected" });

    const second = fetch(session());
    await hold.until(2);
    await invoke("auth_invalidate", {});
    expect(await second).toEqual({ rejected: "auth_cancelled" });
    expect(model.epoch).toBe(2);
  });
});

describe("install and the store", () => {
  it("installs only a token the service handed out, under the current epoch", async () => {
    const { model, invoke } = await setup();
    const token = model.issue(ALICE.id);
    const install = (request: Record<string, unknown>) =>
      settle(invoke("auth_install", { request: { authEpoch: 1, token, expectedSubject: "marlect:user-alice", ...request } }));
    expect(await install({ token: "x".repeat(40) })).toEqual({ rejected: "auth_session_expired" });
    expect(await install({ token: "short" })).toEqual({ rejected: "auth_request_rejected" });
    expect(await install({ expectedSubject: "marlect:user-bob" })).toEqual({ rejected: "auth_invalid_response" });
    expect(await install({ authEpoch: 2 })).toEqual({ rejected: "auth_stale_operation" });
    expect(model.installed).toBeUndefined();
    expect(await install({})).toHaveProperty("resolved");
    await invoke("auth_begin", {});
    expect(model.installed).toBeUndefined();
  });

  it("saves only the installed token of the current epoch, and fails as a test tells it to", async () => {
    const { model, invoke } = await setup();
    const token = model.issue(ALICE.id);
    const save = (authEpoch: number) => settle(invoke("auth_store_save", { request: { authEpoch, token } }));
    expect(await save(1)).toEqual({ rejected: "auth_stale_operation" });
    await invoke("auth_install", { request: { authEpoch: 1, token, expectedSubject: "marlect:user-alice" } });
    model.store.saveFails = true;
    expect(await save(1)).toEqual({ rejected: "auth_store_unavailable" });
    model.store.saveFails = false;
    expect(await save(1)).toEqual({ resolved: null });
    expect(await settle(invoke("auth_store_load", {}))).toEqual({ resolved: token });
    model.store.clearFails = true;
    expect(await settle(invoke("auth_store_clear", {}))).toEqual({ rejected: "auth_local_clear_failed" });
    model.store.clearFails = false;
    model.store.loadFails = true;
    expect(await settle(invoke("auth_store_load", {}))).toEqual({ rejected: "auth_store_unavailable" });
    expect(await settle(invoke("auth_store_clear", {}))).toEqual({ resolved: null });
    expect(model.store.saved).toBeNull();
  });
});
