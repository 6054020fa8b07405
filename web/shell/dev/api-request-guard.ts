// What the developer window may ask the main window to send to the service: only the character
// configuration and memory-debug routes and the two catalogs they need, under the sign-in epoch the
// main window has now, and only bodies a panel could have made.
import { NativeApiError } from "../../clients/errors";
import type { ApiMethod } from "../../clients/page-services/transport";
import { jsonLength } from "./json-length";

export interface GuardedRequest {
  readonly path: string;
  readonly method: ApiMethod;
  readonly body: Readonly<Record<string, unknown>> | null;
}

const MAX_PATH = 1024;
const MAX_BODY_JSON = 200_000;
const ROUTE =
  /^\/api\/(veltaro-models|agent-profiles|agents\/[A-Za-z0-9_-]+\/(configuration|memory-debug))(?:\/[A-Za-z0-9_./-]+)?$/;

function isAllowedPath(path: unknown): path is string {
  return (
    typeof path === "string" &&
    path.length <= MAX_PATH &&
    !/[?#%\\]/.test(path) &&
    ROUTE.test(path) &&
    !path.split("/").includes("..")
  );
}

function isAllowedBody(body: unknown): body is Readonly<Record<string, unknown>> | null {
  if (body === null) {
    return true;
  }
  if (typeof body !== "object" || Array.isArray(body)) {
    return false;
  }
  const length = jsonLength(body);
  return length !== undefined && length <= MAX_BODY_JSON;
}

/**
 * Checks a bridged "request" against the main window's epoch (0 or less: nobody is signed in).
 * `args` is [epoch of the request, path, method, body]. Fails with "api_stale_operation" or
 * "api_request_rejected".
 */
export function ApiRequestGuard(epoch: number, args: readonly unknown[]): GuardedRequest {
  const [requestEpoch, path, method, body] = args;
  if (!(epoch > 0) || requestEpoch !== epoch) {
    throw new NativeApiError("api_stale_operation");
  }
  if (!isAllowedPath(path) || (method !== "GET" && method !== "POST") || !isAllowedBody(body)) {
    throw new NativeApiError("api_request_rejected");
  }
  return { path, method, body };
}
