// The data side of the character settings: it reads the stored setting of a model, keeps the
// user's draft of the OC text and voice, saves it as a new revision, loads older revisions as
// drafts and hands a saved setting to the conversation. A save whose answer never arrived keeps
// its request, so that retrying it cannot store a second revision.
//
// Every awaited step is followed by the guard: once the controller has ended or the sign-in has
// moved on, it stops where it is and publishes nothing more.
import { codeError, failureText } from "../../clients/errors";
import { DEFAULT_CHARACTER } from "../../clients/shared-data";
import { resolveAgentUserId, type DirectTransport } from "../../conversation/direct-session/agent-lookup";
import { validateModelCatalog, type ModelCatalog } from "../../conversation/model-catalog";
import type { ConversationApplication } from "../../conversation/conversation-application";
import { BUILT_IN_OC } from "./built-in-oc";
import {
  CONFIG_INVALID,
  invalid,
  validateCharacterConfiguration,
  validateRevisionHistory,
  validateSaveRequest,
  type CharacterConfigCode,
  type CharacterConfiguration,
  type ConfigurationSaveRequest,
  type RevisionEntry,
} from "./config-records";

export const CONFIG_STALE = "character_config_stale";
const CATALOG_UNAVAILABLE = "character_config_catalog_unavailable";
/** The service's answer to a save whose expected revision is no longer the newest. */
const SERVICE_CONFLICT = "api_character_config_conflict";

export const NOTICE_DEFAULT_RESTORED = "已载入内置默认 OC，保存并重开对话后生效。";
export const NOTICE_DRAFT_REVERTED = "已撤销本次修改，恢复到当前已保存版本。";
export const NOTICE_SAVED = "已保存，正在关闭旧对话并连接新对话。";
export const revisionLoadedNotice = (revision: number): string =>
  `已载入版本 ${revision} 的草稿，保存后将创建新版本并重开对话。`;

export type CharacterConfigPhase = "loading" | "ready" | "saving" | "failed";
export type HistoryPhase = "idle" | "loading" | "ready" | "failed";
export type RestartOutcome = "not_saved" | "ready" | "not_connected";

export interface CharacterConfigState {
  readonly phase: CharacterConfigPhase;
  readonly catalog: ModelCatalog | null;
  /** The stored setting the draft was read from. */
  readonly config: CharacterConfiguration | null;
  /** The draft. */
  readonly instructions: string;
  readonly voiceId: string;
  readonly error: CharacterConfigCode | null;
  readonly notice: string | null;
  /** A save was sent whose outcome is not known. */
  readonly uncertain: boolean;
  readonly history: readonly RevisionEntry[];
  readonly historyPhase: HistoryPhase;
}

/** The service transport the settings work through: the page's own, or the developer window's
 *  bridged one (which reports every service failure under one text, so that a conflict there
 *  reads as an unconfirmed save). */
export type CharacterConfigTransport = DirectTransport;

const NO_HISTORY: readonly RevisionEntry[] = Object.freeze([]);
const NO_VOICES: readonly string[] = Object.freeze([]);

const INITIAL_STATE: CharacterConfigState = Object.freeze({
  phase: "loading",
  catalog: null,
  config: null,
  instructions: BUILT_IN_OC.instructions,
  voiceId: "",
  error: null,
  notice: null,
  uncertain: false,
  history: NO_HISTORY,
  historyPhase: "idle",
});

/** The voices the catalog offers for `modelId`; none for a model it does not list. */
export function catalogVoices(catalog: ModelCatalog | null, modelId: string): readonly string[] {
  return catalog?.models.find((model) => model.id === modelId)?.voices ?? NO_VOICES;
}

const configurationPath = (agentUserId: string, modelId: string) =>
  `/api/agents/${agentUserId}/configuration/${modelId}`;

export class CharacterConfigController {
  readonly #transport: CharacterConfigTransport;
  readonly #getEpoch: () => number;
  readonly #epoch: number;
  readonly #abort = new AbortController();
  readonly #listeners = new Set<(state: CharacterConfigState) => void>();
  #state = INITIAL_STATE;
  #ended = false;
  /** Advanced by every load and revision load: a result of an older one is dropped. */
  #loads = 0;
  #catalog: ModelCatalog | null = null;
  #agent: Promise<string> | null = null;
  /** The save request sent last whose outcome is not known. */
  #pending: ConfigurationSaveRequest | null = null;

  constructor(transport: CharacterConfigTransport, getEpoch: () => number) {
    this.#transport = transport;
    this.#getEpoch = getEpoch;
    this.#epoch = getEpoch();
  }

  snapshot(): CharacterConfigState {
    return this.#state;
  }

  subscribe(listener: (state: CharacterConfigState) => void): () => void {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  /** Reads the stored setting of `modelId` (else the model shown now, else the catalog's
   *  default) into the draft. Ignored while a save runs; never rejects. */
  async load(modelId?: string): Promise<void> {
    if (!this.#live() || this.#state.phase === "saving") {
      return;
    }
    const load = ++this.#loads;
    this.#publish({ phase: "loading", error: null, notice: null });
    try {
      const catalog = await this.#heldCatalog();
      const model = modelId ?? this.#state.config?.modelId ?? catalog.defaultModelId;
      const voices = catalogVoices(catalog, model);
      if (voices.length === 0) {
        throw codeError(CATALOG_UNAVAILABLE);
      }
      const agentUserId = await this.#agentUserId();
      const reply = await this.#get(configurationPath(agentUserId, model));
      if (load !== this.#loads) {
        return;
      }
      const config = validateCharacterConfiguration(reply);
      invalid(
        config.characterId === DEFAULT_CHARACTER.id &&
          config.modelId === model &&
          voices.includes(config.voiceId),
      );
      this.#pending = null;
      this.#publish({
        phase: "ready",
        catalog,
        config,
        instructions: config.instructions,
        voiceId: config.voiceId,
        error: null,
        uncertain: false,
        history: NO_HISTORY,
        historyPhase: "idle",
      });
    } catch (failure) {
      if (load === this.#loads) {
        const error =
          failureText(failure) === CATALOG_UNAVAILABLE
            ? CATALOG_UNAVAILABLE
            : "character_config_load_failed";
        // The catalog is shown once read, so that another model can be chosen.
        this.#publish({ phase: "failed", catalog: this.#catalog, error });
      }
    }
  }

  /** Replaces the draft; only while the setting is shown and no save is unsettled. */
  edit(instructions: string, voiceId: string): void {
    if (this.#editable()) {
      this.#publish({ instructions, voiceId, error: null, notice: null });
    }
  }

  /** Whether the draft differs from the stored setting. */
  hasDraftChanges(): boolean {
    const { config, instructions, voiceId } = this.#state;
    return config !== null && (instructions !== config.instructions || voiceId !== config.voiceId);
  }

  /** Puts the built-in OC into the draft, keeping the voice. */
  restoreDefault(): void {
    if (this.#editable()) {
      this.#publish({ instructions: BUILT_IN_OC.instructions, notice: NOTICE_DEFAULT_RESTORED });
    }
  }

  /** Puts the stored setting back into the draft. */
  revertDraft(): void {
    const { config } = this.#state;
    if (config !== null && this.#editable()) {
      this.#publish({
        instructions: config.instructions,
        voiceId: config.voiceId,
        notice: NOTICE_DRAFT_REVERTED,
      });
    }
  }

  /** Reads the list of saved revisions. A list newer than the stored setting means someone else
   *  saved meanwhile: that is shown as a conflict, and the draft is left alone. Never rejects. */
  async loadHistory(): Promise<void> {
    const { config } = this.#state;
    if (config === null || !this.#editable() || this.#state.historyPhase === "loading") {
      return;
    }
    const load = this.#loads;
    // A load or a save in between has made the list out of date.
    const current = () => load === this.#loads && this.#state.config === config;
    this.#publish({ historyPhase: "loading" });
    try {
      const agentUserId = await this.#agentUserId();
      const reply = await this.#get(`${configurationPath(agentUserId, config.modelId)}/history`);
      if (!current()) {
        return;
      }
      const history = validateRevisionHistory(reply);
      invalid(history.characterId === config.characterId && history.modelId === config.modelId);
      const newest = history.revisions[0]?.revision ?? 0;
      this.#publish({
        history: history.revisions,
        historyPhase: "ready",
        ...(newest > config.revision ? { error: "character_config_conflict" as const } : {}),
      });
    } catch {
      if (current()) {
        this.#publish({ history: NO_HISTORY, historyPhase: "failed" });
      }
    }
  }

  /** Reads saved revision `revision` (1 up to the stored one) into the draft; a failure leaves the
   *  draft as it was. Never rejects. */
  async loadRevision(revision: number): Promise<void> {
    const { config } = this.#state;
    if (
      config === null ||
      !this.#editable() ||
      !Number.isSafeInteger(revision) ||
      revision < 1 ||
      revision > config.revision
    ) {
      return;
    }
    const load = ++this.#loads;
    this.#publish({ phase: "loading", error: null, notice: null });
    try {
      const agentUserId = await this.#agentUserId();
      const reply = await this.#get(
        `${configurationPath(agentUserId, config.modelId)}/revisions/${revision}`,
      );
      if (load !== this.#loads) {
        return;
      }
      const loaded = validateCharacterConfiguration(reply);
      invalid(
        loaded.characterId === config.characterId &&
          loaded.modelId === config.modelId &&
          loaded.revision === revision,
      );
      this.#publish({
        phase: "ready",
        instructions: loaded.instructions,
        voiceId: loaded.voiceId,
        notice: revisionLoadedNotice(revision),
      });
    } catch {
      if (load === this.#loads) {
        this.#publish({ phase: "ready", error: "character_config_revision_unavailable" });
      }
    }
  }

  /** Saves the draft as the next revision: true once the service stored exactly it. While an
   *  earlier save is unsettled, that same request is sent again. Rejects only with
   *  "character_config_stale", when the controller ended or the sign-in moved on during the save
   *  (its outcome is then unknown). */
  async save(): Promise<boolean> {
    const { config, phase, instructions, voiceId } = this.#state;
    if (config === null || phase !== "ready" || !this.#live()) {
      return false;
    }
    let request = this.#pending;
    try {
      request ??= validateSaveRequest(
        {
          schemaVersion: 1,
          requestId: crypto.randomUUID(),
          expectedRevision: config.revision,
          instructions,
          voiceId,
        },
        config.modelId,
      );
      invalid(catalogVoices(this.#catalog, config.modelId).includes(request.voiceId));
    } catch {
      this.#publish({ error: CONFIG_INVALID, notice: null });
      return false;
    }
    this.#pending = request;
    this.#publish({ phase: "saving", error: null, notice: null });
    try {
      const agentUserId = await this.#agentUserId();
      const path = configurationPath(agentUserId, config.modelId);
      const reply = await this.#step(() =>
        this.#transport.request(path, "POST", request, this.#abort.signal),
      );
      const saved = validateCharacterConfiguration(reply);
      invalid(
        saved.characterId === config.characterId &&
          saved.modelId === config.modelId &&
          saved.revision === request.expectedRevision + 1 &&
          saved.instructions === request.instructions &&
          saved.voiceId === request.voiceId,
      );
      this.#pending = null;
      this.#publish({
        phase: "ready",
        config: saved,
        error: null,
        notice: NOTICE_SAVED,
        uncertain: false,
        history: NO_HISTORY,
        historyPhase: "idle",
      });
      return true;
    } catch (failure) {
      if (!this.#live()) {
        throw codeError(CONFIG_STALE);
      }
      const code = failureText(failure);
      if (code === SERVICE_CONFLICT) {
        // Nothing was stored: a new save starts from a fresh reading.
        this.#pending = null;
        this.#publish({ phase: "ready", error: "character_config_conflict", uncertain: false });
      } else {
        // The service may have stored it (an answer that did not arrive, or one that does not
        // match what was sent): the request is kept for a retry under the same id.
        const error = code === CONFIG_INVALID ? CONFIG_INVALID : "character_config_save_unconfirmed";
        this.#publish({ phase: "ready", error, uncertain: true });
      }
      return false;
    }
  }

  /** Saves, then has the conversation reopened with the saved model and revision: "not_saved"
   *  when the save did not succeed, "ready" once the new conversation runs on it,
   *  "not_connected" when the application declined. The application's errors propagate. */
  async saveAndRestart(application: Pick<ConversationApplication, "apply">): Promise<RestartOutcome> {
    if (!(await this.save())) {
      return "not_saved";
    }
    this.#guard();
    const { modelId, revision } = this.#state.config!;
    return (await application.apply(modelId, revision)) ? "ready" : "not_connected";
  }

  /** Ends the controller: its requests are aborted and nothing is published any more. */
  dispose(): void {
    this.#ended = true;
    this.#abort.abort();
    this.#listeners.clear();
  }

  // ---- steps ----

  #live(): boolean {
    return !this.#ended && !this.#abort.signal.aborted && this.#getEpoch() === this.#epoch;
  }

  #guard(): void {
    if (!this.#live()) {
      throw codeError(CONFIG_STALE);
    }
  }

  #editable(): boolean {
    return this.#state.phase === "ready" && this.#pending === null;
  }

  /** Awaits `work` and runs the guard after it, whether it succeeded or failed: a stale
   *  controller fails with "character_config_stale" whatever the step answered. */
  async #step<T>(work: () => Promise<T>): Promise<T> {
    let result: T;
    try {
      result = await work();
    } catch (failure) {
      this.#guard();
      throw failure;
    }
    this.#guard();
    return result;
  }

  #get(path: string): Promise<unknown> {
    return this.#step(() => this.#transport.request(path, "GET", undefined, this.#abort.signal));
  }

  /** The catalog, read once; any failure to read it is "character_config_catalog_unavailable". */
  async #heldCatalog(): Promise<ModelCatalog> {
    if (this.#catalog === null) {
      try {
        this.#catalog = validateModelCatalog(await this.#get("/api/veltaro-models"));
      } catch {
        throw codeError(CATALOG_UNAVAILABLE);
      }
    }
    return this.#catalog;
  }

  /** The reference character's agent, resolved once per controller (again after a failure). */
  async #agentUserId(): Promise<string> {
    this.#agent ??= resolveAgentUserId(this.#transport, this.#abort.signal, () => this.#guard()).catch(
      (failure: unknown) => {
        this.#agent = null;
        throw failure;
      },
    );
    // Waiting for it is a step even when it was resolved before.
    return this.#step(() => this.#agent!);
  }

  /** Publishes a new state with `change`; nothing once ended or under another sign-in. */
  #publish(change: Partial<CharacterConfigState>): void {
    if (!this.#live()) {
      return;
    }
    this.#state = Object.freeze({ ...this.#state, ...change });
    for (const listener of [...this.#listeners]) {
      listener(this.#state);
    }
  }
}
