// The text stream's reading of a websocket failure.
#include "api/text_events/text_socket_error_code.h"

#include "api/text_events/text_events_codes.h"

namespace client::text_events {

common::Code text_socket_error_code(network::WebSocketError error) {
  using Kind = network::WebSocketError::Kind;
  // Every kind is listed with no default, so a kind added later is reported by switch warnings
  // instead of quietly taking a branch.
  switch (error.kind) {
    case Kind::capacity:
    case Kind::protocol:
    case Kind::utf8:
      return kTextEventsInvalidFrame;
    case Kind::http_response: {
      // A failed upgrade with no recorded response is given status 0, which falls through to
      // "text_events_request_failed".
      const std::uint16_t status = error.response ? error.response->status : 0;
      if (status == 401) {
        return kTextEventsNotAuthenticated;
      }
      if (status == 403) {
        return kTextEventsPermissionDenied;
      }
      return kTextEventsRequestFailed;
    }
    case Kind::io:
    case Kind::tls:
    case Kind::write_buffer_full:
    case Kind::closed:
    case Kind::already_closed:
    case Kind::url:
    case Kind::http_format:
      // The break leads to the shared return after the switch, which also catches any value
      // outside the listed kinds.
      break;
  }
  return kTextEventsUnavailable;
}

}  // namespace client::text_events
