// Where one connection of a text turn stream stands: what it has delivered, and whether the next
// frame may follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/text_events/text_stream_frame.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace client::text_events {

// One per connection, empty when the socket opens.
struct TextStreamCursor {
  std::optional<std::string> stream_id;     // the ready frame's streamId
  std::optional<std::string> response_id;   // the response the stream is bound to, once known
  std::optional<common::JsonValue> status;  // a copy of the last accepted status
  std::uint64_t sequence = 0;               // the last sequence delivered, or skipped by a gap
  std::uint64_t expires_at = 0;             // the ready frame's expiresAt
  bool ended = false;                       // an ended frame was accepted
};

// Checks a frame that read_text_stream_frame accepted against what the connection delivered
// before it, and advances the cursor. `clock` judges the ready frame's expiry. The cursor moves
// step by step, so after a refusal ("text_events_invalid_frame") it may be half advanced: a
// refusal ends the stream, and the cursor goes with it.
common::Expected<void> decode_text_stream_frame(TextStreamCursor& cursor,
                                                const TextStreamFrame& frame,
                                                const WallClock& clock);

}  // namespace client::text_events
