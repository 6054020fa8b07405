// The agent of the reference character: found in the user's list, or created, and every answer
// checked before it is used.
import { describe, expect, it } from "vitest";
import { AGENT_CATALOG_INVALID, AGENT_PROFILE_INVALID } from "../../clients/shared-data";
import { FakeService, IVRA_PROFILE } from "../../test-support/direct-session-fakes";
import { plainRejectionCode } from "../../test-support/rejection";
import { resolveAgentUserId } from "./agent-lookup";

const OTHER = { schemaVersion: 1, agentUserId: "agent_ffffffffffffffffffffffffffffffff", displayName: "助手", createdAt: 1 };
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function lookup(service: FakeService) {
  const signal = new AbortController().signal;
  let guards = 0;
  const found = resolveAgentUserId(service.transport, signal, () => {
    guards += 1;
  });
  return { found, signal, guards: () => guards };
}

describe("resolveAgentUserId", () => {
  it("returns the listed agent of the reference character without creating one", async () => {
    const service = new FakeService().script("profiles", { schemaVersion: 1, profiles: [OTHER, IVRA_PROFILE] });
    const run = lookup(service);
    expect(await run.found).toBe(IVRA_PROFILE.agentUserId);
    expect(service.requests.map((r) => [r.method, r.path, r.signal])).toEqual([["GET", "/api/agent-profiles", run.signal]]);
    expect(run.guards()).toBe(1);
  });

  it("creates the agent when the list has none for the character", async () => {
    const service = new FakeService().script("profiles", { schemaVersion: 1, profiles: [OTHER] });
    const run = lookup(service);
    expect(await run.found).toBe(IVRA_PROFILE.agentUserId);
    const created = service.of("createProfile");
    expect(created.map((r) => [r.method, r.path, r.signal])).toEqual([["POST", "/api/agent-profiles", run.signal]]);
    const body = created[0]!.body as Record<string, unknown>;
    expect(body).toEqual({ requestId: body.requestId, characterId: "ivra" });
    expect(body.requestId).toMatch(UUID_V4);
    expect(run.guards()).toBe(2);
  });

  it.each([
    ["a list of 33 profiles", "profiles", { schemaVersion: 1, profiles: Array(33).fill(OTHER) }, AGENT_CATALOG_INVALID],
    ["a created profile without a character", "createProfile", OTHER, "character_config_invalid"],
    ["a created profile of an unknown character", "createProfile", { ...IVRA_PROFILE, characterId: "mira" }, AGENT_PROFILE_INVALID],
  ] as const)("refuses %s", async (_, kind, answer, text) => {
    const service = new FakeService().script("profiles", { schemaVersion: 1, profiles: [] }).script(kind, answer);
    expect(await plainRejectionCode(lookup(service).found)).toBe(text);
  });

  it("stops when the guard throws after the list", async () => {
    const service = new FakeService().script("profiles", { schemaVersion: 1, profiles: [] });
    const stopped = resolveAgentUserId(service.transport, new AbortController().signal, () => {
      throw new Error("direct_cancelled");
    });
    expect(await plainRejectionCode(stopped)).toBe("direct_cancelled");
    expect(service.of("createProfile")).toEqual([]);
  });
});
