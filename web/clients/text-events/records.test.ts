// The text stream contract on its own, at a fixed time: the turn status check with its combination
// table and rules of succession, and the frame check of each frame type.
import { describe, expect, it } from "vitest";
import {
  NOW,
  OTHER_RESPONSE_ID,
  RESPONSE_ID,
  binding,
  deltaFrame,
  endedFrame,
  gapFrame,
  readyFrame,
  status,
} from "../../test-support/text-frames";
import { MeetingTextStatusError, MeetingTextStreamError } from "./codes";
import { checkFrame, checkTurnStatus, validateBinding, validateCursor, type TurnStatus } from "./records";

type State = Parameters<typeof status>[0];

/** "accepted", or the code the status check throws. */
function statusOutcome(value: unknown, previous?: unknown, against: unknown = binding()): string {
  try {
    checkTurnStatus(value, against, previous);
    return "accepted";
  } catch (failure) {
    expect(failure).toBeInstanceOf(MeetingTextStatusError);
    return (failure as MeetingTextStatusError).code;
  }
}

/** "accepted", or the code the frame check throws, with the binding knowing `responseId`. */
function frameOutcome(frame: unknown, previous?: TurnStatus, responseId?: string): string {
  const known = responseId === undefined ? binding() : binding({ responseId });
  try {
    checkFrame(frame, known, NOW, previous);
    return "accepted";
  } catch (failure) {
    expect(failure).toBeInstanceOf(MeetingTextStreamError);
    return (failure as MeetingTextStreamError).code;
  }
}

const INVALID = "meeting_text_status_invalid";
const CONFLICT = "meeting_text_status_revision_conflict";
const TRANSITION = "meeting_text_status_transition_invalid";

describe("the turn status", () => {
  // Each row: a state, and the response id and reason of one allowed combination.
  const allowed: ReadonlyArray<readonly [State, string | null, string | null]> = [
    ["accepted", null, null],
    ["generating", RESPONSE_ID, null],
    ["cancel_requested", null, null],
    ["cancel_requested", RESPONSE_ID, null],
    ["completed", RESPONSE_ID, "provider_completed"],
    ["cancelled", null, "cancelled_before_response"],
    ["cancelled", RESPONSE_ID, "provider_cancelled"],
    ["failed", RESPONSE_ID, "provider_failed"],
    ["failed", RESPONSE_ID, "provider_incomplete"],
    ["outcome_unknown", null, "execution_interrupted"],
    ["outcome_unknown", RESPONSE_ID, "execution_interrupted"],
  ];

  it.each(allowed)("accepts %s with response %s and reason %s", (state, responseId, reason) => {
    expect(statusOutcome(status(state, { responseId, reason }))).toBe("accepted");
  });

  // Each row: one violation of a combination, or of a field rule.
  const refused: ReadonlyArray<readonly [string, Record<string, unknown>]> = [
    ["accepted with a response", status("accepted", { responseId: RESPONSE_ID })],
    ["generating without a response", status("generating", { responseId: null })],
    ["cancel_requested with a reason", status("cancel_requested", { reason: "provider_cancelled" })],
    ["completed without a response", status("completed", { responseId: null })],
    ["completed with another reason", status("completed", { reason: "provider_failed" })],
    ["cancelled before a response, with one", status("cancelled", { reason: "cancelled_before_response" })],
    ["cancelled by the provider, without a response", status("cancelled", { responseId: null })],
    ["failed with the completed reason", status("failed", { reason: "provider_completed" })],
    ["outcome_unknown without a reason", status("outcome_unknown", { reason: null })],
    ["an unknown state", status("generating", { state: "paused" })],
    ["updatedAt below createdAt", status("generating", { updatedAt: NOW - 10_001 })],
    ["revision 0", status("generating", { revision: 0 })],
    ["schemaVersion 2", status("generating", { schemaVersion: 2 })],
    ["an upper-case response id", status("generating", { responseId: RESPONSE_ID.toUpperCase() })],
    ["a malformed speaker", status("generating", { speakerUserId: "usr_1" })],
    ["16 keys", { ...status("generating"), note: "x" }],
  ];

  it.each(refused)("refuses %s", (_name, value) => {
    expect(statusOutcome(value)).toBe(INVALID);
  });

  it("refuses 14 keys, and a status of another turn or against a malformed binding", () => {
    const { reason: _reason, ...fourteen } = status("generating");
    expect(statusOutcome(fourteen)).toBe(INVALID);
    const foreignTurn = status("generating", { turnId: "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a" });
    expect(statusOutcome(foreignTurn)).toBe("meeting_text_status_identity_mismatch");
    expect(statusOutcome(status("generating"), undefined, binding({ meetingNumber: "1" }))).toBe(
      "meeting_text_status_identity_mismatch",
    );
  });

  it("compares the speaker fields only where the binding has them", () => {
    const { speakerUserId: _u, speakerJoinedAt: _j, floorRevision: _f, ...turnOnly } = binding();
    expect(statusOutcome(status("generating", { speakerJoinedAt: 5 }), undefined, turnOnly)).toBe("accepted");
    expect(statusOutcome(status("generating", { speakerJoinedAt: 5 }))).toBe("meeting_text_status_identity_mismatch");
  });

  // Each row: the status before, the status after, and the outcome.
  const successions: ReadonlyArray<readonly [string, Record<string, unknown>, Record<string, unknown>, string]> = [
    ["accepted, then generating", status("accepted"), status("generating"), "accepted"],
    ["the same record again", status("generating"), status("generating"), "accepted"],
    ["createdAt changed", status("accepted"), status("generating", { createdAt: NOW - 9000 }), CONFLICT],
    ["a lower revision", status("generating"), status("generating", { revision: 1 }), CONFLICT],
    ["an earlier updatedAt", status("generating"), status("generating", { revision: 3, updatedAt: NOW - 9000 }), CONFLICT],
    ["a response id changed", status("generating"), status("completed", { responseId: OTHER_RESPONSE_ID }), CONFLICT],
    ["the same revision with another updatedAt", status("generating"), status("generating", { updatedAt: NOW - 7000 }), CONFLICT],
    ["generating back to accepted", status("generating"), status("accepted", { revision: 3 }), TRANSITION],
    ["cancel_requested back to generating", status("cancel_requested"), status("generating", { revision: 4 }), TRANSITION],
    ["cancel_requested back to accepted", status("cancel_requested", { responseId: null }), status("accepted", { revision: 4 }), TRANSITION],
    ["failed, then failed with another reason", status("failed"), status("failed", { revision: 5, reason: "provider_incomplete" }), TRANSITION],
    ["failed, then completed", status("failed"), status("completed", { revision: 5 }), TRANSITION],
    [
      "cancelled without a response, then with one",
      status("cancelled", { responseId: null, reason: "cancelled_before_response" }),
      status("cancelled", { revision: 5 }),
      TRANSITION,
    ],
    ["completed, then completed again", status("completed"), status("completed", { revision: 5, updatedAt: NOW }), "accepted"],
    ["outcome_unknown without a response, then with one", status("outcome_unknown"), status("outcome_unknown", { revision: 5, responseId: RESPONSE_ID }), "accepted"],
    ["a previous status of another turn", status("accepted", { turnId: "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a" }), status("generating"), "meeting_text_status_identity_mismatch"],
  ];

  it.each(successions)("%s", (_name, before, after, outcome) => {
    expect(statusOutcome(after, before)).toBe(outcome);
  });

  it("answers a frozen copy", () => {
    const checked = checkTurnStatus(status("generating"), binding());
    expect(checked).toEqual(status("generating"));
    expect(Object.isFrozen(checked)).toBe(true);
  });
});

describe("bindings and cursors", () => {
  it("take the eight fields with an optional known response, and a cursor that starts fresh only from 0", () => {
    expect(validateBinding(binding())).toEqual(binding());
    expect(validateBinding(binding({ responseId: null }))).toEqual(binding({ responseId: null }));
    expect(validateBinding(binding({ floorRevision: 0 }))).toBeUndefined();
    expect(validateBinding(binding({ speakerUserId: undefined }))).toBeUndefined();
    expect(validateCursor({ streamId: null, afterSequence: 0 })).toEqual({ streamId: null, afterSequence: 0 });
    expect(validateCursor({ streamId: null, afterSequence: 3 })).toBeUndefined();
    expect(validateCursor({ streamId: RESPONSE_ID, afterSequence: 3 })).toEqual({ streamId: RESPONSE_ID, afterSequence: 3 });
    expect(validateCursor({ streamId: RESPONSE_ID, afterSequence: -1 })).toBeUndefined();
  });
});

describe("stream frames", () => {
  const cursor = (last: number, first: number, resume: number) =>
    readyFrame({
      lastSequence: last,
      firstSequence: first,
      resumeAfterSequence: resume,
    });
  // Each row: a frame, and the outcome of its check with no previous status.
  const frames: ReadonlyArray<readonly [string, Record<string, unknown>, string]> = [
    ["a ready cursor 5/3/1", cursor(5, 3, 1), "meeting_text_stream_invalid"],
    ["a ready cursor 5/3/2", cursor(5, 3, 2), "accepted"],
    ["a ready cursor 0/0/0", cursor(0, 0, 0), "accepted"],
    ["a ready cursor 0/1/0", cursor(0, 1, 0), "meeting_text_stream_invalid"],
    ["a ready cursor 4/0/4", cursor(4, 0, 4), "accepted"],
    ["a ready cursor 4/0/3", cursor(4, 0, 3), "meeting_text_stream_invalid"],
    ["a ready cursor 4/5/4", cursor(4, 5, 4), "meeting_text_stream_invalid"],
    ["an expiry 61 s ahead", readyFrame({ expiresAt: NOW + 61_000 }), "meeting_text_stream_invalid"],
    ["an expiry now", readyFrame({ expiresAt: NOW }), "meeting_text_stream_invalid"],
    ["an expiry past", readyFrame({ expiresAt: NOW - 1 }), "meeting_text_stream_invalid"],
    ["an expiry 60 s ahead", readyFrame({ expiresAt: NOW + 60_000 }), "accepted"],
    ["a ready status of another turn", readyFrame({ status: status("generating", { turnId: "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a" }) }), "meeting_text_stream_identity_mismatch"],
    ["a malformed ready status", readyFrame({ status: status("generating", { responseId: null }) }), "meeting_text_stream_invalid"],
    ["a gap for stream_unavailable", gapFrame({ reason: "stream_unavailable" }), "accepted"],
    ["a gap for cursor_evicted", gapFrame({ reason: "cursor_evicted" }), "accepted"],
    ["a gap for cursor_invalid", gapFrame({ reason: "cursor_invalid" }), "accepted"],
    ["a gap for reader_backpressure", gapFrame({ reason: "reader_backpressure" }), "accepted"],
    ["a gap for another reason", gapFrame({ reason: "other" }), "meeting_text_stream_invalid"],
    ["an ended completed turn", endedFrame(), "accepted"],
    ["an ended turn still generating", endedFrame({ status: status("generating") }), "meeting_text_stream_invalid"],
    ["a delta", deltaFrame(1), "accepted"],
    ["a delta with a surrogate pair", deltaFrame(1, "\uD83D\uDE00"), "accepted"],
    ["a delta with a lone surrogate", deltaFrame(1, "a\uD83D"), "meeting_text_stream_invalid"],
    ["a delta with a NUL", deltaFrame(1, "a\u0000"), "meeting_text_stream_invalid"],
    ["an empty delta", deltaFrame(1, ""), "meeting_text_stream_invalid"],
    ["a delta of 4097 units", deltaFrame(1, "a".repeat(4097)), "meeting_text_stream_invalid"],
    ["a delta of another kind", deltaFrame(1, "a", { kind: "image" }), "meeting_text_stream_invalid"],
    ["a delta of sequence 0", { ...deltaFrame(1), sequence: 0 }, "meeting_text_stream_invalid"],
    ["a delta whose inner meeting number differs", deltaFrame(1, "a", { meetingNumber: "123456789013" }), "meeting_text_stream_identity_mismatch"],
    ["a delta without its response id", deltaFrame(1, "a", { responseId: null }), "meeting_text_stream_invalid"],
    ["an unknown type", { ...gapFrame(), type: "meeting_text_stream_ack" }, "meeting_text_stream_invalid"],
    ["a frame with an extra key", { ...gapFrame(), extra: 1 }, "meeting_text_stream_invalid"],
    ["a stream id in upper case", gapFrame({ streamId: "3C4D5E6F-7A8B-4C9D-8E0F-1A2B3C4D5E6F" }), "meeting_text_stream_invalid"],
    ["schemaVersion 2", gapFrame({ schemaVersion: 2 }), "meeting_text_stream_invalid"],
    // Only escaping makes the size bind: U+0001 is written as six bytes.
    ["a delta of 4096 U+0001", deltaFrame(1, "\u0001".repeat(4096)), "meeting_text_stream_invalid"],
    ["a delta of 3000 U+0001", deltaFrame(1, "\u0001".repeat(3000)), "accepted"],
  ];

  it.each(frames)("%s", (_name, frame, outcome) => {
    expect(frameOutcome(frame)).toBe(outcome);
  });

  it("checks a delta against the known response and the previous status", () => {
    const generating = checkTurnStatus(status("generating"), binding());
    const other = checkTurnStatus(status("generating", { responseId: OTHER_RESPONSE_ID }), binding());
    expect(frameOutcome(deltaFrame(2), generating, RESPONSE_ID)).toBe("accepted");
    expect(frameOutcome(deltaFrame(2), undefined, OTHER_RESPONSE_ID)).toBe("meeting_text_stream_identity_mismatch");
    expect(frameOutcome(deltaFrame(2), other)).toBe("meeting_text_stream_identity_mismatch");
    // An ended status naming another response than the known one.
    expect(frameOutcome(endedFrame(), generating, OTHER_RESPONSE_ID)).toBe("meeting_text_stream_identity_mismatch");
  });

  it("checks a ready frame's status against the previous one", () => {
    const generating = checkTurnStatus(status("generating"), binding());
    expect(frameOutcome(readyFrame({ status: status("accepted", { revision: 3 }) }), generating)).toBe(
      "meeting_text_stream_invalid",
    );
    expect(frameOutcome(readyFrame({ status: status("cancel_requested") }), generating)).toBe("accepted");
  });

  it("refuses a time that is no positive count and a malformed binding, and answers frozen copies", () => {
    expect(() => checkFrame(gapFrame(), binding(), 0)).toThrow("meeting_text_stream_invalid");
    expect(() => checkFrame(gapFrame(), binding({ turnId: "x" }), NOW)).toThrow("meeting_text_stream_identity_mismatch");
    const delta = checkFrame(deltaFrame(1), binding(), NOW);
    expect(delta).toEqual(deltaFrame(1));
    expect(Object.isFrozen(delta) && delta.type === "meeting_text_stream_delta" && Object.isFrozen(delta.delta)).toBe(true);
  });
});
