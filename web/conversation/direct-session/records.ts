// The service's records of a direct session: the session record that the create and the status
// poll answer, checked against what was asked for, and the record a close answers.
import type { RealtimeModelId } from "../../clients/shared-data";
import { SERVICE_UUID_PATTERN } from "../../clients/shared-data";
import { hasExactKeys, isCount, isSafeIntegerIn, matches, oneOf } from "../../clients/validate";
import { directSessionBudgetMs } from "../../clients/voice-events/records";
import { directError } from "./direct-code";

export type InputMode = "text" | "audio";
export type OutputMode = "voice" | "text";

export const SESSION_STATES = [
  "reserved",
  "connecting",
  "active",
  "closing",
  "closed",
  "blocked",
] as const;
export type SessionState = (typeof SESSION_STATES)[number];

export interface DirectSessionRecord {
  readonly sessionId: string;
  readonly modelId: RealtimeModelId;
  readonly outputMode: OutputMode;
  readonly state: SessionState;
  readonly remainingMs?: number;
  readonly configurationRevision?: number;
}

/** What the page asked the session to be. */
export interface SessionExpectation {
  readonly agentUserId: string;
  readonly modelId: RealtimeModelId;
  readonly inputMode: InputMode;
  readonly outputMode: OutputMode;
}

/** The service path of a direct session (or of a create, named by its request id). */
export function directSessionPath(agentUserId: string, id: string): string {
  return `/api/agents/${agentUserId}/direct-sessions/${id}`;
}

/** A frozen copy of a session record that fits `expected`; else throws "direct_invalid_session".
 *  The connection, required while active, must always be the session's own event stream. The
 *  input mode the service runs the session with, where it says (older services do not), must be
 *  the one asked for: the microphone is offered by it. */
export function validateDirectSessionRecord(
  value: unknown,
  expected: SessionExpectation,
): DirectSessionRecord {
  const invalid = () => directError("direct_invalid_session");
  if (
    !hasExactKeys(
      value,
      ["sessionId", "modelId", "outputMode", "state"],
      ["inputMode", "remainingMs", "configurationRevision", "connection"],
    )
  ) {
    throw invalid();
  }
  const { sessionId, state } = value;
  const has = (key: string) => Object.hasOwn(value, key);
  if (
    !matches(sessionId, SERVICE_UUID_PATTERN) ||
    value.modelId !== expected.modelId ||
    value.outputMode !== expected.outputMode ||
    (has("inputMode") && value.inputMode !== expected.inputMode) ||
    !oneOf(state, SESSION_STATES) ||
    (has("remainingMs") &&
      !isSafeIntegerIn(value.remainingMs, 0, directSessionBudgetMs(expected.modelId))) ||
    (has("configurationRevision") && !isCount(value.configurationRevision))
  ) {
    throw invalid();
  }
  const eventsUrl = `${directSessionPath(expected.agentUserId, sessionId)}/events`;
  if (
    (state === "active" && !has("connection")) ||
    (has("connection") &&
      !(hasExactKeys(value.connection, ["eventsUrl"]) && value.connection.eventsUrl === eventsUrl))
  ) {
    throw invalid();
  }
  return Object.freeze({
    sessionId,
    modelId: expected.modelId,
    outputMode: expected.outputMode,
    state,
    ...(has("remainingMs") ? { remainingMs: value.remainingMs as number } : {}),
    ...(has("configurationRevision")
      ? { configurationRevision: value.configurationRevision as number }
      : {}),
  });
}

export interface DirectSessionCloseRecord {
  readonly sessionId: string;
  readonly state: "closing" | "closed" | "blocked";
  readonly gatewaySessionClosed: boolean;
  readonly gatewayQuotaReleased: boolean;
}

/** A frozen copy of the close record of `sessionId`; else throws "direct_cleanup_unconfirmed". */
export function validateDirectSessionCloseRecord(
  value: unknown,
  sessionId: string,
): DirectSessionCloseRecord {
  if (
    !hasExactKeys(value, ["sessionId", "state", "gatewaySessionClosed", "gatewayQuotaReleased"]) ||
    value.sessionId !== sessionId ||
    !oneOf(value.state, ["closing", "closed", "blocked"] as const) ||
    typeof value.gatewaySessionClosed !== "boolean" ||
    typeof value.gatewayQuotaReleased !== "boolean"
  ) {
    throw directError("direct_cleanup_unconfirmed");
  }
  const { state, gatewaySessionClosed, gatewayQuotaReleased } = value;
  return Object.freeze({ sessionId, state, gatewaySessionClosed, gatewayQuotaReleased });
}

/** Whether the service confirmed the close: the session closed, the gateway's session closed and
 *  its quota released. */
export function isCloseConfirmed(record: DirectSessionCloseRecord): boolean {
  return record.state === "closed" && record.gatewaySessionClosed && record.gatewayQuotaReleased;
}
