// The text stream's codes as the page knows them: the subscription's own family, and the two
// families of the turn status and frame checks, which only the validators throw.
import { FamilyError, MessageFamilyError, errorFamily, toFamilyError } from "../errors";

export const TEXT_EVENTS_CODES = [
  "text_events_rejected",
  "text_events_not_authenticated",
  "text_events_stale",
  "text_events_cancelled",
  "text_events_timeout",
  "text_events_unavailable",
  "text_events_invalid_frame",
  "text_events_backpressure",
  "text_events_closed",
  "text_events_permission_denied",
  "text_events_request_failed",
] as const;
export type TextEventsCode = (typeof TEXT_EVENTS_CODES)[number];

export const TEXT_EVENTS_FAMILY = errorFamily(TEXT_EVENTS_CODES, "text_events_unavailable");

/** A failure of a text subscription. Its message is the code; it carries no `code` field. */
export class TextEventsError extends MessageFamilyError<TextEventsCode> {
  override readonly name = "TextEventsError";
}

/** Any failure as a TextEventsError (the family's normalisation). */
export function toTextEventsError(failure: unknown): TextEventsError {
  return toFamilyError(failure, TEXT_EVENTS_FAMILY, TextEventsError);
}

export type MeetingTextStatusCode =
  | "meeting_text_status_invalid"
  | "meeting_text_status_identity_mismatch"
  | "meeting_text_status_revision_conflict"
  | "meeting_text_status_transition_invalid";

/** A turn status that fails its check. */
export class MeetingTextStatusError extends FamilyError<MeetingTextStatusCode> {
  override readonly name = "MeetingTextStatusError";
}

export type MeetingTextStreamCode =
  | "meeting_text_stream_invalid"
  | "meeting_text_stream_identity_mismatch";

/** A stream frame that fails its check. */
export class MeetingTextStreamError extends FamilyError<MeetingTextStreamCode> {
  override readonly name = "MeetingTextStreamError";
}
