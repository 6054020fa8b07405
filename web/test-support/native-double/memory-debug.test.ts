// The double's memory service through the page's transport: what it refuses as the allow-list and
// the service would, and the idempotence of its writes, imports and wipes.
import { describe, expect, it } from "vitest";
import { signedInMemoryService } from "../memory-service";
import { DOUBLE_AGENT } from ".";

const BASE = `/api/agents/${DOUBLE_AGENT}/memory-debug`;
const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const OTHER = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const wipe = (requestId: string, expectedEpoch = 0) => ({
  schemaVersion: 1,
  requestId,
  expectedEpoch,
  confirm: "clear-current-character",
});
const conversation = { messages: [{ role: "user", content: "你好" }] };

async function setup() {
  const { memory, services } = await signedInMemoryService();
  const request = (path: string, method: "GET" | "POST" = "GET", body?: unknown) =>
    services.transport.request(path, method, body).then(
      (reply) => reply as Record<string, unknown>,
      (error: Error) => error.message,
    );
  return { memory, request };
}

describe("the double's memory service", () => {
  it.each([
    ["another agent", `/api/agents/agent_${"0".repeat(32)}/memory-debug/wipe`, "GET", undefined, "api_not_found"],
    ["an epoch that is not the current one", `${BASE}/epochs/1`, "GET", undefined, "api_not_found"],
    ["an epoch beyond 31 bits", `${BASE}/epochs/2147483648`, "GET", undefined, "api_request_rejected"],
    ["an epoch with a leading zero", `${BASE}/epochs/01`, "GET", undefined, "api_request_rejected"],
    ["a query of a version-1 id", `${BASE}/epochs/0/requests/0f8fad5b-d9cb-169f-a165-70867728950e`, "GET", undefined, "api_request_rejected"],
    ["a write of 2001 characters", `${BASE}/epochs/0`, "POST", { schemaVersion: 1, requestId: ID, text: "x".repeat(2001) }, "api_request_rejected"],
    ["an import with completed_at on a user message", `${BASE}/epochs/0/import`, "POST", { messages: [{ role: "user", content: "x", completed_at: "2026-01-01T00:00:00Z" }] }, "api_request_rejected"],
    ["a wipe expecting another epoch", `${BASE}/wipe`, "POST", wipe(ID, 3), "api_request_failed"],
  ] as const)("refuses %s", async (_name, path, method, body, code) => {
    const { request } = await setup();
    expect(await request(path, method, body)).toBe(code);
  });

  it("answers a write, an import and a wipe again for the same request, and refuses a second wipe meanwhile", async () => {
    const { memory, request } = await setup();
    const write = { schemaVersion: 1, requestId: ID, text: " 记住我 " };
    expect(await request(`${BASE}/epochs/0`, "POST", write)).toMatchObject({ requestId: ID, state: "queued" });
    expect(await request(`${BASE}/epochs/0/requests/${OTHER}`)).toMatchObject({ requestId: OTHER, state: "not_found" });
    expect(await request(`${BASE}/epochs/0/requests/${ID}`)).toMatchObject({ state: "completed" });
    expect(await request(`${BASE}/epochs/0`, "POST", write)).toMatchObject({ state: "completed" });
    expect(await request(`${BASE}/epochs/0`)).toEqual({ schemaVersion: 1, characterId: "ivra", enabled: true, items: ["记住我"] });

    const imported = await request(`${BASE}/epochs/0/import`, "POST", conversation);
    expect(await request(`${BASE}/epochs/0/import`, "POST", conversation)).toEqual(imported);
    expect(memory.imports.size).toBe(1);

    expect(await request(`${BASE}/wipe`, "POST", wipe(ID))).toMatchObject({ state: "pending", phase: "scanning" });
    expect(await request(`${BASE}/wipe`)).toMatchObject({ state: "wiping", requestId: ID, memoryEpoch: 0 });
    expect(await request(`${BASE}/wipe`, "POST", wipe(OTHER))).toBe("api_request_failed");
    expect(await request(`${BASE}/epochs/0`, "POST", { ...write, requestId: OTHER })).toBe("api_request_failed");
    expect(await request(`${BASE}/wipe`, "POST", wipe(ID))).toMatchObject({ state: "pending", phase: "closing" });
    const done = await request(`${BASE}/wipe`, "POST", wipe(ID));
    expect(done).toEqual({ schemaVersion: 1, characterId: "ivra", requestId: ID, state: "completed", memoryEpoch: 1, removedMemories: 1 });
    expect(await request(`${BASE}/wipe`, "POST", wipe(ID))).toEqual(done);
    expect(await request(`${BASE}/epochs/1`)).toMatchObject({ items: [] });
  });
});
