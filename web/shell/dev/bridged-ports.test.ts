import { describe, expect, it, vi } from "vitest";
import { deferred } from "../../test-support/deferred";
import { createBridgedPorts } from "./bridged-ports";
import type { DevBridge } from "./dev-bridge";

const code = (promise: Promise<unknown>) =>
  promise.then(
    (resolved) => ({ resolved }),
    (failure: { code?: string; message: string }) => ({ failed: failure.code ?? failure.message }),
  );

function ports(answer: (...args: unknown[]) => Promise<unknown> = async () => "reply") {
  let epoch = 4;
  const devRequest = vi.fn((action: string, ...args: unknown[]) => answer(action, ...args)) as unknown as DevBridge["devRequest"] & ReturnType<typeof vi.fn>;
  const made = createBridgedPorts(devRequest, () => epoch);
  return { ...made, devRequest, setEpoch: (next: number) => (epoch = next) };
}

describe("the developer window's bridged transport", () => {
  it("asks the main window under the known epoch, with no body as null", async () => {
    const { transport, devRequest } = ports();
    await expect(transport.request("/api/agent-profiles")).resolves.toBe("reply");
    await transport.request("/api/agents/a/configuration", "POST", { name: "x" });
    expect(devRequest.mock.calls).toEqual([
      ["request", 4, "/api/agent-profiles", "GET", null],
      ["request", 4, "/api/agents/a/configuration", "POST", { name: "x" }],
    ]);
  });

  it("refuses without an epoch or with an aborted signal, and drops an answer after an epoch change or an abort", async () => {
    const { transport, devRequest, setEpoch } = ports();
    const aborted = new AbortController();
    aborted.abort();
    expect(await code(transport.request("/api/agent-profiles", "GET", null, aborted.signal))).toEqual({ failed: "api_not_authenticated" });
    setEpoch(0);
    expect(await code(transport.request("/api/agent-profiles"))).toEqual({ failed: "api_not_authenticated" });
    expect(devRequest).not.toHaveBeenCalled();

    for (const change of ["epoch", "abort"] as const) {
      const answer = deferred<unknown>();
      const held = ports(() => answer.promise);
      const controller = new AbortController();
      const pending = code(held.transport.request("/api/agent-profiles", "GET", null, controller.signal));
      if (change === "epoch") {
        held.setEpoch(5);
      } else {
        controller.abort();
      }
      answer.resolve("late");
      expect(await pending).toEqual({ failed: "api_stale_operation" });
    }
  });

  it("passes the bridge's fixed failure text on, never a service code", async () => {
    const { transport } = ports(() => Promise.reject(new Error("开发操作失败，请确认主窗口已登录且当前对话可用。")));
    expect(await code(transport.request("/api/agent-profiles"))).toEqual({
      failed: "开发操作失败，请确认主窗口已登录且当前对话可用。",
    });
  });
});

describe("the developer window's bridged conversation handle", () => {
  it("applies, restarts and stops in the main window under the known epoch", async () => {
    const { application, devRequest } = ports(async (action) => (action === "apply" ? true : action === "restart" ? "yes" : "x"));
    await expect(application.apply("gpt-realtime-2.1", 9)).resolves.toBe(true);
    // Only a true answer counts as done.
    await expect(application.restart()).resolves.toBe(false);
    await expect(application.stopForMemoryWipe()).resolves.toBeUndefined();
    expect(devRequest.mock.calls).toEqual([
      ["apply", 4, "gpt-realtime-2.1", 9],
      ["restart", 4],
      ["stop", 4],
    ]);
  });
});
