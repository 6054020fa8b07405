// The request/response protocol between the developer window and the main window: the developer
// window may invoke only the event commands and the runtime capabilities, so everything that needs
// the signed-in session is asked of the main window on "vq-dev-request" and answered on
// "vq-dev-result". Nothing of a failure but one fixed text ever crosses back.
import { isPlainRecord } from "../../clients/validate";
import { DEV_ACTION_FAILED, MAIN_WINDOW_SILENT } from "./dev-texts";
import { pageEvents, type EventFunctions } from "./events";
import { jsonLength } from "./json-length";

export const DEV_REQUEST_EVENT = "vq-dev-request";
export const DEV_RESULT_EVENT = "vq-dev-result";

export const DEV_ACTIONS = ["state", "request", "apply", "restart", "stop", "wiring", "tool"] as const;
export type DevAction = (typeof DEV_ACTIONS)[number];

/** The main window's work for one request; its failure never reaches the requester. */
export type DevRequestHandler = (action: DevAction, args: unknown[]) => Promise<unknown>;

/** The largest request payload served, as JSON text. */
export const MAX_REQUEST_JSON = 262_144;
/** How long a request waits: the conversation's own operations may take a connect's time. */
export const LONG_REQUEST_MS = 120_000;
export const REQUEST_MS = 20_000;
const LONG_ACTIONS: ReadonlySet<string> = new Set(["apply", "restart", "stop"]);

const REQUEST_ID = /^[a-f0-9-]{36}$/;

export interface DevBridge {
  /** Main window: serves the developer window's requests until the answer is called. */
  serveDevRequests(handler: DevRequestHandler): () => void;
  /** Developer window: asks the main window; fails with a fixed text. */
  devRequest(action: DevAction, ...args: unknown[]): Promise<unknown>;
}

interface ServedRequest {
  readonly id: string;
  readonly action: DevAction;
  readonly args: unknown[];
}

/** The request a payload holds, or undefined for anything the main window must not answer. */
function servedRequest(payload: unknown): ServedRequest | undefined {
  if (!isPlainRecord(payload)) {
    return undefined;
  }
  const { id, action, args } = payload;
  if (
    typeof id !== "string" ||
    !REQUEST_ID.test(id) ||
    !(DEV_ACTIONS as readonly unknown[]).includes(action) ||
    !Array.isArray(args)
  ) {
    return undefined;
  }
  const length = jsonLength(payload);
  if (length === undefined || length > MAX_REQUEST_JSON) {
    return undefined;
  }
  return { id, action: action as DevAction, args };
}

const ignore = () => undefined;

export function createDevBridge(
  events: EventFunctions,
  newId: () => string = () => crypto.randomUUID(),
): DevBridge {
  return {
    serveDevRequests(handler) {
      let stopped = false;
      let unlisten: (() => Promise<void>) | null = null;
      const serve = async (request: ServedRequest) => {
        let answer: Readonly<Record<string, unknown>>;
        try {
          answer = { id: request.id, result: await handler(request.action, request.args) };
        } catch {
          answer = { id: request.id, error: DEV_ACTION_FAILED };
        }
        // A developer window that has gone hears nothing; there is nobody else to tell.
        await events.emitTo("developer", DEV_RESULT_EVENT, answer).catch(ignore);
      };
      events
        .listen(DEV_REQUEST_EVENT, (event) => {
          const request = servedRequest(event?.payload);
          if (!stopped && request !== undefined) {
            void serve(request);
          }
        })
        .then(
          (stop) => {
            if (stopped) {
              void stop().catch(ignore);
            } else {
              unlisten = stop;
            }
          },
          // Without a listener the developer window's requests time out, which it tells.
          ignore,
        );
      return () => {
        stopped = true;
        void unlisten?.().catch(ignore);
        unlisten = null;
      };
    },

    devRequest(action, ...args) {
      const id = newId();
      return new Promise<unknown>((resolve, reject) => {
        let settled = false;
        let unlisten: (() => Promise<void>) | null = null;
        const settle = (outcome: () => void) => {
          if (settled) {
            return;
          }
          settled = true;
          clearTimeout(timer);
          void unlisten?.().catch(ignore);
          unlisten = null;
          outcome();
        };
        const silent = () => settle(() => reject(new Error(MAIN_WINDOW_SILENT)));
        const timer = setTimeout(silent, LONG_ACTIONS.has(action) ? LONG_REQUEST_MS : REQUEST_MS);

        events
          .listen(DEV_RESULT_EVENT, (event) => {
            const payload: unknown = event?.payload;
            if (!isPlainRecord(payload) || payload.id !== id) {
              return;
            }
            if (Object.hasOwn(payload, "error")) {
              const text = typeof payload.error === "string" ? payload.error : DEV_ACTION_FAILED;
              settle(() => reject(new Error(text)));
            } else {
              // "tool" and "wiring" answer nothing, and JSON drops a member without a value.
              settle(() => resolve(payload.result));
            }
          })
          .then((stop) => {
            if (settled) {
              void stop().catch(ignore);
              return undefined;
            }
            unlisten = stop;
            return events.emitTo("main", DEV_REQUEST_EVENT, { id, action, args });
          })
          .catch(silent);
      });
    },
  };
}

/** The page's bridge, over its own event functions. */
export const devBridge: DevBridge = createDevBridge(pageEvents);
