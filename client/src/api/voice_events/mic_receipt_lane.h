// run_mic_receipt_lane: one write of a voice session task, during which the microphone receipts
// keep being read, so that a slow write never leaves receipts piling up unanswered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/voice_events/mic_uplink.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "network/websocket/websocket.h"

namespace client::voice_events {

// The longest receipt text read; a longer one ends the session.
inline constexpr std::size_t kMaxReceiptBytes = 4096;

// One message the lane writes: a text message, or a Ping with an empty payload.
struct LaneMessage {
  static LaneMessage text_message(std::string text) { return LaneMessage{std::move(text), false}; }
  static LaneMessage empty_ping() { return LaneMessage{{}, true}; }

  std::string text;
  bool ping = false;
};

// One event of the receipts socket: nothing while the session goes on, or the code that ends it.
// A text of at most 4096 bytes that parses is held in `early` when it is the receipt of the frame
// being written (frame_sequence) while nothing is in flight, and paired by apply_mic_receipt
// otherwise; a longer text or one that is no JSON is "voice_events_invalid_frame"; every other
// kind is voice_socket_event_code's.
std::optional<common::Code> take_receipt_event(network::WebSocketEvent event, MicUplink& uplink,
                                               const std::string& session_id,
                                               std::optional<std::uint64_t> frame_sequence,
                                               std::optional<common::JsonValue>& early);

// Writes one message, then flushes its socket; meanwhile takes every event of the receipts socket
// (when there is one and no early receipt is held yet), always looking at the write first, so
// that a write that has completed ends the lane before another receipt is read.
//
// A write marked for the uplink goes on the receipts socket when there is one and the service
// accepted the uplink; every other write goes on the main socket. Events are taken from the
// socket's own queue, never by a read of the lane's own.
//
// Receipts-socket events: a parsed text is held as the early receipt when it is the receipt of
// the frame being written (frame_sequence) while nothing is in flight (one at most), else paired
// by apply_mic_receipt; pings and pongs are passed over (the socket has answered the ping). Each
// of these ends the lane with a code: a text over 4096 bytes or that is no JSON, a binary
// message ("voice_events_invalid_frame"), a close (voice_close_code), the end
// ("voice_events_socket_failed"), an error (voice_socket_error_code).
//
// The result is the early receipt, if one was held, or the code that ends the session; a failed
// send or flush is voice_socket_error_code's.
kit::Task<MicLaneResult> run_mic_receipt_lane(LaneMessage message, bool marked,
                                              network::WebSocket& main,
                                              network::WebSocket* receipts, MicUplink& uplink,
                                              const std::string& session_id,
                                              std::optional<std::uint64_t> frame_sequence);

}  // namespace client::voice_events
