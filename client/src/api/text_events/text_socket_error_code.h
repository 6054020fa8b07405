// text_socket_error_code: the code that ends a text stream whose socket failed.
#pragma once

#include "common/error.h"
#include "network/websocket/websocket_error.h"

namespace client::text_events {

// A message or frame over the limits, a protocol violation or text that is not UTF-8:
// "text_events_invalid_frame"; an upgrade refused with 401 "text_events_not_authenticated", with
// 403 "text_events_permission_denied", with any other status "text_events_request_failed";
// everything else (closed, already closed, I/O, TLS, URL, HTTP format, a full write buffer):
// "text_events_unavailable".
common::Code text_socket_error_code(network::WebSocketError error);

}  // namespace client::text_events
