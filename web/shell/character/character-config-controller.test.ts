// The character settings controller over the page's own service transport to the double's stored
// settings (and, for what codes the bridge loses, over the developer window's bridged transport).
import { describe, expect, it, onTestFinished, vi } from "vitest";
import { createPageServices } from "../../clients/page-services";
import { deferred } from "../../test-support/deferred";
import {
  ALICE,
  CharacterConfigs,
  DirectSessions,
  InProcessWindow,
  ServiceApi,
  SignInModel,
  useNativeDouble,
  voiceCatalogJson,
  type ConfigScript,
} from "../../test-support/native-double";
import { plainRejectionCode } from "../../test-support/rejection";
import { createConversationApplication } from "../../conversation/conversation-application";
import { createBridgedPorts } from "../dev/bridged-ports";
import { createDevBridge } from "../dev/dev-bridge";
import { createEventFunctions } from "../dev/events";
import { createMainHandler } from "../dev/main-handler";
import { BUILT_IN_OC } from "./built-in-oc";
import {
  CharacterConfigController,
  NOTICE_DEFAULT_RESTORED,
  NOTICE_DRAFT_REVERTED,
  NOTICE_SAVED,
  type CharacterConfigState,
  type CharacterConfigTransport,
} from "./character-config-controller";
import { PATIENTLY } from "../../test-support/patience";

const DOUBAO = "doubao-realtime";
const GPT = "gpt-realtime-2.1";
const VV = "zh_female_vv_jupiter_bigtts";
const XIAOHE = "zh_female_xiaohe_jupiter_bigtts";
const XIAOTIAN = "zh_male_xiaotian_jupiter_bigtts";
// 15,360 UTF-8 bytes.
const FULL_TEXT = "设定".repeat(2_560);

/** A signed-in page with the double's stored settings, and a controller over `transport` (the
 *  page's own by default). */
async function setup(bridged = false) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const direct = new DirectSessions(new ServiceApi(double, model));
  let clock = 1_765_000_000_000;
  const configs = new CharacterConfigs(direct, () => (clock += 60_000));
  const main = new InProcessWindow(double, "main");
  const services = createPageServices(main.invoke);
  await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
  let transport: CharacterConfigTransport = services.transport;
  let getEpoch = () => services.authEpoch();
  if (bridged) {
    const serving = createDevBridge(createEventFunctions(main)).serveDevRequests(
      createMainHandler({
        isAuthenticated: () => true,
        epoch: getEpoch,
        request: services.requestAdaptor,
        application: createConversationApplication(),
        memoryDebug: () => false,
        wiring: () => undefined,
      }),
    );
    onTestFinished(serving);
    const developer = new InProcessWindow(double, "developer");
    const ports = createBridgedPorts(createDevBridge(createEventFunctions(developer)).devRequest, getEpoch);
    transport = ports.transport;
    getEpoch = ports.getEpoch;
  }
  const controller = new CharacterConfigController(transport, getEpoch);
  const states: CharacterConfigState[] = [];
  controller.subscribe((state) => states.push(state));
  const posts = () => configs.requests.filter((r) => r.method === "POST");
  /** Waits until the last request the double saw is a `method` to a path ending in `end`. */
  const arrived = (end: string, method = "GET") =>
    vi.waitFor(() => {
      const last = configs.requests.at(-1);
      expect(last?.method === method && last.path.endsWith(end)).toBe(true);
    }, PATIENTLY);
  return { double, direct, configs, services, controller, states, posts, arrived };
}

async function loaded(modelId?: string) {
  const s = await setup();
  await s.controller.load(modelId);
  expect(s.controller.snapshot()).toMatchObject({ phase: "ready", error: null });
  return s;
}

const catalogWithVoices = (voices: readonly string[]) => {
  const catalog = voiceCatalogJson();
  catalog.models.find((m: { id: string }) => m.id === DOUBAO).voices = [...voices];
  return catalog;
};

describe("loading the stored setting", () => {
  it("reads the catalog and the agent once, then the setting of the given, the shown or the default model", async () => {
    const { controller, states, configs, direct } = await setup();
    expect(controller.snapshot()).toMatchObject({ phase: "loading", config: null, instructions: BUILT_IN_OC.instructions });

    await controller.load();
    const first = controller.snapshot();
    expect(first).toMatchObject({
      phase: "ready",
      instructions: BUILT_IN_OC.instructions,
      voiceId: VV,
      error: null,
      notice: null,
      uncertain: false,
      history: [],
      historyPhase: "idle",
    });
    expect(first.config).toEqual({ schemaVersion: 1, characterId: "ivra", modelId: DOUBAO, revision: 0, instructions: BUILT_IN_OC.instructions, voiceId: VV, updatedAt: 0 });
    expect(first.catalog?.models.find((m) => m.id === DOUBAO)?.voices).toContain(XIAOHE);
    expect(states.map((s) => s.phase)).toEqual(["loading", "ready"]);
    expect(Object.isFrozen(first)).toBe(true);

    await controller.load(GPT);
    expect(controller.snapshot()).toMatchObject({ voiceId: "alloy", config: { modelId: GPT } });
    await controller.load();
    expect(controller.snapshot().config?.modelId).toBe(GPT);

    expect(configs.requests.map((r) => r.path.replace(/agent_\w+/, "A"))).toEqual([
      "/api/veltaro-models",
      `/api/agents/A/configuration/${DOUBAO}`,
      `/api/agents/A/configuration/${GPT}`,
      `/api/agents/A/configuration/${GPT}`,
    ]);
    expect(direct.requests.map((r) => r.method)).toEqual(["GET", "POST"]);
  });

  it.each<readonly [string, (configs: CharacterConfigs) => void, string]>([
    ["a catalog model without voices", (c) => void (c.catalog = catalogWithVoices([])), "character_config_catalog_unavailable"],
    ["an unreadable catalog", (c) => void c.next("catalog", { refusal: "api_timeout" }), "character_config_catalog_unavailable"],
    ["a catalog of another shape", (c) => void (c.catalog = { defaultModelId: DOUBAO, models: [] }), "character_config_catalog_unavailable"],
    ["revision 0 saved at 5", (c) => void c.next("read", { reply: (b) => ({ ...b, updatedAt: 5 }) }), "character_config_load_failed"],
    ["an extra key", (c) => void c.next("read", { reply: (b) => ({ ...b, etag: "x" }) }), "character_config_load_failed"],
    ["another model's setting", (c) => void c.next("read", { reply: (b) => ({ ...b, modelId: GPT, voiceId: "alloy" }) }), "character_config_load_failed"],
    ["a voice the catalog does not offer", (c) => void (c.catalog = catalogWithVoices([XIAOHE])), "character_config_load_failed"],
    ["a refused read", (c) => void c.next("read", { refusal: "api_not_found" }), "character_config_load_failed"],
  ])("fails on %s", async (_name, prepare, code) => {
    const { controller, configs } = await setup();
    prepare(configs);
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ phase: "failed", error: code, config: null, instructions: BUILT_IN_OC.instructions });
  });

  it("keeps the catalog it read for the next load", async () => {
    const { controller, configs } = await setup();
    configs.next("read", { refusal: "api_request_failed" });
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ phase: "failed", error: "character_config_load_failed" });
    expect(controller.snapshot().catalog).not.toBeNull();
    await controller.load();
    expect(controller.snapshot().phase).toBe("ready");
    expect(configs.requests.filter((r) => r.path === "/api/veltaro-models")).toHaveLength(1);
  });

  it("drops the result of a load that a newer load overtook", async () => {
    const { controller, configs, states, arrived } = await setup();
    const gate = deferred();
    configs.next("read", { held: gate.promise });
    const first = controller.load();
    await arrived(DOUBAO);
    await controller.load(GPT);
    gate.resolve();
    await first;
    expect(controller.snapshot().config?.modelId).toBe(GPT);
    expect(states.filter((s) => s.phase !== "loading").map((s) => s.config?.modelId)).toEqual([GPT]);
  });

  it.each(["disposed", "signed out"] as const)("stops silently once %s", async (change) => {
    const { controller, configs, services, states, arrived } = await setup();
    const gate = deferred();
    configs.next("read", { held: gate.promise });
    const load = controller.load();
    await arrived(DOUBAO);
    if (change === "disposed") {
      controller.dispose();
    } else {
      await services.provider.signOut();
    }
    gate.resolve();
    await load;
    expect(states.map((s) => s.phase)).toEqual(["loading"]);
    expect(controller.snapshot().phase).toBe("loading");
  });
});

describe("the draft", () => {
  it("is edited, restored to the built-in OC and reverted only while the setting is shown", async () => {
    const { controller } = await setup();
    controller.edit("早到的修改", XIAOTIAN);
    controller.restoreDefault();
    expect(controller.snapshot()).toMatchObject({ instructions: BUILT_IN_OC.instructions, voiceId: "", notice: null });
    expect(controller.hasDraftChanges()).toBe(false);

    await controller.load();
    expect(controller.hasDraftChanges()).toBe(false);
    controller.edit("新的设定", XIAOTIAN);
    expect(controller.snapshot()).toMatchObject({ instructions: "新的设定", voiceId: XIAOTIAN });
    expect(controller.hasDraftChanges()).toBe(true);

    controller.restoreDefault();
    expect(controller.snapshot()).toMatchObject({ instructions: BUILT_IN_OC.instructions, voiceId: XIAOTIAN, notice: NOTICE_DEFAULT_RESTORED });
    // The voice still differs from the stored one.
    expect(controller.hasDraftChanges()).toBe(true);
    controller.revertDraft();
    expect(controller.snapshot()).toMatchObject({ instructions: BUILT_IN_OC.instructions, voiceId: VV, notice: NOTICE_DRAFT_REVERTED });
    expect(controller.hasDraftChanges()).toBe(false);
    controller.edit("再改", VV);
    expect(controller.snapshot().notice).toBeNull();
  });
});

describe("saving", () => {
  it("stores the draft as the next revision, each save building on the last", async () => {
    const { controller, configs, posts } = await loaded();
    controller.edit(FULL_TEXT, XIAOHE);
    expect(await controller.save()).toBe(true);
    const saved = controller.snapshot();
    expect(saved).toMatchObject({ phase: "ready", notice: NOTICE_SAVED, error: null, uncertain: false, history: [], historyPhase: "idle" });
    expect(saved.config).toMatchObject({ revision: 1, instructions: FULL_TEXT, voiceId: XIAOHE });
    expect(controller.hasDraftChanges()).toBe(false);
    const [request] = posts();
    expect(request!.body).toEqual({ schemaVersion: 1, requestId: expect.stringMatching(/^[0-9a-f-]{14}4[0-9a-f-]{21}$/), expectedRevision: 0, instructions: FULL_TEXT, voiceId: XIAOHE });

    controller.edit("第二版", XIAOHE);
    expect(await controller.save()).toBe(true);
    expect(controller.snapshot().config).toMatchObject({ revision: 2, instructions: "第二版" });
    expect((posts()[1]!.body as { expectedRevision: number }).expectedRevision).toBe(1);
    const stored = configs.revisions(DOUBAO);
    expect(stored.map((r) => r.revision)).toEqual([0, 1, 2]);
    // Milliseconds since 1970, as the double's clock gives them.
    expect(stored[2]!.updatedAt).toBe(saved.config!.updatedAt + 60_000);
  });

  it.each<readonly [string, string, string]>([
    ["a text of 15,361 bytes", FULL_TEXT + "a", VV],
    ["a lone surrogate", "你是\uD800Nira", VV],
    ["a NUL", "你是\u0000Nira", VV],
    ["a voice the catalog's model does not offer", "你是Nira", XIAOTIAN],
    ["a voice the catalog offers outside the model's list", "你是Nira", "studio_voice"],
  ])("refuses %s before sending anything", async (_name, text, voice) => {
    const { controller, configs, posts } = await setup();
    configs.catalog = catalogWithVoices([VV, XIAOHE, "studio_voice"]);
    await controller.load();
    controller.edit(text, voice);
    expect(await controller.save()).toBe(false);
    expect(controller.snapshot()).toMatchObject({ phase: "ready", error: "character_config_invalid", uncertain: false, instructions: text });
    expect(posts()).toEqual([]);
  });

  it("sends the same request again after an answer that never arrived, and the service keeps one revision", async () => {
    const { controller, configs, posts } = await loaded();
    configs.next("save", { answerLost: true });
    controller.edit("新的设定", XIAOHE);
    expect(await controller.save()).toBe(false);
    expect(controller.snapshot()).toMatchObject({ phase: "ready", error: "character_config_save_unconfirmed", uncertain: true });

    // Read-only until the save is settled.
    controller.edit("别的设定", VV);
    controller.restoreDefault();
    await controller.loadHistory();
    expect(controller.snapshot()).toMatchObject({ instructions: "新的设定", voiceId: XIAOHE, historyPhase: "idle" });

    expect(await controller.save()).toBe(true);
    expect(controller.snapshot()).toMatchObject({ uncertain: false, error: null, config: { revision: 1, instructions: "新的设定" } });
    const [sent, again] = posts();
    expect(again!.body).toEqual(sent!.body);
    expect(configs.revisions(DOUBAO).map((r) => r.revision)).toEqual([0, 1]);
  });

  it("settles an unconfirmed save by reloading", async () => {
    const { controller, configs, posts } = await loaded();
    configs.next("save", { answerLost: true });
    controller.edit("新的设定", XIAOHE);
    await controller.save();
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ uncertain: false, error: null, config: { revision: 1 } });
    controller.edit("第二版", XIAOHE);
    expect(await controller.save()).toBe(true);
    const [first, second] = posts().map((p) => p.body as { requestId: string; expectedRevision: number });
    expect(second!.requestId).not.toBe(first!.requestId);
    expect(second!.expectedRevision).toBe(1);
  });

  it("reports a conflict, forgets the request, and saves again once reloaded", async () => {
    const { controller, configs, posts } = await loaded();
    configs.saveElsewhere(DOUBAO, { instructions: "另一台设备的设定", voiceId: VV });
    controller.edit("我的设定", XIAOHE);
    expect(await controller.save()).toBe(false);
    expect(controller.snapshot()).toMatchObject({ phase: "ready", error: "character_config_conflict", uncertain: false, instructions: "我的设定" });
    expect(await controller.save()).toBe(false);
    const [first, second] = posts().map((p) => p.body as { requestId: string });
    expect(second!.requestId).not.toBe(first!.requestId);

    await controller.load();
    expect(controller.snapshot().config).toMatchObject({ revision: 1, instructions: "另一台设备的设定" });
    controller.edit("我的设定", XIAOHE);
    expect(await controller.save()).toBe(true);
    expect(configs.revisions(DOUBAO).map((r) => r.revision)).toEqual([0, 1, 2]);
  });

  it.each<readonly [string, NonNullable<ConfigScript["reply"]>]>([
    ["revision + 2", (b) => ({ ...b, revision: (b.revision as number) + 1 })],
    ["another text", (b) => ({ ...b, instructions: `${b.instructions as string}。` })],
    ["another voice", (b) => ({ ...b, voiceId: VV })],
    ["another model", (b) => ({ ...b, modelId: GPT, voiceId: "alloy" })],
  ])("refuses a reply with %s, keeping the request for a retry", async (_name, reply) => {
    const { controller, configs, posts } = await loaded();
    configs.next("save", { reply });
    controller.edit("新的设定", XIAOHE);
    expect(await controller.save()).toBe(false);
    expect(controller.snapshot()).toMatchObject({ error: "character_config_invalid", uncertain: true, config: { revision: 0 } });
    // The service did store it: the retry under the same id is answered with what it stored.
    expect(await controller.save()).toBe(true);
    expect(controller.snapshot().config).toMatchObject({ revision: 1, instructions: "新的设定" });
    expect(new Set(posts().map((p) => (p.body as { requestId: string }).requestId)).size).toBe(1);
  });

  it("stops with character_config_stale when the sign-in changes during a save, publishing nothing more", async () => {
    const { controller, configs, services, states, arrived } = await loaded();
    const gate = deferred();
    configs.next("save", { held: gate.promise });
    controller.edit("新的设定", XIAOHE);
    const saving = controller.save();
    await arrived(DOUBAO, "POST");
    const published = states.length;
    expect(states.at(-1)?.phase).toBe("saving");
    await services.provider.signOut();
    gate.resolve();
    expect(await plainRejectionCode(saving)).toBe("character_config_stale");
    await controller.load();
    expect(states).toHaveLength(published);
    expect(controller.snapshot().phase).toBe("saving");
  });

  it("ignores a load while a save runs", async () => {
    const { controller, configs, arrived } = await loaded();
    const gate = deferred();
    configs.next("save", { held: gate.promise });
    controller.edit("新的设定", XIAOHE);
    const saving = controller.save();
    await arrived(DOUBAO, "POST");
    const reads = configs.requests.length;
    await controller.load(GPT);
    expect(configs.requests).toHaveLength(reads);
    gate.resolve();
    expect(await saving).toBe(true);
    expect(controller.snapshot().config?.modelId).toBe(DOUBAO);
  });
});

describe("saving and reopening the conversation", () => {
  const application = (apply: () => Promise<boolean>) => {
    const handle = createConversationApplication();
    const applied = vi.fn(apply);
    handle.bind(applied, async () => false, async () => undefined);
    return { handle, applied };
  };

  it.each<readonly [string, () => Promise<boolean>, string]>([
    ["answers true", async () => true, "ready"],
    ["answers false", async () => false, "not_connected"],
  ])("reports what the application did when it %s", async (_name, apply, outcome) => {
    const { controller } = await loaded();
    const { handle, applied } = application(apply);
    controller.edit("新的设定", XIAOHE);
    expect(await controller.saveAndRestart(handle)).toBe(outcome);
    expect(applied.mock.calls).toEqual([[DOUBAO, 1]]);
  });

  it("passes the application's failure on, and does not ask it after a failed save", async () => {
    const { controller } = await loaded();
    const failing = application(async () => {
      throw new Error("direct_cleanup_unconfirmed");
    });
    controller.edit("新的设定", XIAOHE);
    expect(await plainRejectionCode(controller.saveAndRestart(failing.handle))).toBe("direct_cleanup_unconfirmed");
    expect(controller.snapshot().config?.revision).toBe(1);

    const unused = application(async () => true);
    controller.edit("", XIAOHE);
    expect(await controller.saveAndRestart(unused.handle)).toBe("not_saved");
    expect(unused.applied).not.toHaveBeenCalled();
  });
});

describe("the revision history", () => {
  async function savedTwice() {
    const s = await loaded();
    for (const [text, voice] of [["第一版", XIAOHE], ["第二版", XIAOTIAN]] as const) {
      s.controller.edit(text, voice);
      expect(await s.controller.save()).toBe(true);
    }
    return s;
  }

  it("lists the saved revisions, newest first", async () => {
    const { controller, configs, states } = await savedTwice();
    const from = states.length;
    await controller.loadHistory();
    const stored = configs.revisions(DOUBAO);
    expect(controller.snapshot()).toMatchObject({
      historyPhase: "ready",
      error: null,
      history: [2, 1].map((n) => ({ revision: n, updatedAt: stored[n]!.updatedAt })),
    });
    expect(states.slice(from).map((s) => s.historyPhase)).toEqual(["loading", "ready"]);
  });

  it("shows a newer revision saved elsewhere as a conflict, leaving the draft alone", async () => {
    const { controller, configs } = await loaded();
    controller.edit("我的草稿", XIAOHE);
    configs.saveElsewhere(DOUBAO, { instructions: "另一台设备的设定", voiceId: VV });
    await controller.loadHistory();
    expect(controller.snapshot()).toMatchObject({
      historyPhase: "ready",
      error: "character_config_conflict",
      instructions: "我的草稿",
      voiceId: XIAOHE,
      config: { revision: 0 },
    });
    expect(controller.snapshot().history.map((e) => e.revision)).toEqual([1]);
  });

  const entries = (...revisions: number[]) => revisions.map((revision) => ({ revision, updatedAt: 1_000 * revision }));
  it.each<readonly [string, ConfigScript]>([
    ["a refusal", { refusal: "api_not_found" }],
    ["65 revisions", { reply: (b) => ({ ...b, revisions: entries(...Array.from({ length: 65 }, (_, i) => 65 - i)) }) }],
    ["revisions out of order", { reply: (b) => ({ ...b, revisions: entries(1, 2) }) }],
    ["another model's history", { reply: (b) => ({ ...b, modelId: GPT }) }],
  ])("fails on %s, keeping the draft", async (_name, script) => {
    const { controller, configs } = await savedTwice();
    controller.edit("我的草稿", XIAOHE);
    configs.next("history", script);
    await controller.loadHistory();
    expect(controller.snapshot()).toMatchObject({ historyPhase: "failed", history: [], instructions: "我的草稿", error: null });
  });

  it("drops a list that a load overtook", async () => {
    const { controller, configs, states, arrived } = await savedTwice();
    const gate = deferred();
    configs.next("history", { held: gate.promise });
    const history = controller.loadHistory();
    await arrived("/history");
    await controller.load();
    gate.resolve();
    await history;
    expect(controller.snapshot()).toMatchObject({ historyPhase: "idle", history: [] });
    expect(states.some((s) => s.historyPhase === "ready")).toBe(false);
  });

  it("loads a saved revision as the draft, to be saved as a new one", async () => {
    const { controller, configs } = await savedTwice();
    await controller.loadRevision(1);
    expect(controller.snapshot()).toMatchObject({
      phase: "ready",
      instructions: "第一版",
      voiceId: XIAOHE,
      notice: "已载入版本 1 的草稿，保存后将创建新版本并重开对话。",
      config: { revision: 2 },
    });
    expect(controller.hasDraftChanges()).toBe(true);
    expect(await controller.save()).toBe(true);
    expect(configs.revisions(DOUBAO).map((r) => [r.revision, r.instructions]).slice(1)).toEqual([
      [1, "第一版"],
      [2, "第二版"],
      [3, "第一版"],
    ]);
  });

  it("ignores a revision outside 1 to the stored one", async () => {
    const { controller, configs, states } = await savedTwice();
    const seen = [configs.requests.length, states.length];
    for (const revision of [3, 0, -1, 1.5, Number.NaN]) {
      await controller.loadRevision(revision);
    }
    expect([configs.requests.length, states.length]).toEqual(seen);
  });

  it.each<readonly [string, ConfigScript]>([
    ["a refusal", { refusal: "api_not_found" }],
    ["another revision's record", { reply: (b) => ({ ...b, revision: 2 }) }],
  ])("keeps the draft when the revision cannot be read: %s", async (_name, script) => {
    const { controller, configs } = await savedTwice();
    controller.edit("我的草稿", XIAOHE);
    configs.next("revision", script);
    await controller.loadRevision(1);
    expect(controller.snapshot()).toMatchObject({ phase: "ready", error: "character_config_revision_unavailable", instructions: "我的草稿", notice: null });
  });
});

describe("through the developer window's bridge", () => {
  it("loads and saves, and reports a conflict as an unconfirmed save, since service codes do not cross", async () => {
    const { controller, configs, posts } = await setup(true);
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ phase: "ready", config: { revision: 0 } });
    controller.edit("新的设定", XIAOHE);
    expect(await controller.save()).toBe(true);

    configs.saveElsewhere(DOUBAO, { instructions: "另一台设备的设定", voiceId: VV });
    controller.edit("我的设定", XIAOHE);
    expect(await controller.save()).toBe(false);
    expect(controller.snapshot()).toMatchObject({ error: "character_config_save_unconfirmed", uncertain: true });
    expect(posts()).toHaveLength(2);
    // The reload shows what is stored and ends the uncertainty.
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ uncertain: false, config: { revision: 2, instructions: "另一台设备的设定" } });
  });
});
