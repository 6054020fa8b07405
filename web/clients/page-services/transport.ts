// The service API transport: every allow-listed service request the page makes, bound to the auth
// epoch it started in. A reply that is late (the sign-in changed meanwhile), foreign (another
// request's id or epoch), malformed or not 2xx never reaches the caller, and every failure is one
// of the API codes.
import type { Invoke } from "../bridge";
import { NativeApiError, toNativeApiError } from "../errors";
import { hasExactKeys, isSafeIntegerIn } from "../validate";

export type ApiMethod = "GET" | "POST";

/** One service request: resolves with the reply's body (any JSON value), rejects with a
 *  NativeApiError. */
export type ServiceRequest = (
  path: string,
  method?: ApiMethod,
  body?: unknown,
  signal?: AbortSignal,
) => Promise<unknown>;

export interface ServiceTransportPorts {
  readonly invoke: Invoke;
  /** The page's last auth epoch. */
  readonly getEpoch: () => number;
  /** Whether the sign-in state is authenticated now. */
  readonly isAuthenticated: () => boolean;
  /** Told, before the caller learns of it, when a request of the current sign-in was answered
   *  "api_not_authenticated": the service no longer takes the sign-in's token. */
  readonly notAuthenticated?: () => void;
}

export interface ServiceTransport {
  /** `body` undefined sends no body; anything else, null included, is sent as its JSON text. */
  readonly request: ServiceRequest;
  /** For panels that pass null when they have no body: null sends no body. */
  readonly requestAllowingNull: ServiceRequest;
}

const REPLY_KEYS = ["schemaVersion", "requestId", "authEpoch", "status", "body"];

function bodyText(body: unknown): string {
  let text: string | undefined;
  try {
    text = JSON.stringify(body);
  } catch {
    // A BigInt or a cycle.
    throw new NativeApiError("api_request_rejected");
  }
  // A function or a symbol serialises to nothing.
  if (typeof text !== "string") {
    throw new NativeApiError("api_request_rejected");
  }
  return text;
}

export function createServiceTransport(ports: ServiceTransportPorts): ServiceTransport {
  const { invoke, getEpoch, isAuthenticated, notAuthenticated } = ports;

  const request: ServiceRequest = async (path, method = "GET", body, signal) => {
    if (!isAuthenticated()) {
      throw new NativeApiError("api_not_authenticated");
    }
    const authEpoch = getEpoch();
    const requestId = crypto.randomUUID();
    if (signal?.aborted === true) {
      throw new NativeApiError("api_cancelled");
    }
    const bodyJson = body === undefined ? null : bodyText(body);
    const record = { schemaVersion: 1, requestId, authEpoch, path, method, bodyJson };

    // An abort settles the request at once: the native side is told in the next microtask, and
    // whatever `api_request` answers later is dropped. Waiting for it could hold the caller for
    // the native deadline, since a cancel that arrives before the request is registered there
    // finds nothing to cancel.
    return new Promise<unknown>((resolve, reject) => {
      let settled = false;
      const settle = (outcome: () => unknown) => {
        if (settled) {
          return;
        }
        settled = true;
        signal?.removeEventListener("abort", onAbort);
        try {
          resolve(outcome());
        } catch (failure) {
          reject(toNativeApiError(failure));
        }
      };
      const onAbort = () => {
        queueMicrotask(() => {
          try {
            invoke("api_cancel", { request: { requestId, authEpoch } }).catch(() => undefined);
          } catch {
            // Nothing to tell: the request is cancelled on this side either way.
          }
        });
        settle(() => {
          throw new NativeApiError("api_cancelled");
        });
      };
      signal?.addEventListener("abort", onAbort);

      // What `api_request` settled with, judged in order: a cancel, a sign-in that moved on, a
      // rejection, then the reply itself. (An abort normally reaches the listener first; the
      // signal is still looked at, so that no outcome is taken from an aborted request.)
      const completed = (outcome: { reply: unknown } | { failure: unknown }) => () => {
        if (signal?.aborted === true) {
          throw new NativeApiError("api_cancelled");
        }
        if (getEpoch() !== authEpoch || !isAuthenticated()) {
          throw new NativeApiError("api_stale_operation");
        }
        if ("failure" in outcome) {
          const error = toNativeApiError(outcome.failure);
          if (error.code === "api_not_authenticated") {
            notAuthenticated?.();
          }
          throw error;
        }
        const { reply } = outcome;
        if (
          !hasExactKeys(reply, REPLY_KEYS) ||
          reply.schemaVersion !== 1 ||
          reply.requestId !== requestId ||
          reply.authEpoch !== authEpoch ||
          !isSafeIntegerIn(reply.status, 200, 299)
        ) {
          throw new NativeApiError("api_invalid_response");
        }
        return reply.body;
      };

      let pending: Promise<unknown>;
      try {
        pending = invoke("api_request", { request: record });
      } catch (failure) {
        pending = Promise.reject(failure);
      }
      pending.then(
        (reply) => settle(completed({ reply })),
        (failure: unknown) => settle(completed({ failure })),
      );
    });
  };

  const requestAllowingNull: ServiceRequest = (path, method, body, signal) =>
    request(path, method, body === null ? undefined : body, signal);

  return { request, requestAllowingNull };
}
