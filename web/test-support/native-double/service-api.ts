// The service API as the double answers it: `api_request` replies that echo the request's id and
// epoch, as the native side's do.
import type { CallRecord } from "./double";
import { value, type Answer } from "./wire";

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
