// Both ends of the developer bridge over the double's events between windows, each window's page
// in-process.
import { afterEach, describe, expect, it, vi } from "vitest";
import { NativeApiError } from "../../clients/errors";
import { deferred } from "../../test-support/deferred";
import { InProcessWindow, useNativeDouble } from "../../test-support/native-double";
import { createDevBridge, MAX_REQUEST_JSON, type DevRequestHandler } from "./dev-bridge";
import { DEV_ACTION_FAILED, MAIN_WINDOW_SILENT } from "./dev-texts";
import { createEventFunctions, type EventFunctions } from "./events";
import { PATIENTLY } from "../../test-support/patience";

const ID = "0f3c5a8e-1b2d-4c6e-8a9b-0c1d2e3f4a5b";
const turn = () => new Promise((done) => setTimeout(done, 0));

function bridged(handler: DevRequestHandler | null) {
  const double = useNativeDouble();
  const bus = double.windowEvents;
  const main = new InProcessWindow(double, "main");
  const developer = new InProcessWindow(double, "developer");
  const mainBridge = createDevBridge(createEventFunctions(main));
  const stopServing = handler === null ? () => undefined : mainBridge.serveDevRequests(handler);
  const devBridge = createDevBridge(createEventFunctions(developer));
  /** The calls of one window, as [command, event] pairs. */
  const log = (window: string) =>
    double.calls.filter((call) => call.window === window).map((call) => [call.command, (call.args as { event: string }).event]);
  return { double, bus, main, developer, devBridge, stopServing, log };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("serving developer requests", () => {
  // Each row: a request payload the main window must not answer.
  const malformed: ReadonlyArray<readonly [string, unknown]> = [
    ["no payload", null],
    ["a payload that is no record", [ID, "state", []]],
    ["an id of 35 characters", { id: ID.slice(1), action: "state", args: [] }],
    ["an id of 37 characters", { id: ID + "a", action: "state", args: [] }],
    ["an id in upper case", { id: ID.toUpperCase(), action: "state", args: [] }],
    ["an id that is no text", { id: 1, action: "state", args: [] }],
    ["an action outside the seven", { id: ID, action: "State", args: [] }],
    ["no action", { id: ID, args: [] }],
    ["args that are a record", { id: ID, action: "state", args: {} }],
    ["no args", { id: ID, action: "state" }],
    [
      "JSON of 262,145 characters",
      { id: ID, action: "tool", args: ["a".repeat(MAX_REQUEST_JSON + 1 - JSON.stringify({ id: ID, action: "tool", args: [""] }).length)] },
    ],
  ];

  it.each(malformed)("answers nothing to %s", async (_name, payload) => {
    const handler = vi.fn(async () => "answer");
    const { developer, log } = bridged(handler);
    await turn();
    await developer.invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label: "main" }, event: "vq-dev-request", payload });
    await turn();
    expect(handler).not.toHaveBeenCalled();
    expect(log("main")).toEqual([["plugin:event|listen", "vq-dev-request"]]);
  });

  it("answers a payload of exactly 262,144 characters", async () => {
    const handler = vi.fn(async () => "answer");
    const { developer, log } = bridged(handler);
    await turn();
    const arg = "a".repeat(MAX_REQUEST_JSON - JSON.stringify({ id: ID, action: "tool", args: [""] }).length);
    await developer.invoke("plugin:event|emit_to", {
      target: { kind: "AnyLabel", label: "main" },
      event: "vq-dev-request",
      payload: { id: ID, action: "tool", args: [arg] },
    });
    await vi.waitFor(() => expect(log("main")).toHaveLength(2), PATIENTLY);
    expect(handler).toHaveBeenCalledWith("tool", [arg]);
  });

  it("answers any failure with exactly the fixed text, whatever its code", async () => {
    const { double, devBridge } = bridged(async () => {
      throw new NativeApiError("api_stale_operation");
    });
    await turn();
    await expect(devBridge.devRequest("restart", 3)).rejects.toThrow(new Error(DEV_ACTION_FAILED));
    const answer = double.callsOf("plugin:event|emit_to").find((call) => call.window === "main");
    expect(answer?.args).toEqual({
      target: { kind: "AnyLabel", label: "developer" },
      event: "vq-dev-result",
      payload: { id: expect.any(String), error: DEV_ACTION_FAILED },
    });
  });

  it("stops answering once withdrawn", async () => {
    vi.useFakeTimers();
    const handler = vi.fn(async () => "answer");
    const { bus, devBridge, stopServing } = bridged(handler);
    await vi.advanceTimersByTimeAsync(0);
    stopServing();
    await vi.advanceTimersByTimeAsync(0);
    expect(bus.listenerCount("main")).toBe(0);
    const request = expect(devBridge.devRequest("state")).rejects.toThrow(MAIN_WINDOW_SILENT);
    await vi.advanceTimersByTimeAsync(20_000);
    await request;
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("developer requests", () => {
  it("listens before it emits, unlistens once settled, and answers the handler's result", async () => {
    const { devBridge, developer, log } = bridged(async (action, args) => ({ action, args }));
    await turn();
    await expect(devBridge.devRequest("apply", 4, "doubao-realtime", 2)).resolves.toEqual({
      action: "apply",
      args: [4, "doubao-realtime", 2],
    });
    await turn();
    expect(log("developer")).toEqual([
      ["plugin:event|listen", "vq-dev-result"],
      ["plugin:event|emit_to", "vq-dev-request"],
      ["plugin:event|unlisten", "vq-dev-result"],
    ]);
    expect(developer.callbackCount).toBe(0);
  });

  it("resolves a result without `result` as success with nothing", async () => {
    const { devBridge } = bridged(async () => undefined);
    await turn();
    await expect(devBridge.devRequest("wiring", 1)).resolves.toBeUndefined();
  });

  it("matches two requests in flight to their answers by id, and ignores an answer for another id", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const seen: unknown[] = [];
    const { devBridge, main } = bridged((_action, args) => {
      seen.push(args[1]);
      return args[1] === "first" ? first.promise : second.promise;
    });
    await turn();
    const one = devBridge.devRequest("tool", 1, "first");
    const two = devBridge.devRequest("tool", 1, "second");
    await vi.waitFor(() => expect([...seen].sort()).toEqual(["first", "second"]), PATIENTLY);
    const outcomes: unknown[] = [];
    void one.then((v) => outcomes.push(["one", v]));
    void two.then((v) => outcomes.push(["two", v]));

    await main.invoke("plugin:event|emit_to", {
      target: { kind: "AnyLabel", label: "developer" },
      event: "vq-dev-result",
      payload: { id: "00000000-0000-4000-8000-000000000000", result: "foreign" },
    });
    second.resolve("for two");
    await expect(two).resolves.toBe("for two");
    expect(outcomes).toEqual([["two", "for two"]]);
    first.resolve("for one");
    await expect(one).resolves.toBe("for one");
  });

  it("fails a request after 20 s, and apply, restart and stop after 120 s, when the main window does not answer", async () => {
    vi.useFakeTimers();
    const { devBridge, developer } = bridged(null);
    const outcomes = new Map<string, unknown>();
    for (const action of ["state", "request", "wiring", "tool", "apply", "restart", "stop"] as const) {
      devBridge.devRequest(action, 1).then(
        (v) => outcomes.set(action, v),
        (failure: Error) => outcomes.set(action, failure.message),
      );
    }
    await vi.advanceTimersByTimeAsync(19_999);
    expect(outcomes.size).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect([...outcomes.keys()].sort()).toEqual(["request", "state", "tool", "wiring"]);
    expect(new Set(outcomes.values())).toEqual(new Set([MAIN_WINDOW_SILENT]));
    await vi.advanceTimersByTimeAsync(100_000);
    expect(outcomes.size).toBe(7);
    expect(new Set(outcomes.values())).toEqual(new Set([MAIN_WINDOW_SILENT]));
    expect(developer.callbackCount).toBe(0);
  });

  it("never emits a request that timed out while listening, and fails at once when listening or emitting fails", async () => {
    vi.useFakeTimers();
    const listening = deferred<() => Promise<void>>();
    const calls: string[] = [];
    const unlisten = async () => {
      calls.push("unlisten");
    };
    const held: EventFunctions = {
      listen: () => listening.promise,
      emitTo: async () => {
        calls.push("emit");
      },
    };
    const late = expect(createDevBridge(held).devRequest("state")).rejects.toThrow(MAIN_WINDOW_SILENT);
    await vi.advanceTimersByTimeAsync(20_000);
    await late;
    listening.resolve(unlisten);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["unlisten"]);

    calls.length = 0;
    const refused: EventFunctions = {
      listen: async () => unlisten,
      emitTo: () => Promise.reject("command event_emit_to is not allowed"),
    };
    await expect(createDevBridge(refused).devRequest("state")).rejects.toThrow(MAIN_WINDOW_SILENT);
    expect(calls).toEqual(["unlisten"]);
    const deaf: EventFunctions = { listen: () => Promise.reject("no listen"), emitTo: held.emitTo };
    await expect(createDevBridge(deaf).devRequest("state")).rejects.toThrow(MAIN_WINDOW_SILENT);
    expect(vi.getTimerCount()).toBe(0);
  });
});
