// The model catalog: what the validator refuses and how it stores a model, which models a
// conversation may use and how the composer lists them, and the loader's published states.
import { describe, expect, it } from "vitest";
import { plainThrownCode } from "../test-support/rejection";
import type { ApiMethod, ServiceRequest } from "../clients/page-services/transport";
import {
  MODEL_CAPABILITIES_INVALID,
  MODEL_CATALOG_INVALID,
  MODEL_VOICES_INVALID,
  ModelCatalogLoader,
  modelOptions,
  selectableConversationModels,
  validateModelCatalog,
  voicesOfModel,
  type ModelCatalogState,
} from "./model-catalog";
import { catalogJson, modelJson } from "../test-support/model-catalog";

type Json = Record<string, any>;

/** The catalog fixture changed by `change` (which edits the JSON in place). */
function changed(change: (catalog: Json) => void): Json {
  const catalog = catalogJson() as Json;
  change(catalog);
  return catalog;
}

describe("validateModelCatalog", () => {
  it("accepts the fixture and keeps every field of a model", () => {
    const catalog = validateModelCatalog(
      changed((c) => {
        c.models[0].voices = ["alloy", "marin_2"];
        c.models[0].unavailableReason = "operator_disabled";
      }),
    );
    expect(catalog.defaultModelId).toBe("doubao-realtime");
    expect(catalog.models.map((m) => m.id)).toEqual(["doubao-realtime", "gpt-realtime-2.1", "gpt-realtime-2.1-mini"]);
    expect(catalog.models[0]).toEqual({ ...modelJson("doubao-realtime"), voices: ["alloy", "marin_2"], unavailableReason: "operator_disabled" });
    expect(Object.isFrozen(catalog.models[0]!.capabilities.input)).toBe(true);
  });

  const seventeen = Array.from({ length: 17 }, (_, i) => modelJson(`local-${i}`));
  const refused: ReadonlyArray<readonly [string, (c: Json) => void, string]> = [
    ["a default that is not listed", (c) => (c.defaultModelId = "gpt-realtime-3"), MODEL_CATALOG_INVALID],
    ["a default of the wrong pattern", (c) => (c.defaultModelId = "Doubao"), MODEL_CATALOG_INVALID],
    ["no models", (c) => (c.models = []), MODEL_CATALOG_INVALID],
    ["17 models", (c) => (c.models = [...seventeen.slice(0, 16), c.models[0]]), MODEL_CATALOG_INVALID],
    ["a duplicate id", (c) => c.models.push(modelJson("gpt-realtime-2.1")), MODEL_CATALOG_INVALID],
    ["an extra key in a model", (c) => (c.models[1].price = 1), MODEL_CATALOG_INVALID],
    ["a missing key in a model", (c) => delete c.models[1].privacyClass, MODEL_CATALOG_INVALID],
    ["a display name of 81 characters", (c) => (c.models[1].displayName = "x".repeat(81)), MODEL_CATALOG_INVALID],
    ["an unknown availability", (c) => (c.models[1].availability = "retired"), MODEL_CATALOG_INVALID],
    ["a selectable flag as text", (c) => (c.models[1].selectable = "true"), MODEL_CATALOG_INVALID],
    ["an unknown unavailable reason", (c) => (c.models[1].unavailableReason = "retired"), MODEL_CATALOG_INVALID],
    ["an extra key in the catalog", (c) => (c.schemaVersion = 1), MODEL_CATALOG_INVALID],
    ["a fifth capability group", (c) => (c.models[1].capabilities.output2 = { text: "supported" }), MODEL_CAPABILITIES_INVALID],
    ["a missing key in a group", (c) => delete c.models[1].capabilities.interaction.tools, MODEL_CAPABILITIES_INVALID],
    ["an extra key in a group", (c) => (c.models[1].capabilities.integration.vision = "supported"), MODEL_CAPABILITIES_INVALID],
    ["the value Supported", (c) => (c.models[1].capabilities.input.text = "Supported"), MODEL_CAPABILITIES_INVALID],
    ["17 voices", (c) => (c.models[1].voices = Array.from({ length: 17 }, (_, i) => `v${i}`)), MODEL_VOICES_INVALID],
    ["a voice with a hyphen", (c) => (c.models[1].voices = ["zh-female"]), MODEL_VOICES_INVALID],
    ["a voice listed twice", (c) => (c.models[1].voices = ["alloy", "alloy"]), MODEL_VOICES_INVALID],
    ["an empty voice", (c) => (c.models[1].voices = [""]), MODEL_VOICES_INVALID],
  ];
  it.each(refused)("refuses %s", (_, change, text) => {
    expect(plainThrownCode(() => validateModelCatalog(changed(change)))).toBe(text);
  });

  it("accepts 16 models and 16 voices", () => {
    const catalog = changed((c) => {
      c.models = [...seventeen.slice(0, 15), c.models[0]];
      c.models[0].voices = Array.from({ length: 16 }, (_, i) => `v${i}`);
    });
    expect(validateModelCatalog(catalog).models).toHaveLength(16);
  });

  it.each(["contract_pending", "gateway_mapping_pending", "operator_disabled"])(
    "stores a model that is %s and says it is selectable as not selectable",
    (availability) => {
      const catalog = validateModelCatalog(changed((c) => (c.models[1].availability = availability)));
      expect(catalog.models[1]!.selectable).toBe(false);
      expect(selectableConversationModels(catalog).map((m) => m.id)).toEqual(["gpt-realtime-2.1-mini", "doubao-realtime"]);
    },
  );
});

describe("the conversation models and the composer's options", () => {
  it("lists the realtime gateway models in the fixed order, whatever the catalog's order", () => {
    const catalog = validateModelCatalog(
      changed((c) => {
        c.models.push({ ...modelJson("local-llm"), runtime: "local_gpu" });
        c.models[1].providerId = "another-provider";
      }),
    );
    expect(selectableConversationModels(catalog).map((m) => m.id)).toEqual(["gpt-realtime-2.1-mini", "doubao-realtime"]);
  });

  it("offers no model that hears speech but answers only in text, and counts only supported", () => {
    const catalog = validateModelCatalog(
      changed((c) => {
        const speechToText = c.models[1].capabilities;
        Object.assign(speechToText.input, { text: "unsupported", audio: "supported" });
        Object.assign(speechToText.output, { text: "supported", audio: "unsupported" });
        c.models[2].capabilities.input.text = "unverified";
        c.models[2].capabilities.input.audio = "unverified";
      }),
    );
    expect(selectableConversationModels(catalog).map((m) => m.id)).toEqual(["doubao-realtime"]);
    expect(modelOptions(catalog).map((o) => o.id)).toEqual(["doubao-realtime"]);
  });

  it("describes each option by what it can do", () => {
    const catalog = validateModelCatalog(
      changed((c) => {
        c.models[2].capabilities.output.audio = "unsupported";
        c.models[1].capabilities.input.audio = "unverified";
      }),
    );
    expect(modelOptions(catalog)).toEqual([
      { id: "gpt-realtime-2.1-mini", name: "GPT Realtime 2.1 mini", selectable: true, textReady: true, voiceReady: false, audioReady: false },
      { id: "gpt-realtime-2.1", name: "GPT Realtime 2.1", selectable: true, textReady: true, voiceReady: true, audioReady: false },
      { id: "doubao-realtime", name: "Doubao Realtime", selectable: true, textReady: true, voiceReady: true, audioReady: true },
    ]);
  });

  it("puts a default that is no conversation model first, not selectable", () => {
    const local = { ...modelJson("local-llm"), displayName: "本地模型", runtime: "local_gpu" };
    const catalog = validateModelCatalog(
      changed((c) => {
        c.models.push(local);
        c.defaultModelId = "local-llm";
      }),
    );
    expect(modelOptions(catalog).map((o) => [o.id, o.name, o.selectable])).toEqual([
      ["local-llm", "本地模型", false],
      ["gpt-realtime-2.1-mini", "GPT Realtime 2.1 mini", true],
      ["gpt-realtime-2.1", "GPT Realtime 2.1", true],
      ["doubao-realtime", "Doubao Realtime", true],
    ]);
    // A default that is a conversation model keeps its place.
    expect(modelOptions(validateModelCatalog(catalogJson())).map((o) => o.id)[0]).toBe("gpt-realtime-2.1-mini");
  });

  it("knows each realtime model's voices and none of any other model", () => {
    expect(voicesOfModel("doubao-realtime")).toEqual([
      "zh_female_vv_jupiter_bigtts",
      "zh_female_xiaohe_jupiter_bigtts",
      "zh_male_xiaotian_jupiter_bigtts",
      "zh_male_yunzhou_jupiter_bigtts",
    ]);
    const gpt = ["alloy", "ash", "ballad", "coral", "echo", "sage", "shimmer", "verse", "marin", "cedar"];
    expect(voicesOfModel("gpt-realtime-2.1")).toEqual(gpt);
    expect(voicesOfModel("gpt-realtime-2.1-mini")).toEqual(gpt);
    expect(voicesOfModel("local-llm")).toEqual([]);
    expect(voicesOfModel("toString")).toEqual([]);
  });
});

describe("ModelCatalogLoader", () => {
  /** A request whose calls the test answers one by one. */
  function heldRequest() {
    const calls: Array<{ path: string; method: ApiMethod | undefined; signal: AbortSignal | undefined; answer: (body: unknown) => void; fail: (error: Error) => void }> = [];
    const request: ServiceRequest = (path, method, _body, signal) =>
      new Promise((answer, fail) => calls.push({ path, method, signal, answer, fail }));
    return { calls, request };
  }

  const phases = (states: ModelCatalogState[]) => states.map((s) => [s.phase, s.catalog === null ? null : "catalog", s.error]);

  it("publishes loading at once, asks in a microtask, and publishes the catalog", async () => {
    const { calls, request } = heldRequest();
    const loader = new ModelCatalogLoader(request);
    const states: ModelCatalogState[] = [];
    loader.subscribe((state) => states.push(state));
    expect(loader.snapshot()).toEqual({ phase: "idle", catalog: null, error: null });

    const loading = loader.load();
    expect(phases(states)).toEqual([["loading", null, null]]);
    expect(calls).toHaveLength(0);
    await Promise.resolve();
    expect(calls.map((c) => [c.path, c.method])).toEqual([["/api/models", "GET"]]);
    expect(loader.load()).toBe(loading);

    calls[0]!.answer(catalogJson());
    const final = await loading;
    expect(final.catalog?.defaultModelId).toBe("doubao-realtime");
    expect(phases(states)).toEqual([["loading", null, null], ["ready", "catalog", null]]);
    expect(Object.isFrozen(loader.snapshot())).toBe(true);

    // A finished load is not joined: the next one asks again.
    void loader.load();
    await Promise.resolve();
    expect(calls).toHaveLength(2);
  });

  it.each([
    ["a refused request", (call: { fail: (error: Error) => void }) => call.fail(new Error("api_timeout"))],
    ["a malformed catalog", (call: { answer: (body: unknown) => void }) => call.answer({ models: [] })],
  ])("publishes direct_catalog_unavailable after %s", async (_, settle) => {
    const { calls, request } = heldRequest();
    const loader = new ModelCatalogLoader(request);
    const loading = loader.load();
    await Promise.resolve();
    settle(calls[0]! as never);
    expect(await loading).toEqual({ phase: "failed", catalog: null, error: "direct_catalog_unavailable" });
  });

  it("cancels: aborts the request, publishes nothing more, and loads anew afterwards", async () => {
    const { calls, request } = heldRequest();
    const loader = new ModelCatalogLoader(request);
    const states: ModelCatalogState[] = [];
    const unsubscribe = loader.subscribe((state) => states.push(state));
    const first = loader.load();
    await Promise.resolve();
    loader.cancel();
    expect(calls[0]!.signal?.aborted).toBe(true);

    const second = loader.load();
    expect(second).not.toBe(first);
    await Promise.resolve();
    calls[0]!.answer(catalogJson());
    await first;
    expect(phases(states)).toEqual([["loading", null, null], ["loading", null, null]]);

    unsubscribe();
    calls[1]!.answer(catalogJson());
    expect((await second).phase).toBe("ready");
    expect(states).toHaveLength(2);
  });
});
