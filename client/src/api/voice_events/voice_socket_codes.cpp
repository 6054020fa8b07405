// The two tables from a voice socket's failures to the voice family's codes.
#include "api/voice_events/voice_socket_codes.h"

#include "api/voice_events/voice_events_codes.h"

namespace client::voice_events {

common::Code voice_socket_error_code(const network::WebSocketError& error) {
  using Kind = network::WebSocketError::Kind;
  // Each listed kind returns from its own case; io breaks out and so reaches the shared
  // transport-failure return below, as does any kind value the switch does not name.
  switch (error.kind) {
    case Kind::closed:
    case Kind::already_closed:
      return kVoiceEventsClosed;
    case Kind::tls:
      return kVoiceEventsTlsFailed;
    case Kind::capacity:
    case Kind::protocol:
    case Kind::utf8:
      return kVoiceEventsInvalidFrame;
    case Kind::write_buffer_full:
      return kVoiceEventsBackpressure;
    case Kind::url:
    case Kind::http_format:
      return kVoiceEventsRequestFailed;
    case Kind::http_response: {
      // A response-kind error that carries no response is read as status 0, which matches neither
      // 401 nor 403 and so ends as "voice_events_request_failed".
      const std::uint16_t status = error.response ? error.response->status : 0;
      if (status == 401) {
        return kVoiceEventsNotAuthenticated;
      }
      if (status == 403) {
        return kVoiceEventsPermissionDenied;
      }
      return kVoiceEventsRequestFailed;
    }
    case Kind::io:
      break;
  }
  return kVoiceEventsSocketFailed;
}

common::Code voice_close_code(std::optional<std::uint16_t> status) {
  if (!status) {
    return kVoiceEventsClosed;
  }
  // 1000 (normal) and 1001 (going away) are ordinary ends; 1002, 1003, 1007 and 1009 are
  // frame-level refusals; 1008 is a policy refusal; every other non-reserved status, such as 1011
  // or an application status of 4000, counts as the transport failing.
  switch (*status) {
    case 1000:
    case 1001:
      return kVoiceEventsClosed;
    case 1002:
    case 1003:
    case 1007:
    case 1009:
      return kVoiceEventsInvalidFrame;
    case 1008:
      return kVoiceEventsRequestFailed;
    default:
      return kVoiceEventsSocketFailed;
  }
}

std::optional<common::Code> voice_socket_event_code(const network::WebSocketEvent& event) {
  using Kind = network::WebSocketEvent::Kind;
  switch (event.kind) {
    case Kind::text:
    case Kind::ping:
    case Kind::pong:
      return std::nullopt;
    case Kind::binary:
      return kVoiceEventsInvalidFrame;
    case Kind::close:
      return voice_close_code(event.close_code);
    case Kind::end:
      return kVoiceEventsSocketFailed;
    case Kind::error:
      break;
  }
  // An error event with no error attached still ends the session as a transport failure rather
  // than passing for success.
  return event.error ? voice_socket_error_code(*event.error) : kVoiceEventsSocketFailed;
}

}  // namespace client::voice_events
