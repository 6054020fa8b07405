// The voice session codes as the page knows them: the native side's own, and those the page raises
// itself (an unconfirmed clean-up, and the native avatar backend's endings). Every failure of the
// voice client is a VoiceEventsError with one of them.
import { MessageFamilyError, errorFamily, toFamilyError } from "../errors";

export const VOICE_EVENTS_NATIVE_CODES = [
  "voice_events_rejected",
  "voice_events_not_authenticated",
  "voice_events_stale",
  "voice_events_cancelled",
  "voice_events_timeout",
  "voice_events_unavailable",
  "voice_events_actor_failed",
  "voice_events_actor_dns_panic",
  "voice_events_actor_socket_panic",
  "voice_events_actor_handshake_panic",
  "voice_events_actor_stream_panic",
  "voice_events_dns_failed",
  "voice_events_dns_timeout",
  "voice_events_socket_failed",
  "voice_events_socket_timeout",
  "voice_events_tls_failed",
  "voice_events_handshake_timeout",
  "voice_events_invalid_frame",
  "voice_events_backpressure",
  "voice_events_closed",
  "voice_events_permission_denied",
  "voice_events_request_failed",
] as const;

export const VOICE_EVENTS_PAGE_CODES = [
  "voice_events_cleanup_unconfirmed",
  "voice_events_native_failed",
  "voice_events_native_render_failed",
  "voice_events_native_inference_failed",
  "voice_events_native_audio_failed",
  "voice_events_native_provider_failed",
  "voice_events_native_heartbeat_failed",
  "voice_events_native_connection_failed",
  "voice_events_native_permission_denied",
] as const;

export const VOICE_EVENTS_CODES = [...VOICE_EVENTS_NATIVE_CODES, ...VOICE_EVENTS_PAGE_CODES] as const;

/** What any failure that is not one of the listed codes becomes. */
export const VOICE_EVENTS_FALLBACK = "voice_events_ipc_unavailable";

export type VoiceEventsCode = (typeof VOICE_EVENTS_CODES)[number] | typeof VOICE_EVENTS_FALLBACK;

// The fallback sits in the list only so that the family's type names it; a failure whose text is
// the fallback becomes the fallback either way.
export const VOICE_EVENTS_FAMILY = errorFamily(
  [...VOICE_EVENTS_CODES, VOICE_EVENTS_FALLBACK] as const,
  VOICE_EVENTS_FALLBACK,
);

/** A failure of the voice family. Its message is the code; it carries no `code` field. */
export class VoiceEventsError extends MessageFamilyError<VoiceEventsCode> {
  override readonly name = "VoiceEventsError";
}

/** Any failure as a VoiceEventsError (the family's normalisation). */
export function toVoiceEventsError(failure: unknown): VoiceEventsError {
  return toFamilyError(failure, VOICE_EVENTS_FAMILY, VoiceEventsError);
}

export function isVoiceEventsCode(text: unknown): text is VoiceEventsCode {
  return (VOICE_EVENTS_FAMILY.codes as readonly unknown[]).includes(text);
}
