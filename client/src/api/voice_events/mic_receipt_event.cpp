// The receipts socket's events, one at a time: apart from the lane, which writes on the sockets,
// so that what reads the service's receipts builds without a websocket (its fuzz target).
#include "api/voice_events/mic_receipt_lane.h"

#include <utility>

#include "api/voice_events/server_frames.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_socket_codes.h"

namespace client::voice_events {

using network::WebSocketEvent;

std::optional<common::Code> take_receipt_event(WebSocketEvent event, MicUplink& uplink,
                                               const std::string& session_id,
                                               std::optional<std::uint64_t> frame_sequence,
                                               std::optional<common::JsonValue>& early) {
  if (event.kind != WebSocketEvent::Kind::text) {
    return voice_socket_event_code(event);
  }
  if (event.data.size() > kMaxReceiptBytes) {
    return kVoiceEventsInvalidFrame;
  }
  auto receipt = common::parse_json(event.data, common::JsonMode::service_answer);
  if (!receipt) {
    return kVoiceEventsInvalidFrame;
  }
  // The service may answer a frame before its write has been seen to complete.
  if (frame_sequence && uplink.in_flight.empty() &&
      is_mic_receipt_for(*receipt, session_id, *frame_sequence)) {
    early = std::move(*receipt);
    return std::nullopt;
  }
  auto applied = apply_mic_receipt(uplink, *receipt, session_id);
  return applied ? std::nullopt : std::optional<common::Code>(applied.error());
}

}  // namespace client::voice_events
