// Text stream records for tests of the text events client: a valid turn binding, turn status and
// frame of each type, made from a few parameters, so that each test row changes one field.

export const NOW = 1_800_000_000_000;
export const STREAM_ID = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
export const RESPONSE_ID = "7e8f9a0b-1c2d-4e3f-9a4b-5c6d7e8f9a0b";
export const OTHER_RESPONSE_ID = "8f9a0b1c-2d3e-4f4a-ab5c-6d7e8f9a0b1c";

type Changes = Readonly<Record<string, unknown>>;

/** The eight fields of the turn every record here belongs to, with `changes` applied. */
export function binding(changes: Changes = {}): Record<string, unknown> {
  return {
    meetingId: "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
    meetingNumber: "123456789012",
    agentUserId: "agent_0123456789abcdef0123456789abcdef",
    agentRuntimeId: "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e",
    turnId: "2c3d4e5f-6a7b-4c8d-ae9f-0a1b2c3d4e5f",
    speakerUserId: "usr_0123456789abcdef0123456789abcdef01234567",
    speakerJoinedAt: NOW - 60_000,
    floorRevision: 3,
    ...changes,
  };
}

/** A status of the turn in `state` (response, reason and revision to suit it, updated a second
 *  per revision), with `changes` applied. */
export function status(
  state: "accepted" | "generating" | "completed" | "cancelled" | "cancel_requested" | "failed" | "outcome_unknown" = "generating",
  changes: Changes = {},
): Record<string, unknown> {
  const shapes: Record<string, readonly [string | null, string | null, number]> = {
    accepted: [null, null, 1],
    generating: [RESPONSE_ID, null, 2],
    cancel_requested: [RESPONSE_ID, null, 3],
    completed: [RESPONSE_ID, "provider_completed", 4],
    cancelled: [RESPONSE_ID, "provider_cancelled", 4],
    failed: [RESPONSE_ID, "provider_failed", 4],
    outcome_unknown: [null, "execution_interrupted", 4],
  };
  const [responseId, reason, usualRevision] = shapes[state]!;
  // A later revision is a later update unless the changes say otherwise.
  const revision = typeof changes.revision === "number" ? changes.revision : usualRevision;
  return {
    schemaVersion: 1,
    ...binding(),
    state,
    responseId,
    revision,
    createdAt: NOW - 10_000,
    updatedAt: NOW - 10_000 + revision * 1000,
    reason,
    ...changes,
  };
}

/** A ready frame of a fresh stream whose turn is generating, with `changes` applied. */
export function readyFrame(changes: Changes = {}): Record<string, unknown> {
  return {
    schemaVersion: 1,
    type: "meeting_text_stream_ready",
    streamId: STREAM_ID,
    lastSequence: 0,
    firstSequence: 0,
    resumeAfterSequence: 0,
    expiresAt: NOW + 30_000,
    status: status("generating"),
    ...changes,
  };
}

/** Delta `sequence` with `text`, with `changes` applied to its inner record. */
export function deltaFrame(sequence: number, text = "你好", changes: Changes = {}): Record<string, unknown> {
  return {
    schemaVersion: 1,
    type: "meeting_text_stream_delta",
    streamId: STREAM_ID,
    sequence,
    delta: {
      schemaVersion: 1,
      type: "meeting_text_delta",
      ...binding(),
      responseId: RESPONSE_ID,
      kind: "text",
      delta: text,
      ...changes,
    },
  };
}

export function gapFrame(changes: Changes = {}): Record<string, unknown> {
  return {
    schemaVersion: 1,
    type: "meeting_text_stream_gap",
    streamId: STREAM_ID,
    lastSequence: 2,
    reason: "cursor_evicted",
    ...changes,
  };
}

/** The ended frame of a completed turn, with `changes` applied. */
export function endedFrame(changes: Changes = {}): Record<string, unknown> {
  return {
    schemaVersion: 1,
    type: "meeting_text_stream_ended",
    streamId: STREAM_ID,
    lastSequence: 2,
    status: status("completed"),
    ...changes,
  };
}
