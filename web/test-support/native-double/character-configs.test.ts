// The double's stored character settings through the page's own transport: the allow-list's body
// and path rules, the idempotent save, and the history and revision routes.
import { describe, expect, it } from "vitest";
import { createPageServices } from "../../clients/page-services";
import { BUILT_IN_OC } from "../../shell/character/built-in-oc";
import {
  ALICE,
  CharacterConfigs,
  DOUBLE_AGENT,
  DirectSessions,
  ServiceApi,
  SignInModel,
  inProcessInvoke,
  useNativeDouble,
} from ".";

const PATH = `/api/agents/${DOUBLE_AGENT}/configuration/doubao-realtime`;
const SAVE = {
  schemaVersion: 1,
  requestId: "9b2f6c1e-3a4d-4e5f-8a6b-7c8d9e0f1a2b",
  expectedRevision: 0,
  instructions: "你是Nira。",
  voiceId: "zh_female_xiaohe_jupiter_bigtts",
};

async function setup() {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const direct = new DirectSessions(new ServiceApi(double, model));
  const configs = new CharacterConfigs(direct, () => 1_765_000_000_000);
  const services = createPageServices(inProcessInvoke(double));
  await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
  const { request } = services.transport;
  const failure = (promise: Promise<unknown>) =>
    promise.then(
      () => "resolved",
      (error: Error) => error.message,
    );
  // The agent exists once the page has asked for it.
  await request("/api/agent-profiles", "POST", { requestId: SAVE.requestId, characterId: "ivra" });
  return { configs, request, failure };
}

describe("the double's stored character settings", () => {
  it("answers the built-in setting, stores a save once per request id, and refuses a stale one", async () => {
    const { configs, request, failure } = await setup();
    expect(await request(PATH)).toEqual({
      schemaVersion: 1,
      characterId: "ivra",
      modelId: "doubao-realtime",
      revision: 0,
      instructions: BUILT_IN_OC.instructions,
      voiceId: "zh_female_vv_jupiter_bigtts",
      updatedAt: 0,
    });
    const saved = { ...(await request(PATH)) as object, revision: 1, instructions: SAVE.instructions, voiceId: SAVE.voiceId, updatedAt: 1_765_000_000_000 };
    expect(await request(PATH, "POST", SAVE)).toEqual(saved);
    expect(await request(PATH, "POST", SAVE)).toEqual(saved);
    expect(await failure(request(PATH, "POST", { ...SAVE, requestId: "1b2f6c1e-3a4d-4e5f-8a6b-7c8d9e0f1a2b" }))).toBe("api_character_config_conflict");
    expect(configs.revisions("doubao-realtime").map((r) => r.revision)).toEqual([0, 1]);

    expect(await request(`${PATH}/history`)).toEqual({ schemaVersion: 1, characterId: "ivra", modelId: "doubao-realtime", revisions: [{ revision: 1, updatedAt: 1_765_000_000_000 }] });
    expect(await request(`${PATH}/revisions/1`)).toEqual(saved);
    expect(await failure(request(`${PATH}/revisions/2`))).toBe("api_not_found");
  });

  it.each<readonly [string, string, "GET" | "POST", unknown]>([
    ["a voice of another model", PATH, "POST", { ...SAVE, voiceId: "alloy" }],
    ["an extra key", PATH, "POST", { ...SAVE, modelId: "doubao-realtime" }],
    ["an upper-case request id", PATH, "POST", { ...SAVE, requestId: SAVE.requestId.toUpperCase() }],
    ["a text of 15,361 bytes", PATH, "POST", { ...SAVE, instructions: "中".repeat(5_120) + "a" }],
    ["a model outside the three", PATH.replace("doubao-realtime", "gpt-4o"), "GET", undefined],
    ["revision 0", `${PATH}/revisions/0`, "GET", undefined],
    ["a revision with a leading zero", `${PATH}/revisions/01`, "GET", undefined],
    ["a history with a body", `${PATH}/history`, "POST", {}],
  ])("refuses %s as the allow-list does", async (_name, path, method, body) => {
    const { configs, request, failure } = await setup();
    expect(await failure(request(path, method, body))).toBe("api_request_rejected");
    expect(configs.revisions("doubao-realtime")).toHaveLength(1);
  });
});
