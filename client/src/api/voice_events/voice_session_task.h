// run_voice_session: the one task behind an open voice session. It connects the session's socket
// (and the microphone receipts socket when the service asks for one), becomes ready, keeps the
// connection alive, carries the commands' microphone frames, ends of turns, interrupts, typed
// turns and delivery acknowledgements to the service, and hands everything the service sends to
// the frame dispatch, until the session ends with its terminal code.
#pragma once

#include <optional>

#include "api/voice_events/voice_events_client.h"
#include "common/error.h"
#include "kit/asio.h"

namespace client::voice_events {

// Runs the session on the calling task's strand, which its sockets' readers and writes share,
// and answers its terminal code (never success; a socket the service closes normally is
// "voice_events_closed"). Every wait looks at its sources in one fixed order: the sign-in change,
// the session's close, the deadline, the stall limit of a held frame, the keepalive, the control
// channel, the typed turns, the delivery acknowledgements, the receipts socket, the main socket,
// and the page's next pull; a write waits on the sign-in change, the close, the write and its
// bound. While a frame waits for room in the full event queue the main socket is not read (the
// service's further frames wait in the connection, in order) and everything else goes on; the
// page taking nothing from the queue for the client's queue_stall_limit then ends the session
// with "voice_events_backpressure". Whatever the code, every reply still held is
// dropped unanswered, and the sockets, the channels' receivers and the watches are released
// before it returns. A failure thrown by the network beneath (or any child of a wait) passes out
// unchanged, for the actor to name by the connection phase.
kit::Task<std::optional<common::Code>> run_voice_session(VoiceSessionTaskInputs inputs);

}  // namespace client::voice_events
