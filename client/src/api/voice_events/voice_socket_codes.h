// The voice family's codes for a voice socket's failures: every websocket error, and every close
// status the service sends.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "network/websocket/websocket.h"
#include "network/websocket/websocket_error.h"

namespace client::voice_events {

// The code of a websocket error, whether opening, sending or receiving. Total: a kind that no row
// names counts as the transport failing ("voice_events_socket_failed"), so that no failure can
// pass for success.
common::Code voice_socket_error_code(const network::WebSocketError& error);

// The code that a close message from the service ends the session with, by its status (absent:
// the close carried none). The websocket client refuses the reserved statuses (1004 to 1006,
// 1014 to 2999) as a protocol violation before a close event is made, so those reach the
// session as "voice_events_invalid_frame" through voice_socket_error_code.
common::Code voice_close_code(std::optional<std::uint16_t> status);

// What a message other than text means on a voice socket: nothing for a ping or a pong (the socket
// answered the ping itself), else the code that ends the session: "voice_events_invalid_frame"
// for a binary message, voice_close_code for a close, "voice_events_socket_failed" for the end of
// the stream, voice_socket_error_code for an error. A text message is its reader's to judge:
// nothing here.
std::optional<common::Code> voice_socket_event_code(const network::WebSocketEvent& event);

}  // namespace client::voice_events
