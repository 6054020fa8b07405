// The text stream contract as the page states it: the turn binding a stream follows, the cursor it
// resumes from, the turn status with its rules of succession, and the four frames of a stream,
// each checked against the binding, the last known response id and the previous status.
import {
  AGENT_USER_ID_PATTERN,
  MEETING_NUMBER_PATTERN,
  PARTICIPANT_ID_PATTERN,
  SERVICE_UUID_PATTERN,
} from "../shared-data";
import {
  hasExactKeys,
  hasLoneSurrogate,
  hasNul,
  isCount,
  isPlainRecord,
  isPositiveCount,
  matches,
  utf8Length,
  type PlainRecord,
} from "../validate";
import {
  MeetingTextStatusError,
  MeetingTextStreamError,
  type MeetingTextStatusCode,
  type MeetingTextStreamCode,
} from "./codes";

const isUuid = (v: unknown): v is string => matches(v, SERVICE_UUID_PATTERN);

// A frozen copy of `keys` of a checked record, in that order, with `replaced` members in place of
// the record's own (the checked copies of inner records).
function frozenCopy<T>(
  record: PlainRecord,
  keys: readonly string[],
  replaced: Readonly<Record<string, unknown>> = {},
): T {
  return Object.freeze(
    Object.fromEntries(
      keys.map((key) => [key, Object.hasOwn(replaced, key) ? replaced[key] : record[key]]),
    ),
  ) as T;
}

// ---- the turn binding ----

/** The meeting agent's turn that a stream follows. */
export interface TurnBinding {
  readonly meetingId: string;
  readonly meetingNumber: string;
  readonly agentUserId: string;
  readonly agentRuntimeId: string;
  readonly turnId: string;
  readonly speakerUserId: string;
  readonly speakerJoinedAt: number;
  readonly floorRevision: number;
}

/** A binding with the response the stream is known to belong to, when one is known. */
export interface KnownBinding extends TurnBinding {
  readonly responseId?: string | null;
}

type FieldRules = ReadonlyArray<readonly [keyof TurnBinding, (v: unknown) => boolean]>;

// The fields that name the turn, and the fields of its speaker (compared only where a binding has
// them when a status is checked on its own).
const IDENTITY_FIELDS: FieldRules = [
  ["meetingId", isUuid],
  ["meetingNumber", (v) => matches(v, MEETING_NUMBER_PATTERN)],
  ["agentUserId", (v) => matches(v, AGENT_USER_ID_PATTERN)],
  ["agentRuntimeId", isUuid],
  ["turnId", isUuid],
];
const SPEAKER_FIELDS: FieldRules = [
  ["speakerUserId", (v) => matches(v, PARTICIPANT_ID_PATTERN)],
  ["speakerJoinedAt", isPositiveCount],
  ["floorRevision", isPositiveCount],
];
const BINDING_FIELDS = [...IDENTITY_FIELDS, ...SPEAKER_FIELDS];
export const BINDING_KEYS: readonly (keyof TurnBinding)[] = BINDING_FIELDS.map(([key]) => key);

// A frozen copy of the binding in `value`: the identity fields required, the speaker fields
// required unless `partial`, and an optional responseId (null or a UUID). Undefined when malformed.
function readBinding(value: unknown, partial: boolean): KnownBinding | undefined {
  const speakerKeys = SPEAKER_FIELDS.map(([key]) => key);
  const required = partial ? IDENTITY_FIELDS.map(([key]) => key) : BINDING_KEYS;
  const optional = partial ? [...speakerKeys, "responseId"] : ["responseId"];
  if (!hasExactKeys(value, required, optional)) {
    return undefined;
  }
  const copy: Record<string, unknown> = {};
  for (const [key, valid] of BINDING_FIELDS) {
    if (Object.hasOwn(value, key)) {
      if (!valid(value[key])) {
        return undefined;
      }
      copy[key] = value[key];
    }
  }
  if (Object.hasOwn(value, "responseId")) {
    if (value.responseId !== null && !isUuid(value.responseId)) {
      return undefined;
    }
    copy.responseId = value.responseId;
  }
  return Object.freeze(copy) as unknown as KnownBinding;
}

/** A frozen copy of `value` when it is a turn binding (its eight fields and, optionally, the known
 *  response id), else undefined. */
export function validateBinding(value: unknown): KnownBinding | undefined {
  return readBinding(value, false);
}

/** The eight fields of a binding, without its response id. */
export function bindingFields(binding: TurnBinding): TurnBinding {
  return Object.fromEntries(BINDING_KEYS.map((key) => [key, binding[key]])) as unknown as TurnBinding;
}

// ---- the cursor ----

/** Where a stream resumes: after `afterSequence` of stream `streamId`, or from the start. */
export interface StreamCursor {
  readonly streamId: string | null;
  readonly afterSequence: number;
}

/** A frozen copy of `value` when it is a cursor (a fresh stream starts after 0), else undefined. */
export function validateCursor(value: unknown): StreamCursor | undefined {
  if (!hasExactKeys(value, ["streamId", "afterSequence"])) {
    return undefined;
  }
  const { streamId, afterSequence } = value;
  if (streamId === null) {
    return afterSequence === 0 ? Object.freeze({ streamId, afterSequence }) : undefined;
  }
  return isUuid(streamId) && isCount(afterSequence)
    ? Object.freeze({ streamId, afterSequence })
    : undefined;
}

// ---- the turn status ----

export const TURN_STATES = [
  "accepted",
  "generating",
  "cancel_requested",
  "completed",
  "cancelled",
  "failed",
  "outcome_unknown",
] as const;
export type TurnState = (typeof TURN_STATES)[number];

export const TERMINAL_STATES: readonly TurnState[] = [
  "completed",
  "cancelled",
  "failed",
  "outcome_unknown",
];

export interface TurnStatus extends TurnBinding {
  readonly schemaVersion: 1;
  readonly state: TurnState;
  readonly responseId: string | null;
  readonly revision: number;
  readonly createdAt: number;
  readonly updatedAt: number;
  readonly reason: string | null;
}

const STATUS_KEYS = [
  "schemaVersion",
  ...BINDING_KEYS,
  "state",
  "responseId",
  "revision",
  "createdAt",
  "updatedAt",
  "reason",
] as const;

type ResponseRule = "none" | "set" | "any";

// The response id and reason each state allows.
const COMBINATIONS: Readonly<Record<TurnState, ReadonlyArray<readonly [ResponseRule, string | null]>>> = {
  accepted: [["none", null]],
  generating: [["set", null]],
  cancel_requested: [["any", null]],
  completed: [["set", "provider_completed"]],
  cancelled: [
    ["none", "cancelled_before_response"],
    ["set", "provider_cancelled"],
  ],
  failed: [
    ["set", "provider_failed"],
    ["set", "provider_incomplete"],
  ],
  outcome_unknown: [["any", "execution_interrupted"]],
};

const statusError = (code: MeetingTextStatusCode) => new MeetingTextStatusError(code);

function isTurnState(value: unknown): value is TurnState {
  return (TURN_STATES as readonly unknown[]).includes(value);
}

// Exact keys, field rules and the combination table; a frozen copy, or meeting_text_status_invalid.
function parseTurnStatus(value: unknown): TurnStatus {
  if (!hasExactKeys(value, STATUS_KEYS)) {
    throw statusError("meeting_text_status_invalid");
  }
  const { state, responseId, revision, createdAt, updatedAt, reason } = value;
  const valid =
    readBinding(frozenCopy(value, BINDING_KEYS), false) !== undefined &&
    value.schemaVersion === 1 &&
    isTurnState(state) &&
    (responseId === null || isUuid(responseId)) &&
    isPositiveCount(revision) &&
    isPositiveCount(createdAt) &&
    isPositiveCount(updatedAt) &&
    updatedAt >= createdAt &&
    (reason === null || typeof reason === "string") &&
    COMBINATIONS[state].some(
      ([rule, allowed]) =>
        reason === allowed &&
        (rule === "any" || (rule === "set") === (responseId !== null)),
    );
  if (!valid) {
    throw statusError("meeting_text_status_invalid");
  }
  return frozenCopy<TurnStatus>(value, STATUS_KEYS);
}

// Whether the status names the binding's turn: its identity fields always, the speaker fields the
// binding has.
function namesTurnOf(status: TurnStatus, binding: KnownBinding): boolean {
  return BINDING_KEYS.every((key) => !Object.hasOwn(binding, key) || status[key] === binding[key]);
}

/** Checks a turn status against the binding (whose speaker fields may be absent) and, when given,
 *  the status before it; answers the status as a frozen copy, or throws a MeetingTextStatusError. */
export function checkTurnStatus(value: unknown, binding: unknown, previous?: unknown): TurnStatus {
  const known = readBinding(binding, true);
  // Parsed first, then compared with the binding; the previous status the same way.
  const identified = (record: unknown) => {
    const status = parseTurnStatus(record);
    if (known === undefined || !namesTurnOf(status, known)) {
      throw statusError("meeting_text_status_identity_mismatch");
    }
    return status;
  };
  const current = identified(value);
  if (previous === undefined) {
    return current;
  }
  const before = identified(previous);

  // The same turn, moving only forward; the same revision is the same record.
  const changed = (keys: readonly (keyof TurnStatus)[]) =>
    keys.some((key) => current[key] !== before[key]);
  if (
    changed([...BINDING_KEYS, "createdAt"]) ||
    current.revision < before.revision ||
    current.updatedAt < before.updatedAt ||
    (current.revision === before.revision && changed(STATUS_KEYS))
  ) {
    throw statusError("meeting_text_status_revision_conflict");
  }
  // A state may not fall back. Checked before the response id rule below: a fall back to a state
  // without a response always drops the id too, and is a transition fault, not a conflict.
  const ended = TERMINAL_STATES.includes(before.state);
  if (
    (ended &&
      (current.state !== before.state ||
        current.reason !== before.reason ||
        (before.responseId === null &&
          current.responseId !== null &&
          before.state !== "outcome_unknown"))) ||
    (before.state === "generating" && current.state === "accepted") ||
    (before.state === "cancel_requested" &&
      (current.state === "accepted" || current.state === "generating"))
  ) {
    throw statusError("meeting_text_status_transition_invalid");
  }
  if (before.responseId !== null && current.responseId !== before.responseId) {
    throw statusError("meeting_text_status_revision_conflict");
  }
  return current;
}

// ---- stream frames ----

export const DELTA_FRAME = "meeting_text_stream_delta";
export const READY_FRAME = "meeting_text_stream_ready";
export const GAP_FRAME = "meeting_text_stream_gap";
export const ENDED_FRAME = "meeting_text_stream_ended";

export interface TextDelta extends TurnBinding {
  readonly schemaVersion: 1;
  readonly type: "meeting_text_delta";
  readonly responseId: string;
  readonly kind: "text" | "audio_transcript";
  readonly delta: string;
}

export interface DeltaFrame {
  readonly schemaVersion: 1;
  readonly type: typeof DELTA_FRAME;
  readonly streamId: string;
  readonly sequence: number;
  readonly delta: TextDelta;
}

export interface ReadyFrame {
  readonly schemaVersion: 1;
  readonly type: typeof READY_FRAME;
  readonly streamId: string;
  readonly lastSequence: number;
  readonly firstSequence: number;
  readonly resumeAfterSequence: number;
  readonly expiresAt: number;
  readonly status: TurnStatus;
}

export const GAP_REASONS = [
  "stream_unavailable",
  "cursor_evicted",
  "cursor_invalid",
  "reader_backpressure",
] as const;

export interface GapFrame {
  readonly schemaVersion: 1;
  readonly type: typeof GAP_FRAME;
  readonly streamId: string;
  readonly lastSequence: number;
  readonly reason: (typeof GAP_REASONS)[number];
}

export interface EndedFrame {
  readonly schemaVersion: 1;
  readonly type: typeof ENDED_FRAME;
  readonly streamId: string;
  readonly lastSequence: number;
  readonly status: TurnStatus;
}

export type TextStreamFrame = DeltaFrame | ReadyFrame | GapFrame | EndedFrame;

const DELTA_KEYS = ["schemaVersion", "type", "streamId", "sequence", "delta"];
const TEXT_DELTA_KEYS = [
  "schemaVersion",
  "type",
  ...BINDING_KEYS,
  "responseId",
  "kind",
  "delta",
];
const READY_KEYS = [
  "schemaVersion",
  "type",
  "streamId",
  "lastSequence",
  "firstSequence",
  "resumeAfterSequence",
  "expiresAt",
  "status",
];
const GAP_KEYS = ["schemaVersion", "type", "streamId", "lastSequence", "reason"];
const ENDED_KEYS = ["schemaVersion", "type", "streamId", "lastSequence", "status"];

/** How far ahead a ready frame's expiry may lie. */
export const MAX_EXPIRY_MS = 60_000;
const MAX_DELTA_UNITS = 4096;
// Cannot bind within 4096 UTF-16 units (at most 3 bytes each); kept as the contract states it.
const MAX_DELTA_BYTES = 16_384;
/** The largest frame, as JSON text in UTF-8 bytes. */
export const MAX_FRAME_BYTES = 20_000;

const streamError = (code: MeetingTextStreamCode) => new MeetingTextStreamError(code);

function ensureFrame(condition: boolean): asserts condition {
  if (!condition) {
    throw streamError("meeting_text_stream_invalid");
  }
}

function isDeltaText(text: unknown): text is string {
  return (
    typeof text === "string" &&
    text.length >= 1 &&
    text.length <= MAX_DELTA_UNITS &&
    !hasNul(text) &&
    !hasLoneSurrogate(text) &&
    utf8Length(text) <= MAX_DELTA_BYTES
  );
}

// A known response id and a status's must not name two responses.
function ensureAgrees(status: TurnStatus, binding: KnownBinding): void {
  const known = binding.responseId ?? null;
  if (known !== null && status.responseId !== null && status.responseId !== known) {
    throw streamError("meeting_text_stream_identity_mismatch");
  }
}

function checkDelta(frame: PlainRecord, binding: KnownBinding, previous?: TurnStatus): DeltaFrame {
  ensureFrame(hasExactKeys(frame, DELTA_KEYS) && isPositiveCount(frame.sequence));
  const inner = frame.delta;
  ensureFrame(
    hasExactKeys(inner, TEXT_DELTA_KEYS) &&
      inner.schemaVersion === 1 &&
      inner.type === "meeting_text_delta" &&
      isUuid(inner.responseId) &&
      (inner.kind === "text" || inner.kind === "audio_transcript") &&
      isDeltaText(inner.delta),
  );
  const known = binding.responseId ?? null;
  if (
    BINDING_KEYS.some((key) => inner[key] !== binding[key]) ||
    (known !== null && inner.responseId !== known)
  ) {
    throw streamError("meeting_text_stream_identity_mismatch");
  }
  if (previous !== undefined) {
    const status = checkTurnStatus(previous, binding);
    if (status.responseId !== null && inner.responseId !== status.responseId) {
      throw streamError("meeting_text_stream_identity_mismatch");
    }
  }
  const delta = frozenCopy<TextDelta>(inner, TEXT_DELTA_KEYS);
  return frozenCopy<DeltaFrame>(frame, DELTA_KEYS, { delta });
}

// The first frame of a stream that resumes: which sequences it still holds, and where the reader
// goes on from.
function isCursorRange(last: number, first: number, resumeAfter: number): boolean {
  if (last === 0) {
    return first === 0 && resumeAfter === 0;
  }
  if (first === 0) {
    return resumeAfter === last;
  }
  return first <= last && first - 1 <= resumeAfter && resumeAfter <= last;
}

function checkReady(
  frame: PlainRecord,
  binding: KnownBinding,
  nowMs: number,
  previous?: TurnStatus,
): ReadyFrame {
  ensureFrame(hasExactKeys(frame, READY_KEYS));
  const { lastSequence, firstSequence, resumeAfterSequence, expiresAt } = frame;
  ensureFrame(
    isCount(lastSequence) &&
      isCount(firstSequence) &&
      isCount(resumeAfterSequence) &&
      isCursorRange(lastSequence, firstSequence, resumeAfterSequence) &&
      isPositiveCount(expiresAt) &&
      nowMs < expiresAt &&
      expiresAt <= nowMs + MAX_EXPIRY_MS,
  );
  const status = checkTurnStatus(frame.status, binding, previous);
  ensureAgrees(status, binding);
  return frozenCopy<ReadyFrame>(frame, READY_KEYS, { status });
}

function checkGap(frame: PlainRecord): GapFrame {
  const { lastSequence, reason } = frame;
  ensureFrame(
    hasExactKeys(frame, GAP_KEYS) &&
      isCount(lastSequence) &&
      (GAP_REASONS as readonly unknown[]).includes(reason),
  );
  return frozenCopy<GapFrame>(frame, GAP_KEYS);
}

function checkEnded(frame: PlainRecord, binding: KnownBinding, previous?: TurnStatus): EndedFrame {
  ensureFrame(hasExactKeys(frame, ENDED_KEYS) && isCount(frame.lastSequence));
  const status = checkTurnStatus(frame.status, binding, previous);
  ensureFrame(TERMINAL_STATES.includes(status.state));
  ensureAgrees(status, binding);
  return frozenCopy<EndedFrame>(frame, ENDED_KEYS, { status });
}

/** Checks one stream frame against the binding (with the last known response id), the time now in
 *  milliseconds and the previous status; answers the normalised frame, frozen, or throws a
 *  MeetingTextStreamError. */
export function checkFrame(
  frame: unknown,
  binding: unknown,
  nowMs: number,
  previous?: TurnStatus,
): TextStreamFrame {
  try {
    const known = validateBinding(binding);
    if (known === undefined) {
      throw streamError("meeting_text_stream_identity_mismatch");
    }
    ensureFrame(
      isPositiveCount(nowMs) &&
        isPlainRecord(frame) &&
        frame.schemaVersion === 1 &&
        isUuid(frame.streamId),
    );
    let checked: TextStreamFrame;
    switch (frame.type) {
      case DELTA_FRAME:
        checked = checkDelta(frame, known, previous);
        break;
      case READY_FRAME:
        checked = checkReady(frame, known, nowMs, previous);
        break;
      case GAP_FRAME:
        checked = checkGap(frame);
        break;
      case ENDED_FRAME:
        checked = checkEnded(frame, known, previous);
        break;
      default:
        throw streamError("meeting_text_stream_invalid");
    }
    ensureFrame(utf8Length(JSON.stringify(checked)) <= MAX_FRAME_BYTES);
    return checked;
  } catch (failure) {
    if (failure instanceof MeetingTextStreamError) {
      throw failure;
    }
    throw streamError(
      failure instanceof MeetingTextStatusError &&
        failure.code === "meeting_text_status_identity_mismatch"
        ? "meeting_text_stream_identity_mismatch"
        : "meeting_text_stream_invalid",
    );
  }
}
