// The service API transport over the native double: what it sends, which replies it takes, and
// how cancels, sign-in changes and failures end a request.
import { describe, expect, it, vi } from "vitest";
import {
  apiReply,
  apiRequestOf,
  inProcessInvoke,
  refuse,
  reject,
  useNativeDouble,
  value,
  type Answer,
  type Behaviour,
  type CallRecord,
} from "../../test-support/native-double";
import { rejectionCode } from "../../test-support/rejection";
import { API_CODES, NativeApiError } from "../errors";
import { UUID_PATTERN } from "../validate";
import { createServiceTransport } from "./transport";

function setup() {
  const double = useNativeDouble();
  const sign = { epoch: 3, authenticated: true };
  // What the sign-in was told when each refusal of its token arrived.
  const refusals: Array<{ readonly epoch: number; readonly authenticated: boolean }> = [];
  const transport = createServiceTransport({
    invoke: inProcessInvoke(double),
    getEpoch: () => sign.epoch,
    isAuthenticated: () => sign.authenticated,
    notAuthenticated: () => void refusals.push({ ...sign }),
  });
  return { double, sign, transport, refusals };
}

/** The NativeApiError code a promise rejects with. */
const apiCode = (promise: Promise<unknown>) => rejectionCode(promise, NativeApiError);

/** A request of /api/models whose api_request the double holds; api_cancel answers `cancel`. */
async function heldRequest(cancel: Answer = value(null)) {
  const { double, transport } = setup();
  const hold = double.hold("api_request");
  double.on("api_cancel", cancel);
  const controller = new AbortController();
  const request = transport.request("/api/models", "GET", undefined, controller.signal);
  await hold.until(1);
  return { double, hold, controller, request };
}

/** Lets every queued microtask and the double's answers run. */
const settleDown = () => new Promise((done) => setTimeout(done, 0));

describe("the request", () => {
  it("is refused before any call while signed out", async () => {
    const { double, sign, transport } = setup();
    sign.authenticated = false;
    expect(await apiCode(transport.request("/api/models"))).toBe("api_not_authenticated");
    expect(double.calls).toEqual([]);
  });

  it("sends one record in the fixed key order, with a new id each time, and answers the body", async () => {
    const { double, transport } = setup();
    double.on("api_request", apiReply({ models: [] }));
    await expect(transport.request("/api/models")).resolves.toEqual({ models: [] });
    await expect(
      transport.request("/api/agent-profiles", "POST", { requestId: "r", characterId: "ivra" }),
    ).resolves.toEqual({ models: [] });
    const [first, second] = double.callsOf("api_request");
    expect(Object.keys(first!.args as object)).toEqual(["request"]);
    const record = apiRequestOf(first!);
    expect(Object.keys(record)).toEqual(["schemaVersion", "requestId", "authEpoch", "path", "method", "bodyJson"]);
    expect(record).toMatchObject({ schemaVersion: 1, authEpoch: 3, path: "/api/models", method: "GET", bodyJson: null });
    expect(record.requestId).toMatch(UUID_PATTERN);
    expect(apiRequestOf(second!)).toMatchObject({
      method: "POST",
      bodyJson: '{"requestId":"r","characterId":"ivra"}',
    });
    expect(apiRequestOf(second!).requestId).not.toBe(record.requestId);
  });

  it("sends a null body as the text null, and through the adaptor as no body", async () => {
    const { double, transport } = setup();
    double.on("api_request", apiReply(null, 204));
    const path = "/api/agents/agent_0123456789abcdef0123456789abcdef/direct-sessions/s/heartbeat";
    await expect(transport.request(path, "POST", null)).resolves.toBeNull();
    await expect(transport.requestAllowingNull(path, "POST", null)).resolves.toBeNull();
    await expect(transport.requestAllowingNull(path, "POST", { a: 1 })).resolves.toBeNull();
    await expect(transport.requestAllowingNull(path)).resolves.toBeNull();
    expect(double.callsOf("api_request").map((call) => apiRequestOf(call).bodyJson)).toEqual([
      "null",
      null,
      '{"a":1}',
      null,
    ]);
    expect(apiRequestOf(double.callsOf("api_request")[3]!).method).toBe("GET");
  });

  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each([
    ["a BigInt", 1n],
    ["a BigInt inside", { n: 1n }],
    ["a cycle", cyclic],
    ["a function", () => 1],
    ["a symbol", Symbol("s")],
  ])("refuses %s as a body with api_request_rejected before any call", async (_name, body) => {
    const { double, transport } = setup();
    expect(await apiCode(transport.request("/api/agent-profiles", "POST", body))).toBe("api_request_rejected");
    expect(double.calls).toEqual([]);
  });
});

describe("replies", () => {
  // Each row: how the reply differs from a valid one.
  const invalid: ReadonlyArray<readonly [string, (reply: Record<string, unknown>) => unknown]> = [
    ["an extra key", (r) => ({ ...r, extra: 1 })],
    ["no body", ({ body: _body, ...r }) => r],
    ["schemaVersion 2", (r) => ({ ...r, schemaVersion: 2 })],
    ["another requestId", (r) => ({ ...r, requestId: "0f8fad5b-d9cb-469f-a165-70867728950e" })],
    ["another authEpoch", (r) => ({ ...r, authEpoch: 4 })],
    ["status 199", (r) => ({ ...r, status: 199 })],
    ["status 300", (r) => ({ ...r, status: 300 })],
    ["status 302", (r) => ({ ...r, status: 302 })],
    ["status \"200\"", (r) => ({ ...r, status: "200" })],
    ["status 200.5", (r) => ({ ...r, status: 200.5 })],
    ["null in place of the record", () => null],
    ["an array of the record's values", (r) => Object.values(r)],
  ];
  it.each(invalid)("refuses a reply with %s as api_invalid_response", async (_name, change) => {
    const { double, transport } = setup();
    double.on("api_request", (call) => {
      const valid = apiReply({ ok: true })(call) as { value: Record<string, unknown> };
      return value(change(valid.value));
    });
    expect(await apiCode(transport.request("/api/models"))).toBe("api_invalid_response");
  });

  it("takes status 204, and a body of null", async () => {
    const { double, transport } = setup();
    double.on("api_request", apiReply(null, 204));
    await expect(transport.request("/api/models")).resolves.toBeNull();
    double.on("api_request", apiReply([1, "two"], 299));
    await expect(transport.request("/api/models")).resolves.toEqual([1, "two"]);
  });

  it("passes each API code of a rejection through, and nothing else", async () => {
    const { double, transport } = setup();
    for (const code of API_CODES) {
      double.on("api_request", reject(code));
      expect(await apiCode(transport.request("/api/models"))).toBe(code);
    }
    for (const answer of [reject("boom"), reject({ code: "api_timeout" }), refuse("command api_request not found")]) {
      double.on("api_request", answer);
      expect(await apiCode(transport.request("/api/models"))).toBe("api_transport_unavailable");
    }
  });

  it("turns a bridge that throws, or rejects with an Error, into the fallback", async () => {
    const bridges = [
      () => {
        throw new TypeError("no shell");
      },
      () => Promise.reject(new Error("api_timeout_but_not_quite")),
    ];
    for (const invoke of bridges) {
      const transport = createServiceTransport({ invoke, getEpoch: () => 1, isAuthenticated: () => true });
      expect(await apiCode(transport.request("/api/models"))).toBe("api_transport_unavailable");
    }
  });
});

describe("cancelling", () => {
  it("refuses an already aborted signal before any call", async () => {
    const { double, transport } = setup();
    expect(await apiCode(transport.request("/api/models", "GET", undefined, AbortSignal.abort()))).toBe(
      "api_cancelled",
    );
    expect(double.calls).toEqual([]);
  });

  it("settles at once on an abort while the call is held, and sends one api_cancel in the next microtask", async () => {
    const { double, hold, controller, request } = await heldRequest();
    controller.abort();
    expect(double.callsOf("api_cancel")).toEqual([]);
    expect(await apiCode(request)).toBe("api_cancelled");
    expect(hold.held).toBe(1);
    const { requestId, authEpoch } = apiRequestOf(hold.calls[0]!);
    expect(double.callsOf("api_cancel").map((call) => call.args)).toEqual([{ request: { requestId, authEpoch } }]);
    // The late answer changes nothing and leaves no unhandled rejection behind; a second abort
    // sends nothing more.
    hold.release(apiReply({ late: true }));
    controller.abort();
    await settleDown();
    expect(double.callsOf("api_cancel")).toHaveLength(1);
  });

  it("drops a late rejection of a cancelled call, and ignores a failing api_cancel", async () => {
    const { double, hold, controller, request } = await heldRequest(reject("api_transport_unavailable"));
    controller.abort();
    expect(await apiCode(request)).toBe("api_cancelled");
    hold.release(reject("api_cancelled"));
    await settleDown();
    expect(double.callsOf("api_cancel")).toHaveLength(1);
  });

  it("gives api_cancelled for an abort after api_request resolved but before the reply was judged", async () => {
    const { hold, controller, request } = await heldRequest();
    hold.release(apiReply({ ok: true }));
    controller.abort();
    expect(await apiCode(request)).toBe("api_cancelled");
  });

  it("sends no api_cancel for an abort after the request completed", async () => {
    const { double, transport } = setup();
    double.on("api_request", apiReply({ ok: true }));
    const controller = new AbortController();
    await expect(transport.request("/api/models", "GET", undefined, controller.signal)).resolves.toEqual({ ok: true });
    controller.abort();
    await settleDown();
    expect(double.callsOf("api_cancel")).toEqual([]);
  });

  it("cancels only the aborted one of two concurrent requests", async () => {
    const { double, transport } = setup();
    const hold = double.hold("api_request");
    double.on("api_cancel", value(null));
    const [a, b] = [new AbortController(), new AbortController()];
    const first = transport.request("/api/models", "GET", undefined, a.signal);
    const second = transport.request("/api/veltaro-models", "GET", undefined, b.signal);
    await hold.until(2);
    const [firstCall, secondCall] = hold.calls as [CallRecord, CallRecord];
    b.abort();
    expect(await apiCode(second)).toBe("api_cancelled");
    hold.release(apiReply("first"));
    await expect(first).resolves.toBe("first");
    expect(double.callsOf("api_cancel").map((call) => apiRequestOf(call).requestId)).toEqual([
      apiRequestOf(secondCall).requestId,
    ]);
    expect(apiRequestOf(firstCall).requestId).not.toBe(apiRequestOf(secondCall).requestId);
    hold.release(apiReply("second"));
  });

  type Sign = { epoch: number; authenticated: boolean };
  // Each row: how the request ends, as a behaviour of api_request over the sign-in state.
  const endings: ReadonlyArray<readonly [string, (sign: Sign) => Behaviour | Answer]> = [
    ["a valid reply", () => apiReply({ ok: true })],
    ["a rejection", () => reject("api_not_found")],
    ["an invalid reply", () => value({})],
    [
      "a reply after the epoch rose",
      (sign) => (call) => {
        sign.epoch += 1;
        return apiReply(1)(call);
      },
    ],
  ];
  it.each(endings)("removes its abort listener after %s", async (_name, behaviour) => {
    const { double, sign, transport } = setup();
    double.on("api_request", behaviour(sign));
    const signal = new AbortController().signal;
    const add = vi.spyOn(signal, "addEventListener");
    const remove = vi.spyOn(signal, "removeEventListener");
    await transport.request("/api/models", "GET", undefined, signal).catch(() => undefined);
    expect(add).toHaveBeenCalledTimes(1);
    expect(remove).toHaveBeenCalledWith("abort", add.mock.calls[0]![1]);
  });
});

describe("a sign-in change while the call is held", () => {
  // Each row: what changes, and how the held call is answered.
  const cases = [
    ["the epoch rises", (s: { epoch: number; authenticated: boolean }) => (s.epoch = 4), "valid"],
    ["the user signs out", (s: { epoch: number; authenticated: boolean }) => (s.authenticated = false), "valid"],
    ["the epoch rises, and the call fails", (s: { epoch: number; authenticated: boolean }) => (s.epoch = 4), "failed"],
  ] as const;
  it.each(cases)("gives api_stale_operation when %s", async (_name, change, answer) => {
    const { double, sign, transport } = setup();
    const hold = double.hold("api_request");
    const request = transport.request("/api/models");
    await hold.until(1);
    change(sign);
    hold.release(answer === "valid" ? apiReply({ ok: true }) : reject("api_not_found"));
    expect(await apiCode(request)).toBe("api_stale_operation");
  });
});

describe("a token the service no longer takes", () => {
  it("is reported to the sign-in before the caller hears of it", async () => {
    const { double, sign, transport, refusals } = setup();
    double.on("api_request", reject("api_not_authenticated"));
    const failed = transport.request("/api/models").catch((error: NativeApiError) => {
      // What the sign-in does with the report is done by now.
      sign.authenticated = false;
      return [error.code, [...refusals]];
    });
    expect(await failed).toEqual(["api_not_authenticated", [{ epoch: 3, authenticated: true }]]);
  });

  it.each([
    ["another refusal", (_s: { epoch: number }): void => undefined, reject("api_permission_denied")],
    ["a refusal of an epoch gone meanwhile", (s: { epoch: number }): void => void (s.epoch = 4), reject("api_not_authenticated")],
    ["a cancelled request's refusal", (_s: { epoch: number }): void => undefined, "abort"],
  ] as const)("is not reported for %s", async (_name, change, answer) => {
    const { double, sign, transport, refusals } = setup();
    const hold = double.hold("api_request");
    double.on("api_cancel", value(null));
    const controller = new AbortController();
    const request = transport.request("/api/models", "GET", undefined, controller.signal).catch(() => undefined);
    await hold.until(1);
    change(sign);
    if (answer === "abort") {
      controller.abort();
      hold.release(reject("api_not_authenticated"));
    } else {
      hold.release(answer);
    }
    await request;
    await settleDown();
    expect(refusals).toEqual([]);
  });
});
