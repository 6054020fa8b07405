// The service's character memory behind the double's `api_request`: the wipe status and a wipe
// that takes three sends of the same request to complete, the memory context of each epoch, and
// writes and imports that are idempotent by request id, answered "queued" and completed by a later
// query. Import ids are derived here with Node's crypto, independently of the page's derivation.
// Faults a test queues make one request be refused, held, carried out with its answer lost, or
// answered with a changed reply.
import { createHash } from "node:crypto";
import { DOUBLE_AGENT } from "./direct-sessions";
import type { ServiceApi, ServiceRequestLog } from "./service-api";
import { reject, value, type Answer } from "./wire";

export type MemoryRoute = "status" | "wipe" | "context" | "write" | "check" | "import" | "import-check";

export interface MemoryFault {
  readonly route: MemoryRoute;
  /** The request is refused with this API code and changes nothing. */
  readonly refusal?: string;
  /** The request is carried out, but the page is answered with this API code. */
  readonly lost?: string;
  /** The request is handled once this settles. */
  readonly held?: Promise<unknown>;
  /** The request is carried out and answered with what this makes of its reply. */
  readonly rewrite?: (reply: Record<string, unknown>) => unknown;
}

type EntryState = "queued" | "completed" | "failed" | "withdrawn";

interface Entry {
  state: EntryState;
  readonly text: string;
}

interface RunningWipe {
  readonly requestId: string;
  /** Sends answered so far: the first answers "scanning", the second "closing", the third
   *  completes. */
  sends: number;
}

const CHARACTER = "ivra";
const MAX_EPOCH = 2_147_483_647;
const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
// As the allow-list checks a time stamp: 20 to 35 ASCII characters with "T" at index 10.
const STAMP = /^[\x00-\x7f]{10}T[\x00-\x7f]{9,24}$/;
const utf8Bytes = (v: unknown) => Buffer.byteLength(JSON.stringify(v), "utf8");

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

function hasKeys(v: Record<string, unknown>, required: string[], optional: string[] = []): boolean {
  const keys = Object.keys(v);
  return required.every((k) => keys.includes(k)) && keys.every((k) => required.includes(k) || optional.includes(k));
}

// The body rules of the native allow-list.
function isWriteBody(body: unknown): boolean {
  return (
    isRecord(body) &&
    hasKeys(body, ["schemaVersion", "requestId", "text"]) &&
    body.schemaVersion === 1 &&
    typeof body.requestId === "string" &&
    V4.test(body.requestId) &&
    typeof body.text === "string" &&
    !body.text.includes("\u0000") &&
    body.text.trim().length > 0 &&
    body.text.trim().length <= 2000 &&
    utf8Bytes(body) <= 8192
  );
}

function isMessage(m: unknown): boolean {
  if (!isRecord(m) || !hasKeys(m, ["role", "content"], ["sent_at", "received_at", "completed_at"])) {
    return false;
  }
  return (
    (m.role === "user" || m.role === "assistant") &&
    typeof m.content === "string" &&
    m.content.trim().length > 0 &&
    m.content.length <= 8000 &&
    !m.content.includes("\u0000") &&
    !(m.role === "user" && "completed_at" in m) &&
    ["sent_at", "received_at", "completed_at"].every((k) => !(k in m) || STAMP.test(String(m[k])))
  );
}

function isImportBody(body: unknown): boolean {
  return (
    isRecord(body) &&
    hasKeys(body, ["messages"], ["session_time"]) &&
    utf8Bytes(body) <= 48_000 &&
    (!("session_time" in body) || STAMP.test(String(body.session_time))) &&
    Array.isArray(body.messages) &&
    body.messages.length >= 1 &&
    body.messages.length <= 100 &&
    body.messages.every(isMessage)
  );
}

function isWipeBody(body: unknown): boolean {
  return (
    isRecord(body) &&
    hasKeys(body, ["schemaVersion", "requestId", "expectedEpoch", "confirm"]) &&
    body.schemaVersion === 1 &&
    body.confirm === "clear-current-character" &&
    typeof body.requestId === "string" &&
    V4.test(body.requestId) &&
    Number.isInteger(body.expectedEpoch) &&
    (body.expectedEpoch as number) >= 0 &&
    (body.expectedEpoch as number) < MAX_EPOCH
  );
}

/** The service's id of an imported conversation: SHA-256 over the domain text, a NUL byte and the
 *  body's compact JSON, shaped as a version-4 UUID. */
export function serviceImportId(body: unknown): string {
  const digest = createHash("sha256")
    .update("character-memory-import-v1\u0000" + JSON.stringify(body), "utf8")
    .digest();
  digest[6] = (digest[6]! & 0x0f) | 0x40;
  digest[8] = (digest[8]! & 0x3f) | 0x80;
  const hex = digest.subarray(0, 16).toString("hex");
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
}

export class MemoryDebugService {
  /** The current memory epoch. */
  epoch = 0;
  /** Whether the service's memory is configured: a disabled context has no items. */
  enabled = true;
  /** The state a new write or import is answered with; a queued one completes on its next
   *  query. */
  firstState: "queued" | "completed" = "queued";
  /** The wipe under way, if any. */
  wipe: RunningWipe | null = null;
  /** Writes of the current epoch by request id, in order. */
  readonly writes = new Map<string, Entry>();
  /** Imports of the current epoch by the id derived here, in order. */
  readonly imports = new Map<string, Entry>();
  private readonly completedWipes = new Map<string, Record<string, unknown>>();
  private readonly faults: MemoryFault[] = [];

  constructor(readonly api: ServiceApi) {
    const base = "/api/agents/{agent}/memory-debug";
    const epochBase = `${base}/epochs/{epoch}`;
    const add = (
      method: string,
      path: string,
      body: ((body: unknown) => boolean) | null,
      route: MemoryRoute,
      handle: (params: Readonly<Record<string, string>>, body: unknown) => Answer,
    ) =>
      api.route(method, path, body, ({ params, body: sent }) => this.serve(route, params, () => handle(params, sent)));
    add("GET", `${base}/wipe`, null, "status", () => value(this.status()));
    add("POST", `${base}/wipe`, isWipeBody, "wipe", (_, body) => this.advanceWipe(body as Record<string, unknown>));
    add("GET", epochBase, null, "context", () => value(this.context()));
    add("POST", epochBase, isWriteBody, "write", (_, body) => this.write(body as Record<string, unknown>));
    add("GET", `${epochBase}/requests/{memreq}`, null, "check", (params) =>
      this.query(this.writes, params.memreq!),
    );
    add("POST", `${epochBase}/import`, isImportBody, "import", (_, body) => this.import(body));
    add("GET", `${epochBase}/import/requests/{memreq}`, null, "import-check", (params) =>
      this.query(this.imports, params.memreq!),
    );
  }

  /** Queues a fault for the next request of its route. */
  next(fault: MemoryFault): this {
    this.faults.push(fault);
    return this;
  }

  /** Starts a wipe of `requestId` as another window would have, its first send answered. */
  startWipe(requestId: string): this {
    this.wipe = { requestId, sends: 1 };
    return this;
  }

  /** Every request to the memory routes, in order. */
  get requests(): ServiceRequestLog[] {
    return this.api.requests.filter((r) => r.path.includes("/memory-debug"));
  }

  private async serve(
    route: MemoryRoute,
    params: Readonly<Record<string, string>>,
    handle: () => Answer,
  ): Promise<Answer> {
    const index = this.faults.findIndex((f) => f.route === route);
    const fault = index < 0 ? undefined : this.faults.splice(index, 1)[0];
    await fault?.held;
    if (params.epoch !== undefined && Number(params.epoch) > MAX_EPOCH) {
      return reject("api_request_rejected");
    }
    if (params.agent !== DOUBLE_AGENT || (params.epoch !== undefined && Number(params.epoch) !== this.epoch)) {
      return reject("api_not_found");
    }
    if (fault?.refusal !== undefined) {
      return reject(fault.refusal);
    }
    const answer = handle();
    if (fault?.lost !== undefined) {
      return reject(fault.lost);
    }
    return fault?.rewrite !== undefined && answer.kind === "value"
      ? value(fault.rewrite(answer.value as Record<string, unknown>))
      : answer;
  }

  private status(): Record<string, unknown> {
    return {
      schemaVersion: 1,
      characterId: CHARACTER,
      memoryEpoch: this.epoch,
      state: this.wipe === null ? "active" : "wiping",
      requestId: this.wipe?.requestId ?? null,
    };
  }

  private context(): Record<string, unknown> {
    const items = [...this.writes.values()]
      .filter((entry) => entry.state === "completed")
      .map((entry) => entry.text)
      .reverse()
      .slice(0, 20);
    return { schemaVersion: 1, characterId: CHARACTER, enabled: this.enabled, items: this.enabled ? items : [] };
  }

  private receipt(requestId: string, state: string): Answer {
    return value({ schemaVersion: 1, characterId: CHARACTER, requestId, state });
  }

  private write(body: Record<string, unknown>): Answer {
    if (this.wipe !== null) {
      return reject("api_request_failed");
    }
    const requestId = body.requestId as string;
    const entry = this.writes.get(requestId) ?? { state: this.firstState, text: (body.text as string).trim() };
    this.writes.set(requestId, entry);
    return this.receipt(requestId, entry.state);
  }

  private import(body: unknown): Answer {
    if (this.wipe !== null) {
      return reject("api_request_failed");
    }
    const requestId = serviceImportId(body);
    const entry = this.imports.get(requestId) ?? { state: this.firstState, text: JSON.stringify(body) };
    this.imports.set(requestId, entry);
    return this.receipt(requestId, entry.state);
  }

  // A query completes a queued entry.
  private query(entries: Map<string, Entry>, requestId: string): Answer {
    const entry = entries.get(requestId);
    if (entry === undefined) {
      return this.receipt(requestId, "not_found");
    }
    if (entry.state === "queued") {
      entry.state = "completed";
    }
    return this.receipt(requestId, entry.state);
  }

  private advanceWipe(body: Record<string, unknown>): Answer {
    const requestId = body.requestId as string;
    const done = this.completedWipes.get(requestId);
    if (done !== undefined) {
      return value(done);
    }
    if (this.wipe === null) {
      if (body.expectedEpoch !== this.epoch) {
        return reject("api_request_failed");
      }
      this.wipe = { requestId, sends: 0 };
    } else if (this.wipe.requestId !== requestId) {
      return reject("api_request_failed");
    }
    this.wipe.sends += 1;
    const head = { schemaVersion: 1, characterId: CHARACTER, requestId };
    if (this.wipe.sends < 3) {
      return value({ ...head, state: "pending", phase: this.wipe.sends === 1 ? "scanning" : "closing" });
    }
    const removedMemories = [...this.writes.values(), ...this.imports.values()].filter(
      (entry) => entry.state === "completed",
    ).length;
    this.epoch += 1;
    this.wipe = null;
    this.writes.clear();
    this.imports.clear();
    const receipt = { ...head, state: "completed", memoryEpoch: this.epoch, removedMemories };
    this.completedWipes.set(requestId, receipt);
    return value(receipt);
  }
}
