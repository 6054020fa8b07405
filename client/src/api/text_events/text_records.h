// The request records of the text commands (the open with its binding, the acknowledgement),
// their readers and their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_reader.h"

namespace client::text_events {

// The meeting text turn that a stream follows.
struct TextEventsBinding {
  std::string meeting_id;
  std::string meeting_number;
  std::string agent_user_id;
  std::string agent_runtime_id;
  std::string turn_id;
  std::string speaker_user_id;
  std::uint64_t speaker_joined_at = 0;
  std::uint64_t floor_revision = 0;
};

// The request of text_events_open. streamId must be present, null for a fresh stream.
struct TextEventsOpenRequest {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::uint64_t joined_at = 0;
  TextEventsBinding binding;
  std::optional<std::string> stream_id;
  std::uint64_t after_sequence = 0;
};

// Exactly the declared keys at both levels (or arrays of the values in their order).
common::Expected<TextEventsOpenRequest, common::JsonError> read_text_events_open(
    const common::JsonValue& v);

// Nothing when valid, else "text_events_rejected".
common::Expected<void> validate_binding(const TextEventsBinding& binding);
common::Expected<void> validate_text_open(const TextEventsOpenRequest& request);

// The request of text_events_ack: the page has taken frame `sequence` of stream streamId. It has
// no schemaVersion.
struct Ack {
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::string stream_id;
  std::uint64_t sequence = 0;
};

// Exactly the four keys, every one required (or an array of the values in their order).
common::Expected<Ack, common::JsonError> read_ack(const common::JsonValue& v);

// Nothing when valid, else "text_events_rejected": a non-zero epoch, a canonical request id, a
// canonical streamId and a sequence of at most 2^53 - 1.
common::Expected<void> validate_ack(const Ack& ack);

}  // namespace client::text_events
