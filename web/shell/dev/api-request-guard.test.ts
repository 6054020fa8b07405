import { describe, expect, it } from "vitest";
import { ApiRequestGuard } from "./api-request-guard";

const EPOCH = 7;
const code = (run: () => unknown) => {
  try {
    run();
    return "passed";
  } catch (failure) {
    return (failure as { code?: string }).code;
  }
};

describe("the developer request guard", () => {
  it("answers the checked request", () => {
    expect(ApiRequestGuard(EPOCH, [EPOCH, "/api/agents/agent_0123/configuration", "POST", { a: 1 }])).toEqual({
      path: "/api/agents/agent_0123/configuration",
      method: "POST",
      body: { a: 1 },
    });
  });

  // Each row: what is sent as [epoch, path, method, body] under the main window's epoch, and the
  // outcome.
  const rows: ReadonlyArray<readonly [string, number, readonly unknown[], string]> = [
    ["the model catalog", EPOCH, [EPOCH, "/api/veltaro-models", "GET", null], "passed"],
    ["the agent profiles", EPOCH, [EPOCH, "/api/agent-profiles", "GET", null], "passed"],
    ["a memory wipe", EPOCH, [EPOCH, "/api/agents/agent_0123/memory-debug/wipe", "POST", {}], "passed"],
    ["nobody signed in", 0, [0, "/api/agent-profiles", "GET", null], "api_stale_operation"],
    ["an older epoch", EPOCH, [EPOCH - 1, "/api/agent-profiles", "GET", null], "api_stale_operation"],
    ["an epoch as text", EPOCH, [String(EPOCH), "/api/agent-profiles", "GET", null], "api_stale_operation"],
    ["a stale epoch with a refused path", EPOCH, [1, "/api/models", "GET", null], "api_stale_operation"],
    ["the service's own catalog", EPOCH, [EPOCH, "/api/models", "GET", null], "api_request_rejected"],
    ["an escaped dot", EPOCH, [EPOCH, "/api/agents/x/configuration/a%2e", "GET", null], "api_request_rejected"],
    ["a query", EPOCH, [EPOCH, "/api/agent-profiles?x=1", "GET", null], "api_request_rejected"],
    ["a fragment", EPOCH, [EPOCH, "/api/agent-profiles#x", "GET", null], "api_request_rejected"],
    ["a backslash", EPOCH, [EPOCH, "/api/agents/x/configuration\\a", "GET", null], "api_request_rejected"],
    ["a parent segment", EPOCH, [EPOCH, "/api/agents/x/configuration/../memory-debug", "GET", null], "api_request_rejected"],
    ["a path of 1025 characters", EPOCH, [EPOCH, "/api/agents/x/configuration/" + "a".repeat(1025 - 28), "GET", null], "api_request_rejected"],
    ["a path of 1024 characters", EPOCH, [EPOCH, "/api/agents/x/configuration/" + "a".repeat(1024 - 28), "GET", null], "passed"],
    ["a path that is no text", EPOCH, [EPOCH, ["/api/agent-profiles"], "GET", null], "api_request_rejected"],
    ["PUT", EPOCH, [EPOCH, "/api/agent-profiles", "PUT", null], "api_request_rejected"],
    ["a lower-case method", EPOCH, [EPOCH, "/api/agent-profiles", "get", null], "api_request_rejected"],
    ["an array body", EPOCH, [EPOCH, "/api/agent-profiles", "POST", []], "api_request_rejected"],
    ["a text body", EPOCH, [EPOCH, "/api/agent-profiles", "POST", "x"], "api_request_rejected"],
    ["no body at all", EPOCH, [EPOCH, "/api/agent-profiles", "POST"], "api_request_rejected"],
    // {"x":"…"} is 8 characters around the text.
    ["a body of 200,001 JSON characters", EPOCH, [EPOCH, "/api/agent-profiles", "POST", { x: "a".repeat(200_001 - 8) }], "api_request_rejected"],
    ["a body of 200,000 JSON characters", EPOCH, [EPOCH, "/api/agent-profiles", "POST", { x: "a".repeat(200_000 - 8) }], "passed"],
  ];

  it.each(rows)("%s", (_name, epoch, args, outcome) => {
    expect(code(() => ApiRequestGuard(epoch, args))).toBe(outcome);
  });
});
