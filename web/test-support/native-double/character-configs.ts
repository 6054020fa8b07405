// The service's stored character settings behind the double's `api_request`: the voice catalog
// ("/api/veltaro-models"), and per agent and model a store of numbered revisions, where revision 0
// is the built-in OC and a save is idempotent by its request id. Its routes and body rules are the
// native allow-list's. A test may queue scripts per route: a refusal, an answer held back, a save
// stored whose answer is lost, or another body answered in place of the true one.
import { UUID_V4_PATTERN, hasLoneSurrogate, utf8Length } from "../../clients/validate";
import { voicesOfModel } from "../../conversation/model-catalog";
import { BUILT_IN_OC } from "../../shell/character/built-in-oc";
import { catalogJson } from "../model-catalog";
import { DOUBLE_AGENT, type DirectSessions } from "./direct-sessions";
import type { ServiceRequestLog } from "./service-api";
import { reject, value, type Answer } from "./wire";

export type ConfigRoute = "catalog" | "read" | "save" | "history" | "revision";

export interface ConfigScript {
  /** The request is refused with this API code (a refused save stores nothing). */
  readonly refusal?: string;
  /** A save is stored, but its answer is lost: the page sees "api_timeout". */
  readonly answerLost?: boolean;
  /** What is answered in place of the true body (a save is still stored). */
  readonly reply?: (body: Record<string, unknown>) => unknown;
  /** The request is answered once this settles. */
  readonly held?: Promise<unknown>;
}

/** One revision of a setting as the double's service keeps it. */
export interface StoredRevision {
  readonly revision: number;
  readonly instructions: string;
  readonly voiceId: string;
  /** Milliseconds since 1970; 0 for the built-in revision. */
  readonly updatedAt: number;
  /** The id of the save that made it; null for the built-in revision. */
  readonly requestId: string | null;
}

/** How many revisions the history lists, newest first. */
const HISTORY_LENGTH = 64;
const MAX_REVISION = Number.MAX_SAFE_INTEGER;

/** The catalog of GET "/api/veltaro-models": the realtime models with the voices each offers. */
export function voiceCatalogJson(): Record<string, any> {
  const catalog = catalogJson();
  for (const model of catalog.models) {
    model.voices = [...voicesOfModel(model.id)];
  }
  return catalog;
}

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

// The allow-list's rule of a save's body; that the voice is one of the path's model is checked
// where the model is known.
function isSaveBody(body: unknown): boolean {
  if (!isRecord(body)) {
    return false;
  }
  const keys = Object.keys(body).sort();
  const { requestId, expectedRevision, instructions, voiceId } = body;
  return (
    keys.join() === "expectedRevision,instructions,requestId,schemaVersion,voiceId" &&
    body.schemaVersion === 1 &&
    typeof requestId === "string" &&
    UUID_V4_PATTERN.test(requestId) &&
    Number.isInteger(expectedRevision) &&
    (expectedRevision as number) >= 0 &&
    (expectedRevision as number) <= MAX_REVISION &&
    typeof instructions === "string" &&
    instructions.trim() !== "" &&
    !instructions.includes("\u0000") &&
    !hasLoneSurrogate(instructions) &&
    utf8Length(instructions) <= 15_360 &&
    typeof voiceId === "string" &&
    utf8Length(JSON.stringify(body)) <= 16_384
  );
}

export class CharacterConfigs {
  /** What GET "/api/veltaro-models" answers. */
  catalog: unknown = voiceCatalogJson();
  private readonly stores = new Map<string, StoredRevision[]>();
  private readonly scripts = new Map<ConfigRoute, ConfigScript[]>();

  /** Serves the settings of the agents `direct` knows; `now` stamps each save. */
  constructor(
    readonly direct: DirectSessions,
    private readonly now: () => number = Date.now,
  ) {
    const { api } = direct;
    const path = "/api/agents/{agent}/configuration/{model}";
    api.route("GET", "/api/veltaro-models", null, () =>
      this.answer("catalog", () => value(this.catalog)),
    );
    api.route("GET", path, null, ({ params }) =>
      this.answer("read", () => this.withStore(params, (store) => this.record(params, store.at(-1)!))),
    );
    api.route("POST", path, isSaveBody, ({ params, body }) =>
      this.answer("save", () =>
        this.withStore(params, (store) => this.save(params, store, body as Record<string, unknown>)),
      ),
    );
    api.route("GET", `${path}/history`, null, ({ params }) =>
      this.answer("history", () =>
        this.withStore(params, (store) =>
          value({
            schemaVersion: 1,
            characterId: this.characterOf(params.agent!),
            modelId: params.model,
            revisions: store
              .slice(1)
              .reverse()
              .slice(0, HISTORY_LENGTH)
              .map(({ revision, updatedAt }) => ({ revision, updatedAt })),
          }),
        ),
      ),
    );
    api.route("GET", `${path}/revisions/{revision}`, null, ({ params }) =>
      this.answer("revision", () =>
        this.withStore(params, (store) => {
          const found = store.find((r) => r.revision > 0 && String(r.revision) === params.revision);
          return found === undefined ? reject("api_not_found") : this.record(params, found);
        }),
      ),
    );
  }

  /** Queues `script` for the next request of `route` (in order). */
  next(route: ConfigRoute, script: ConfigScript): this {
    const queue = this.scripts.get(route) ?? [];
    queue.push(script);
    this.scripts.set(route, queue);
    return this;
  }

  /** The revisions of the agent's setting for `modelId`, oldest first (revision 0 the built-in
   *  one). */
  revisions(modelId: string, agentUserId = DOUBLE_AGENT): readonly StoredRevision[] {
    return this.storeOf(agentUserId, modelId);
  }

  /** A save made elsewhere (another device of the user): the next revision, stored behind the
   *  page's back. */
  saveElsewhere(
    modelId: string,
    setting: { readonly instructions: string; readonly voiceId: string },
    agentUserId = DOUBLE_AGENT,
  ): StoredRevision {
    const store = this.storeOf(agentUserId, modelId);
    const saved = { ...setting, revision: store.length, updatedAt: this.now(), requestId: null };
    store.push(saved);
    return saved;
  }

  /** Every request to the routes of this model, in order. */
  get requests(): ServiceRequestLog[] {
    return this.direct.api.requests.filter(
      (r) => r.path === "/api/veltaro-models" || r.path.includes("/configuration/"),
    );
  }

  // Takes the route's next script and answers by it, `truth` being what the service does.
  private async answer(route: ConfigRoute, truth: () => Answer): Promise<Answer> {
    const script = this.scripts.get(route)?.shift() ?? {};
    await script.held;
    if (script.refusal !== undefined) {
      return reject(script.refusal);
    }
    const answer = truth();
    if (script.answerLost === true) {
      return reject("api_timeout");
    }
    if (script.reply !== undefined && answer.kind === "value") {
      return value(script.reply(answer.value as Record<string, unknown>));
    }
    return answer;
  }

  private characterOf(agentUserId: string): unknown {
    return this.direct.profiles.find((p) => p.agentUserId === agentUserId)?.characterId;
  }

  // The store of the path's agent and model; "api_not_found" for an agent the service does not
  // know.
  private withStore(
    params: Readonly<Record<string, string>>,
    answer: (store: StoredRevision[]) => Answer,
  ): Answer {
    if (this.characterOf(params.agent!) === undefined) {
      return reject("api_not_found");
    }
    return answer(this.storeOf(params.agent!, params.model!));
  }

  private storeOf(agentUserId: string, modelId: string): StoredRevision[] {
    const key = `${agentUserId} ${modelId}`;
    let store = this.stores.get(key);
    if (store === undefined) {
      const builtIn = {
        revision: 0,
        instructions: BUILT_IN_OC.instructions,
        voiceId: voicesOfModel(modelId)[0]!,
        updatedAt: 0,
        requestId: null,
      };
      store = [builtIn];
      this.stores.set(key, store);
    }
    return store;
  }

  private record(params: Readonly<Record<string, string>>, stored: StoredRevision): Answer {
    const { revision, instructions, voiceId, updatedAt } = stored;
    return value({
      schemaVersion: 1,
      characterId: this.characterOf(params.agent!),
      modelId: params.model,
      revision,
      instructions,
      voiceId,
      updatedAt,
    });
  }

  // A repeated request id answers what that save stored, whatever the store holds now; a save
  // that does not build on the newest revision is a conflict.
  private save(
    params: Readonly<Record<string, string>>,
    store: StoredRevision[],
    body: Record<string, unknown>,
  ): Answer {
    if (!voicesOfModel(params.model!).includes(body.voiceId as string)) {
      return reject("api_request_rejected");
    }
    const repeated = store.find((r) => r.requestId === body.requestId);
    if (repeated !== undefined) {
      return this.record(params, repeated);
    }
    if (body.expectedRevision !== store.length - 1) {
      return reject("api_character_config_conflict");
    }
    const saved: StoredRevision = {
      revision: store.length,
      instructions: body.instructions as string,
      voiceId: body.voiceId as string,
      updatedAt: this.now(),
      requestId: body.requestId as string,
    };
    store.push(saved);
    return this.record(params, saved);
  }
}
