// The service's model catalog as the page reads it: the validator, the conversation models and the
// composer's options drawn from it, the voices each realtime model speaks with, and the loader that
// publishes the catalog's state to the panels.
import type { ServiceRequest } from "../clients/page-services/transport";
import { REALTIME_MODEL_IDS, type RealtimeModelId } from "../clients/shared-data";
import { ensure, hasExactKeys, isShortText, matches, oneOf } from "../clients/validate";

// The three texts a refused catalog throws. No screen shows them: callers report their own code.
export const MODEL_CATALOG_INVALID = "模型目录格式无效";
export const MODEL_VOICES_INVALID = "模型音色目录格式无效";
export const MODEL_CAPABILITIES_INVALID = "模型能力目录格式无效";

export type CapabilitySupport = "supported" | "unsupported" | "unverified";

export interface ModelCapabilities {
  readonly input: {
    readonly text: CapabilitySupport;
    readonly audio: CapabilitySupport;
    readonly image: CapabilitySupport;
    readonly video: CapabilitySupport;
  };
  readonly output: { readonly text: CapabilitySupport; readonly audio: CapabilitySupport };
  readonly interaction: {
    readonly fullDuplex: CapabilitySupport;
    readonly serverVad: CapabilitySupport;
    readonly interruption: CapabilitySupport;
    readonly tools: CapabilitySupport;
  };
  readonly integration: {
    readonly memory: CapabilitySupport;
    readonly avatar: CapabilitySupport;
    readonly debugAudio: CapabilitySupport;
  };
}

export type ModelAvailability =
  | "available"
  | "contract_pending"
  | "gateway_mapping_pending"
  | "operator_disabled";

export interface CatalogModel {
  readonly id: string;
  readonly displayName: string;
  readonly providerId: string;
  readonly runtime: "local_gpu" | "ostrun_ai_gateway";
  readonly availability: ModelAvailability;
  /** True only for an available model, whatever the service said. */
  readonly selectable: boolean;
  readonly billingClass: "local_gpu_resource" | "gateway_usage";
  readonly privacyClass: "local_processing" | "gateway_processing";
  readonly capabilities: ModelCapabilities;
  readonly unavailableReason?:
    | "gateway_contract_pending"
    | "gateway_model_mapping_pending"
    | "operator_disabled";
  readonly voices?: readonly string[];
}

export interface ModelCatalog {
  readonly defaultModelId: string;
  readonly models: readonly CatalogModel[];
}

const MODEL_ID_PATTERN = /^[a-z0-9][a-z0-9.-]{0,63}$/;
const VOICE_PATTERN = /^[a-zA-Z0-9_]{1,96}$/;
const MAX_MODELS = 16;
const MAX_VOICES = 16;

const MODEL_KEYS = [
  "id",
  "displayName",
  "providerId",
  "runtime",
  "availability",
  "selectable",
  "billingClass",
  "privacyClass",
  "capabilities",
];
const OPTIONAL_MODEL_KEYS = ["unavailableReason", "voices"];

// Each group of capabilities with its exact keys.
const CAPABILITY_GROUPS = {
  input: ["text", "audio", "image", "video"],
  output: ["text", "audio"],
  interaction: ["fullDuplex", "serverVad", "interruption", "tools"],
  integration: ["memory", "avatar", "debugAudio"],
} as const;
const SUPPORT_VALUES: readonly unknown[] = ["supported", "unsupported", "unverified"];

function capabilitiesOf(value: unknown): ModelCapabilities {
  const groups = Object.keys(CAPABILITY_GROUPS) as Array<keyof typeof CAPABILITY_GROUPS>;
  ensure(hasExactKeys(value, groups), MODEL_CAPABILITIES_INVALID);
  const copy: Record<string, Readonly<Record<string, unknown>>> = {};
  for (const group of groups) {
    const keys = CAPABILITY_GROUPS[group];
    const members: unknown = value[group];
    ensure(
      hasExactKeys(members, keys) && keys.every((key) => SUPPORT_VALUES.includes(members[key])),
      MODEL_CAPABILITIES_INVALID,
    );
    copy[group] = Object.freeze(Object.fromEntries(keys.map((key) => [key, members[key]])));
  }
  return Object.freeze(copy) as unknown as ModelCapabilities;
}

function voicesOf(value: unknown): readonly string[] {
  ensure(
    Array.isArray(value) &&
      value.length <= MAX_VOICES &&
      value.every((voice) => matches(voice, VOICE_PATTERN)) &&
      new Set(value).size === value.length,
    MODEL_VOICES_INVALID,
  );
  return Object.freeze([...(value as string[])]);
}

function modelOf(value: unknown): CatalogModel {
  ensure(hasExactKeys(value, MODEL_KEYS, OPTIONAL_MODEL_KEYS), MODEL_CATALOG_INVALID);
  const { id, displayName, providerId, runtime, availability, selectable } = value;
  const { billingClass, privacyClass } = value;
  const reason = Object.hasOwn(value, "unavailableReason") ? value.unavailableReason : undefined;
  ensure(
    matches(id, MODEL_ID_PATTERN) &&
      isShortText(displayName) &&
      isShortText(providerId) &&
      oneOf(runtime, ["local_gpu", "ostrun_ai_gateway"]) &&
      oneOf(availability, [
        "available",
        "contract_pending",
        "gateway_mapping_pending",
        "operator_disabled",
      ]) &&
      typeof selectable === "boolean" &&
      oneOf(billingClass, ["local_gpu_resource", "gateway_usage"]) &&
      oneOf(privacyClass, ["local_processing", "gateway_processing"]) &&
      (reason === undefined ||
        oneOf(reason, [
          "gateway_contract_pending",
          "gateway_model_mapping_pending",
          "operator_disabled",
        ])),
    MODEL_CATALOG_INVALID,
  );
  const voices = Object.hasOwn(value, "voices") ? voicesOf(value.voices) : undefined;
  const capabilities = capabilitiesOf(value.capabilities);
  return Object.freeze({
    id,
    displayName,
    providerId,
    runtime,
    availability,
    // A model the service has not made available is never offered, whatever its flag says.
    selectable: selectable && availability === "available",
    billingClass,
    privacyClass,
    capabilities,
    ...(reason !== undefined ? { unavailableReason: reason } : {}),
    ...(voices !== undefined ? { voices } : {}),
  });
}

/** A frozen copy of the catalog the service answered on "/api/models" (or "/api/veltaro-models");
 *  throws a plain error with one of the three catalog texts. */
export function validateModelCatalog(value: unknown): ModelCatalog {
  ensure(hasExactKeys(value, ["defaultModelId", "models"]), MODEL_CATALOG_INVALID);
  const { defaultModelId, models } = value;
  ensure(
    matches(defaultModelId, MODEL_ID_PATTERN) &&
      Array.isArray(models) &&
      models.length >= 1 &&
      models.length <= MAX_MODELS,
    MODEL_CATALOG_INVALID,
  );
  const valid = Array.from(models as readonly unknown[], modelOf);
  const ids = new Set(valid.map((model) => model.id));
  ensure(ids.size === valid.length && ids.has(defaultModelId), MODEL_CATALOG_INVALID);
  return Object.freeze({ defaultModelId, models: Object.freeze(valid) });
}

// ---- the conversation models ----

/** A catalog model that the page can hold a conversation with. */
export type ConversationModel = CatalogModel & { readonly id: RealtimeModelId };

const CONVERSATION_PROVIDER = "ostrun-openai-realtime";
const CONVERSATION_RUNTIME = "ostrun_ai_gateway";

/** Whether a capability is there: only "supported" counts, "unverified" does not. */
export function isSupported(support: CapabilitySupport): boolean {
  return support === "supported";
}

/** The catalog's realtime models served through the gateway that pass `predicate`, always in the
 *  order of the realtime model ids, whatever the catalog's order. */
export function conversationModels(
  catalog: ModelCatalog,
  predicate: (model: ConversationModel) => boolean,
): ConversationModel[] {
  return REALTIME_MODEL_IDS.flatMap((id) => {
    const model = catalog.models.find((entry) => entry.id === id) as ConversationModel | undefined;
    return model !== undefined &&
      model.providerId === CONVERSATION_PROVIDER &&
      model.runtime === CONVERSATION_RUNTIME &&
      predicate(model)
      ? [model]
      : [];
  });
}

/** Whether the model can answer a typed question (in text or speech), or a spoken one in
 *  speech. */
function canConverse({ input, output }: ModelCapabilities): boolean {
  const typed = isSupported(input.text) && (isSupported(output.text) || isSupported(output.audio));
  const spoken = isSupported(input.audio) && isSupported(output.audio);
  return typed || spoken;
}

/** The conversation models a user may choose now. */
export function selectableConversationModels(catalog: ModelCatalog): ConversationModel[] {
  return conversationModels(
    catalog,
    (model) => model.selectable && model.availability === "available" && canConverse(model.capabilities),
  );
}

/** One entry of the composer's model list. */
export interface ModelOption {
  readonly id: string;
  readonly name: string;
  /** Whether a conversation can be started with it. */
  readonly selectable: boolean;
  /** It takes typed questions. */
  readonly textReady: boolean;
  /** It answers in speech. */
  readonly voiceReady: boolean;
  /** It takes spoken questions and answers in speech. */
  readonly audioReady: boolean;
}

function optionOf(model: CatalogModel, selectable: boolean): ModelOption {
  const { input, output } = model.capabilities;
  return Object.freeze({
    id: model.id,
    name: model.displayName,
    selectable,
    textReady: isSupported(input.text),
    voiceReady: isSupported(output.audio),
    audioReady: isSupported(input.audio) && isSupported(output.audio),
  });
}

/** The composer's list: the selectable conversation models, preceded by the catalog's default when
 *  that is not one of them (shown, so the user sees what the service would pick, but not
 *  selectable). */
export function modelOptions(catalog: ModelCatalog): ModelOption[] {
  const selectable = selectableConversationModels(catalog);
  const options = selectable.map((model) => optionOf(model, true));
  if (selectable.some((model) => model.id === catalog.defaultModelId)) {
    return options;
  }
  const fallback = catalog.models.find((model) => model.id === catalog.defaultModelId);
  return fallback === undefined ? options : [optionOf(fallback, false), ...options];
}

// ---- voices ----

const GPT_REALTIME_VOICES = Object.freeze([
  "alloy",
  "ash",
  "ballad",
  "coral",
  "echo",
  "sage",
  "shimmer",
  "verse",
  "marin",
  "cedar",
]);

const MODEL_VOICES: Readonly<Record<RealtimeModelId, readonly string[]>> = Object.freeze({
  "doubao-realtime": Object.freeze([
    "zh_female_vv_jupiter_bigtts",
    "zh_female_xiaohe_jupiter_bigtts",
    "zh_male_xiaotian_jupiter_bigtts",
    "zh_male_yunzhou_jupiter_bigtts",
  ]),
  "gpt-realtime-2.1": GPT_REALTIME_VOICES,
  "gpt-realtime-2.1-mini": GPT_REALTIME_VOICES,
});

const NO_VOICES: readonly string[] = Object.freeze([]);

/** The voices a character can be given on `modelId`; none for any model but the realtime ones. */
export function voicesOfModel(modelId: string): readonly string[] {
  return Object.hasOwn(MODEL_VOICES, modelId)
    ? MODEL_VOICES[modelId as RealtimeModelId]
    : NO_VOICES;
}

// ---- the loader ----

export type ModelCatalogPhase = "idle" | "loading" | "ready" | "failed";

export interface ModelCatalogState {
  readonly phase: ModelCatalogPhase;
  readonly catalog: ModelCatalog | null;
  readonly error: "direct_catalog_unavailable" | null;
}

const IDLE: ModelCatalogState = Object.freeze({ phase: "idle", catalog: null, error: null });

/** Loads the catalog for the panels and publishes each state it goes through. One load runs at a
 *  time; a cancelled load publishes nothing more. */
export class ModelCatalogLoader {
  private state = IDLE;
  private readonly listeners = new Set<(state: ModelCatalogState) => void>();
  private attempt: AbortController | null = null;
  private pending: Promise<ModelCatalogState> | null = null;

  constructor(private readonly request: ServiceRequest) {}

  snapshot(): ModelCatalogState {
    return this.state;
  }

  subscribe(listener: (state: ModelCatalogState) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Loads the catalog, or joins the load that runs; resolves with the state it ended in (never
   *  rejects). */
  load(): Promise<ModelCatalogState> {
    if (this.pending !== null) {
      return this.pending;
    }
    const attempt = new AbortController();
    this.attempt = attempt;
    this.publish({ phase: "loading", catalog: null, error: null });
    const current = () => this.attempt === attempt && !attempt.signal.aborted;
    const run = (async () => {
      // The request starts in a microtask, after every listener has seen "loading".
      await Promise.resolve();
      try {
        const catalog = validateModelCatalog(
          await this.request("/api/models", "GET", undefined, attempt.signal),
        );
        if (current()) {
          this.publish({ phase: "ready", catalog, error: null });
        }
      } catch {
        if (current()) {
          this.publish({ phase: "failed", catalog: null, error: "direct_catalog_unavailable" });
        }
      }
      if (this.attempt === attempt) {
        this.pending = null;
      }
      return this.state;
    })();
    this.pending = run;
    return run;
  }

  /** Forgets the load that runs and aborts its request. */
  cancel(): void {
    const attempt = this.attempt;
    this.attempt = null;
    this.pending = null;
    attempt?.abort();
  }

  private publish(state: ModelCatalogState): void {
    this.state = Object.freeze(state);
    for (const listener of [...this.listeners]) {
      listener(this.state);
    }
  }
}
