// The service API as the double answers it: `api_request` replies that echo the request's id and
// epoch, as the native side's do; and a model of `api_request` and `api_cancel` over a table of
// service routes, which the models of the service's families fill (the direct sessions first).
import type { CallRecord, NativeDouble } from "./double";
import { isAnswer, readRequestRecord, type RecordFields } from "./request-record";
import type { SignInModel } from "./sign-in";
import { reject, value, type Answer } from "./wire";

/** The request record of an `api_request` call. */
export interface ApiRequestRecord {
  readonly schemaVersion: number;
  readonly requestId: string;
  readonly authEpoch: number;
  readonly path: string;
  readonly method: string;
  readonly bodyJson: string | null;
}

/** The request record an `api_request` (or `api_cancel`) call carried. */
export function apiRequestOf(call: CallRecord): ApiRequestRecord {
  const args = call.args as { request?: ApiRequestRecord } | undefined;
  if (args?.request === undefined) {
    throw new Error(
      `native double: call ${call.order} (${call.command}) carried no request record`,
    );
  }
  return args.request;
}

/** An answer to an `api_request` call: a 2xx reply with `body`, echoing the call's id and epoch;
 *  usable as the command's behaviour and to release a held call. */
export function apiReply(body: unknown, status = 200): (call: CallRecord) => Answer {
  return (call) => {
    const { requestId, authEpoch } = apiRequestOf(call);
    return value({ schemaVersion: 1, requestId, authEpoch, status, body });
  };
}

// ---- the model of the service routes ----

/** One service request as the model saw it. */
export interface ServiceRequestLog {
  readonly path: string;
  readonly method: string;
  /** The parsed body, or null when the request carried none. */
  readonly body: unknown;
  /** The body's text as sent. */
  readonly bodyJson: string | null;
}

/** What a route is handed: the path's placeholders, the parsed body (undefined without one) and
 *  the request record. */
export interface RouteRequest {
  readonly params: Readonly<Record<string, string>>;
  readonly body: unknown;
  readonly record: ApiRequestRecord;
}

/** A route answers `value(body)` for a 2xx reply with that body, or `reject(code)` for a refusal;
 *  a promise that never settles holds the request until the page cancels it. */
export type RouteHandler = (request: RouteRequest) => Answer | Promise<Answer>;

interface Route {
  readonly method: string;
  readonly segments: readonly string[];
  /** Whether the route takes a body, and which. */
  readonly body: ((body: unknown) => boolean) | null;
  readonly handler: RouteHandler;
}

const SERVICE_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
/** The request id rule of the service API: either letter case, versions 1 to 8. */
export const API_REQUEST_ID =
  /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;

// What each placeholder of a route's path takes, as the native allow-list checks it.
const PLACEHOLDERS: Readonly<Record<string, RegExp>> = {
  "{epoch}": /^(?:0|[1-9]\d{0,9})$/, // the routes refuse one above 2147483647
  "{memreq}": /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
  "{model}": /^(gpt-realtime-2\.1-mini|gpt-realtime-2\.1|doubao-realtime)$/,
  "{revision}": /^[1-9][0-9]{0,15}$/,
  "{agent}": /^agent_[a-f0-9]{32}$/,
  "{session}": SERVICE_UUID,
};

const REQUEST_FIELDS: RecordFields = [
  ["schemaVersion", "u8"],
  ["requestId", "text"],
  ["authEpoch", "u32"],
  ["path", "text"],
  ["method", "text"],
  ["bodyJson", "text-or-null"],
];
const KEY_FIELDS: RecordFields = [
  ["requestId", "text"],
  ["authEpoch", "u32"],
];

/** `api_request` and `api_cancel` over the routes the families add: the request record read as
 *  the native side reads it, the envelope and the route (its path, method and body) checked as
 *  the allow-list does ("api_request_rejected"), then the sign-in ("api_stale_operation",
 *  "api_not_authenticated"); a request that runs can be cancelled. A request no route models is a
 *  fault of the test. */
export class ServiceApi {
  /** Every request whose record could be read, in order, refused ones included. */
  readonly requests: ServiceRequestLog[] = [];
  private readonly routes: Route[] = [];
  private readonly running = new Map<string, () => void>();

  constructor(
    readonly double: NativeDouble,
    private readonly signIn: SignInModel,
  ) {
    double.on("api_request", (call) => this.request(call));
    double.on("api_cancel", (call) => this.cancel(call));
  }

  /** Adds a route: `path` is literal segments and placeholders ("{agent}", "{session}"); `body`
   *  is the rule of its body, or null for a route that takes none. */
  route(
    method: string,
    path: string,
    body: ((body: unknown) => boolean) | null,
    handler: RouteHandler,
  ): this {
    const segments = path.split("/");
    const unknown = segments.find((s) => s.startsWith("{") && !Object.hasOwn(PLACEHOLDERS, s));
    if (unknown !== undefined) {
      throw new Error(`native double: no placeholder is named ${unknown}`);
    }
    this.routes.push({ method, segments, body, handler });
    return this;
  }

  /** The requests of `method` whose path matches `pattern`. */
  requestsOf(method: string, pattern: RegExp): ServiceRequestLog[] {
    return this.requests.filter((r) => r.method === method && pattern.test(r.path));
  }

  private async request(call: CallRecord): Promise<Answer> {
    const read = readRequestRecord(call, REQUEST_FIELDS);
    if (isAnswer(read)) {
      return read;
    }
    const record = read as unknown as ApiRequestRecord;
    let body: unknown;
    let parsed = true;
    if (record.bodyJson !== null) {
      try {
        body = JSON.parse(record.bodyJson);
      } catch {
        parsed = false;
      }
    }
    const { path, method, bodyJson } = record;
    this.requests.push({ path, method, body: body ?? null, bodyJson });

    if (
      record.schemaVersion !== 1 ||
      record.authEpoch === 0 ||
      !API_REQUEST_ID.test(record.requestId) ||
      path.length > 256 ||
      /[#%?\\]/.test(path) ||
      !parsed
    ) {
      return reject("api_request_rejected");
    }
    const found = this.routes
      .map((route) => [route, this.shapeOf(route, path)] as const)
      .filter(([, shape]) => shape !== undefined);
    if (found.length === 0) {
      throw new Error(`no route models ${method} ${path}`);
    }
    // A path of a modelled shape with another method, or a placeholder its rule refuses, is one
    // the allow-list refuses.
    const chosen = found.find(([route, shape]) => route.method === method && shape!.valid);
    if (chosen === undefined) {
      return reject("api_request_rejected");
    }
    const route = chosen[0];
    const { params } = chosen[1]!;
    const bodyFits = route.body === null ? bodyJson === null : bodyJson !== null && route.body(body);
    if (!bodyFits) {
      return reject("api_request_rejected");
    }
    if (!this.signIn.isCurrent(record.authEpoch)) {
      return reject("api_stale_operation");
    }
    if (!this.signIn.signedIn) {
      return reject("api_not_authenticated");
    }

    const key = `${record.authEpoch} ${record.requestId.toLowerCase()}`;
    const cancelled = new Promise<Answer>((resolve) => {
      this.running.set(key, () => resolve(reject("api_cancelled")));
    });
    try {
      const answer = await Promise.race([cancelled, route.handler({ params, body, record })]);
      if (answer.kind !== "value") {
        return answer;
      }
      return value({
        schemaVersion: 1,
        requestId: record.requestId,
        authEpoch: record.authEpoch,
        status: 200,
        body: answer.value,
      });
    } finally {
      this.running.delete(key);
    }
  }

  private cancel(call: CallRecord): Answer {
    const read = readRequestRecord(call, KEY_FIELDS);
    if (isAnswer(read)) {
      return read;
    }
    const { requestId, authEpoch } = read as { requestId: string; authEpoch: number };
    if (!API_REQUEST_ID.test(requestId) || !this.signIn.isCurrent(authEpoch)) {
      return reject("api_stale_operation");
    }
    this.running.get(`${authEpoch} ${requestId.toLowerCase()}`)?.();
    return value(null);
  }

  // The placeholders of `path` when it has the route's literal segments and as many segments,
  // with whether every placeholder's rule takes its segment; undefined for another shape.
  private shapeOf(
    route: Route,
    path: string,
  ): { readonly params: Record<string, string>; readonly valid: boolean } | undefined {
    const segments = path.split("/");
    if (segments.length !== route.segments.length) {
      return undefined;
    }
    const params: Record<string, string> = {};
    let valid = true;
    for (const [index, piece] of route.segments.entries()) {
      const segment = segments[index]!;
      if (!piece.startsWith("{")) {
        if (piece !== segment) {
          return undefined;
        }
        continue;
      }
      valid &&= PLACEHOLDERS[piece]!.test(segment);
      params[piece.slice(1, -1)] = segment;
    }
    return { params, valid };
  }
}
