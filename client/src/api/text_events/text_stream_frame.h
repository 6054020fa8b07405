// The frames of a text turn stream checked one by one: their shapes against the stream's binding
// and the wall clock, the wall clock itself, and the acknowledgement frame the client sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "api/text_events/text_records.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace client::text_events {

// The wall clock the stream's frames are judged by; tests hand in their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The wall clock as whole milliseconds since 1970, rounded down; "text_events_invalid_frame" when
// it reads earlier than 1970.
common::Expected<std::uint64_t> now_unix_ms(const WallClock& clock);

enum class TextFrameType : std::uint8_t { ready, delta, gap, ended };

// A received frame that read_text_stream_frame accepted: the value exactly as parsed (it is
// queued for the page unchanged), with what the stream's cursor and queue need of it.
struct TextStreamFrame {
  TextFrameType type = TextFrameType::ready;
  common::JsonValue value;
  std::string stream_id;
  // Where the frame leaves the connection: a ready frame's `resumeAfterSequence`, a delta's
  // `sequence`, a gap's or an ended frame's `lastSequence`.
  std::uint64_t sequence = 0;
  std::uint64_t expires_at = 0;  // a ready frame's `expiresAt`; 0 for the others
  std::string response_id;       // a delta's `responseId`; empty for the others
};

// True when the value is an object with exactly these keys, in any order.
bool has_exact_keys(const common::JsonValue& value, std::initializer_list<std::string_view> keys);

// A member written as a non-negative integer (no fraction, no exponent) of at most 2^53 - 1;
// empty when absent, of another kind or larger.
std::optional<std::uint64_t> page_unsigned(const common::JsonValue& object, std::string_view key);

// The same, at least 1.
std::optional<std::uint64_t> page_positive(const common::JsonValue& object, std::string_view key);

// The member is the integer 1 as written (1.0 and 1e0 are not).
bool is_schema_version_one(const common::JsonValue& object);

// The object's eight binding keys: the six texts equal the binding's, and `speakerJoinedAt` and
// `floorRevision` are written as integers equal to the binding's (5.0 is not 5). Else
// "text_events_invalid_frame".
common::Expected<void> matches_meeting_binding(const common::JsonValue& object,
                                               const TextEventsBinding& binding);

// Checks one parsed text message by itself, in a fixed order, against the stream's binding and
// the wall clock now_ms (from now_unix_ms). Takes the value over: the accepted frame holds it.
// Every refusal is "text_events_invalid_frame", a binding that fails validate_binding included.
common::Expected<TextStreamFrame> read_text_stream_frame(common::JsonValue value,
                                                         const TextEventsBinding& binding,
                                                         std::uint64_t now_ms);

// The acknowledgement of one delta, as sent on the socket: compact, keys in byte order. Refused
// only by the writer (a stream id that is not UTF-8).
common::Expected<std::string, common::JsonError> text_stream_ack_frame(std::string_view stream_id,
                                                                       std::uint64_t sequence);

}  // namespace client::text_events
