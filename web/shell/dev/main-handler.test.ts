import { afterEach, describe, expect, it, vi } from "vitest";
import type { WiringReport } from "../../stage/character/wiring-report";
import { createConversationApplication } from "../../conversation/conversation-application";
import type { DevAction } from "./dev-bridge";
import { createMainHandler } from "./main-handler";
import { registerTool, removeSnapshot, setSnapshot } from "../../clients/tool-registry";

const EPOCH = 5;
const cleanups: Array<() => void> = [];
afterEach(() => cleanups.splice(0).forEach((cleanup) => cleanup()));

function handlerWith({ authenticated = true, wiring }: { authenticated?: boolean; wiring?: WiringReport } = {}) {
  const request = vi.fn(async (path: string) => ({ reply: path }));
  const application = createConversationApplication();
  const apply = vi.fn(async () => true);
  const restart = vi.fn(async () => false);
  const stop = vi.fn(async () => undefined);
  application.bind(apply, restart, stop);
  const handler = createMainHandler({
    isAuthenticated: () => authenticated,
    epoch: () => EPOCH,
    request,
    application,
    memoryDebug: () => true,
    wiring: () => wiring,
  });
  return { handler, request, apply, restart, stop };
}

const outcome = (promise: Promise<unknown>) =>
  promise.then(
    (resolved) => ({ resolved }),
    (failure: Error) => ({ failed: failure.message }),
  );

describe("the main window's answers to the developer window", () => {
  it("answers its state: epoch, memory debug, the wiring source and the tools", async () => {
    const tool = vi.fn();
    cleanups.push(registerTool("model:a", tool));
    setSnapshot("voice", { error: null });
    cleanups.push(() => removeSnapshot("voice"));
    const toggle = vi.fn();
    const wiring = { playing: false, source: "synthetic", liveMotionActive: false, problem: null, toggle };
    await expect(handlerWith({ wiring }).handler("state", [])).resolves.toEqual({
      epoch: EPOCH,
      memoryDebug: true,
      wiring: "synthetic",
      tools: { actions: ["model:a"], snapshots: { voice: { error: null } } },
    });
    await expect(handlerWith().handler("state", [])).resolves.toMatchObject({ wiring: null });
    expect(tool).not.toHaveBeenCalled();
    expect(toggle).not.toHaveBeenCalled();
  });

  // Each row: the action and its arguments, and how it settles (with the default ports).
  const rows: ReadonlyArray<readonly [string, DevAction, unknown[], unknown]> = [
    ["a request", "request", [EPOCH, "/api/agent-profiles", "GET", null], { resolved: { reply: "/api/agent-profiles" } }],
    ["a request the guard refuses", "request", [EPOCH, "/api/models", "GET", null], { failed: "api_request_rejected" }],
    ["apply", "apply", [EPOCH, "doubao-realtime", 3], { resolved: true }],
    ["restart", "restart", [EPOCH], { resolved: false }],
    ["stop", "stop", [EPOCH], { resolved: undefined }],
    ["a tool", "tool", [EPOCH, "model:b"], { resolved: undefined }],
    ["a tool nobody registered", "tool", [EPOCH, "wav-rounds"], { failed: "dev_tool_unavailable" }],
    ["wiring without a wiring check", "wiring", [EPOCH], { resolved: undefined }],
    ["an older epoch", "apply", [EPOCH - 1, "doubao-realtime", 3], { failed: "api_stale_operation" }],
    ["no epoch", "restart", [], { failed: "api_stale_operation" }],
    ["apply with a model id that is no text", "apply", [EPOCH, 7, 3], { failed: "dev_action_invalid" }],
    ["apply with a revision in text", "apply", [EPOCH, "doubao-realtime", "3"], { failed: "dev_action_invalid" }],
    ["apply with a fractional revision", "apply", [EPOCH, "doubao-realtime", 1.5], { failed: "dev_action_invalid" }],
    ["apply with a revision beyond the safe integers", "apply", [EPOCH, "doubao-realtime", 2 ** 53], { failed: "dev_action_invalid" }],
    ["apply without a revision", "apply", [EPOCH, "doubao-realtime"], { failed: "dev_action_invalid" }],
    ["a tool id that is no text", "tool", [EPOCH, ["model:b"]], { failed: "dev_action_invalid" }],
    ["an action of no name", "other" as DevAction, [EPOCH], { failed: "dev_action_invalid" }],
  ];

  it.each(rows)("%s", async (_name, action, args, expected) => {
    const ran = vi.fn(async () => "switched");
    cleanups.push(registerTool("model:b", ran));
    const { handler, request, apply } = handlerWith();
    expect(await outcome(handler(action, args))).toEqual(expected);
    // Nothing is sent, applied or run unless the row succeeds with it.
    expect(request.mock.calls.length).toBe(action === "request" && "resolved" in (expected as object) ? 1 : 0);
    expect(apply.mock.calls.length).toBe(action === "apply" && "resolved" in (expected as object) ? 1 : 0);
    expect(ran.mock.calls.length).toBe(_name === "a tool" ? 1 : 0);
  });

  it("sends the guarded request through the adaptor, a null body included", async () => {
    const { handler, request } = handlerWith();
    await handler("request", [EPOCH, "/api/agents/agent_1/memory-debug/wipe", "POST", { confirm: true }]);
    await handler("request", [EPOCH, "/api/veltaro-models", "GET", null]);
    expect(request.mock.calls).toEqual([
      ["/api/agents/agent_1/memory-debug/wipe", "POST", { confirm: true }],
      ["/api/veltaro-models", "GET", null],
    ]);
  });

  it("toggles the wiring check once and answers what the toggle answers", async () => {
    const toggle = vi.fn(() => undefined);
    const wiring = { playing: true, source: "recorded-replay", liveMotionActive: false, problem: null, toggle };
    await expect(handlerWith({ wiring }).handler("wiring", [EPOCH])).resolves.toBeUndefined();
    expect(toggle).toHaveBeenCalledTimes(1);
  });

  it("refuses everything, state included, while signed out", async () => {
    const { handler, request } = handlerWith({ authenticated: false });
    for (const [action, args] of [["state", []], ["request", [EPOCH, "/api/agent-profiles", "GET", null]], ["stop", [EPOCH]]] as const) {
      expect(await outcome(handler(action, [...args]))).toEqual({ failed: "api_not_authenticated" });
    }
    expect(request).not.toHaveBeenCalled();
  });
});
