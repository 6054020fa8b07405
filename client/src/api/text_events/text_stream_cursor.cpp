// Following one connection of a text turn stream frame by frame.
#include "api/text_events/text_stream_cursor.h"

#include "api/text_events/text_events_codes.h"
#include "api/text_events/text_status.h"

namespace client::text_events {

namespace {

// A status change (ready and ended frames): it must be a permitted successor of the stored one,
// and it binds the response or must name the bound one.
common::Expected<void> take_status(TextStreamCursor& cursor, const TextStreamFrame& frame) {
  const auto refuse = common::fail(kTextEventsInvalidFrame);
  const common::JsonValue* status = frame.value.find("status");
  if (status == nullptr) {
    return refuse;
  }
  if (cursor.status && !check_status_transition(*cursor.status, *status)) {
    return refuse;
  }
  const common::JsonValue* response = status->find("responseId");
  if (response == nullptr) {
    return refuse;
  }
  if (const std::string* id = response->as_string()) {
    if (cursor.response_id && *cursor.response_id != *id) {
      return refuse;
    }
    cursor.response_id = *id;
  } else if (cursor.response_id) {
    return refuse;
  }
  cursor.status = *status;
  return {};
}

// Deltas flow only while the turn is still producing text, or has produced it.
bool status_admits_deltas(const std::optional<common::JsonValue>& status) {
  if (!status) {
    return false;
  }
  const common::JsonValue* state = status->find("state");
  const std::string* text = state == nullptr ? nullptr : state->as_string();
  return text != nullptr && *text != "cancelled" && *text != "outcome_unknown" &&
         *text != "cancel_requested";
}

}  // namespace

common::Expected<void> decode_text_stream_frame(TextStreamCursor& cursor,
                                                const TextStreamFrame& frame,
                                                const WallClock& clock) {
  const auto refuse = common::fail(kTextEventsInvalidFrame);
  if (cursor.ended) {
    return refuse;
  }
  if (frame.type == TextFrameType::ready) {
    if (cursor.stream_id) {
      return refuse;
    }
    cursor.stream_id = frame.stream_id;
    cursor.sequence = frame.sequence;
    cursor.expires_at = frame.expires_at;
    return take_status(cursor, frame);
  }
  if (!cursor.stream_id || *cursor.stream_id != frame.stream_id) {
    return refuse;
  }
  const auto now_ms = now_unix_ms(clock);
  if (!now_ms || *now_ms >= cursor.expires_at) {
    return refuse;
  }
  switch (frame.type) {
    case TextFrameType::gap:
      if (frame.sequence < cursor.sequence) {
        return refuse;
      }
      cursor.sequence = frame.sequence;
      return {};
    case TextFrameType::ended:
      if (frame.sequence != cursor.sequence) {
        return refuse;
      }
      cursor.ended = true;
      return take_status(cursor, frame);
    case TextFrameType::delta:
      // Sequences stay at or below 2^53 - 1, so the increment cannot wrap.
      if (!status_admits_deltas(cursor.status) || frame.sequence != cursor.sequence + 1) {
        return refuse;
      }
      if (cursor.response_id && *cursor.response_id != frame.response_id) {
        return refuse;
      }
      cursor.response_id = frame.response_id;
      cursor.sequence += 1;
      return {};
    case TextFrameType::ready:
      break;
  }
  return refuse;
}

}  // namespace client::text_events
