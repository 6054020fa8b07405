// The dispatch of what arrives on a voice session's sockets: what ends the session, what settles
// a waiting interrupt or end of turn, what is consumed, and what is queued for the page.
//
// Both handlers run inside the session task, one message at a time, and touch the task's own
// state without a lock; of the session they take the delivery gate, the answer-audio lock and the
// state lock, never two at once except the gate with the answer-audio lock, and never one across
// a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api/voice_events/mic_uplink.h"
#include "api/voice_events/speech_turn_state.h"
#include "api/voice_events/voice_events_client.h"
#include "api/voice_events/voice_session_commands.h"
#include "common/clock.h"
#include "common/error.h"
#include "kit/asio.h"
#include "network/websocket/websocket.h"

namespace client::voice_events {

// The session's event queue holds at most this many records and bytes of frame text. A frame that
// does not fit waits in the task (VoiceTaskState::held_event) instead, and the main socket is not
// read until it has been queued: what the service sends beyond it waits in the connection, whose
// flow control slows the service down, so memory stays bounded and nothing is lost.
inline constexpr std::size_t kMaxQueuedVoiceEvents = 32;
inline constexpr std::uint64_t kMaxQueuedVoiceBytes = 262144;

// An interrupt whose "response.cancel" went out and waits for the end of that response.
struct ActiveCancel {
  std::string response_id;  // the response it cancels
  std::string event_id;     // of the "response.cancel" written
  CommandReply reply;
};

// What the session task keeps between messages that the dispatch reads and changes.
struct VoiceTaskState {
  MicUplink uplink;  // receipt_stream_present: the session has a receipts socket
  SpeechTurnState speech;
  // "response"."id" of the last "response.created", until its "response.done".
  std::optional<std::string> active_response_id;
  std::optional<ActiveCancel> active_cancel;
  // The last cancel that a "response.done" answered: the service's late "response_not_active"
  // error for it is swallowed once.
  std::optional<std::string> answered_cancel_event_id;
  // A microphone end whose commit went out and waits for the commit the service's answer causes.
  std::optional<CommandReply> parked_mic_end_reply;
  // A frame of the main socket that passed every step but found the event queue full: the next
  // to be queued, once the page's pulls have made room. The main socket is not read while it
  // waits, so the order of frames is kept.
  std::optional<QueuedVoiceEvent> held_event;
};

// What the dispatch works with besides the task's state. The session's open request gives its
// kind (direct with a session id, else a meeting), its session id and its epoch.
struct VoiceDispatchContext {
  VoiceEventsClient& client;
  VoiceSession& session;
  // The session task's lane for a commit that a server frame causes, marked for the uplink, with
  // its bound (3 s, raced with the sign-in and the session's close): the same pair the
  // microphone pump writes through.
  const MicFrameWrite& lane_write;
  const MicWriteBound& lane_bound;
  // Gives each queued record its arrival time.
  common::MonotonicClock& clock;
};

// One message of the main socket; nothing while the session goes on, else its terminal code.
// A text runs the frame pipeline: read as the page's JSON.parse reads it (within the reader's
// 128 levels of nesting), checked, then, in this order, the late error of an answered cancel
// swallowed, the response lifecycle (settling an interrupt in flight), the speech step (whose
// commit is written through the lane, then answers a parked microphone end), a receipt applied
// (a direct session without a receipts socket), the audio chunk's session checked, the frame
// applied to the answer-audio state (direct sessions), and the frame queued, or, when the queue
// has no room for it, left in task.held_event (the session goes on). A ping needs nothing: the
// socket has written its pong already. Never called while a frame is held.
kit::Task<std::optional<common::Code>> handle_main_socket_event(VoiceTaskState& task,
                                                                const VoiceDispatchContext& context,
                                                                network::WebSocketEvent event);

// Queues task.held_event if the queue has room for it now, and clears it; while there is still no
// room it stays held. A code ends the session: the sign-in changed or the session was closed
// ("voice_events_stale", "voice_events_cancelled"), or the state lock is broken
// ("voice_events_unavailable"); the held frame is then dropped with the session.
std::optional<common::Code> queue_held_event(VoiceTaskState& task,
                                             const VoiceDispatchContext& context);

// One message of the receipts socket; nothing while the session goes on, else its terminal code.
// A text of at most 4096 bytes is a receipt for the uplink (none is expected in a meeting
// session); nothing from this socket is queued.
std::optional<common::Code> handle_receipts_socket_event(VoiceTaskState& task,
                                                         const VoiceSession& session,
                                                         network::WebSocketEvent event);

}  // namespace client::voice_events
