// Checking the received frames of a text turn stream one by one.
#include "api/text_events/text_stream_frame.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/text_events/text_events_codes.h"
#include "api/text_events/text_status.h"
#include "api/voice_events/realtime_ids.h"
#include "common/json_writer.h"
#include "common/text_units.h"

namespace client::text_events {

namespace {

// The largest frame, measured as its compact rewrite with sorted keys.
constexpr std::size_t kMaxFrameBytes = 20000;
// How far ahead of the client's clock a ready frame may let the stream run.
constexpr std::uint64_t kMaxExpiryAheadMs = 60000;
// Limits on one delta's text: its length in UTF-8 bytes, and its length in UTF-16 code units.
constexpr std::size_t kMaxDeltaBytes = 16384;
constexpr std::size_t kMaxDeltaUtf16Units = 4096;

// The only gap reasons read_gap accepts; any other text refuses the frame.
constexpr std::array<std::string_view, 4> kGapReasons{"stream_unavailable", "cursor_evicted",
                                                      "cursor_invalid", "reader_backpressure"};

// A member that is missing or not a text counts as not canonical.
bool is_canonical_member(const common::JsonValue& object, std::string_view key) {
  const std::string* s = object.find_string(key);
  return s != nullptr && realtime::is_canonical_uuid_text(*s);
}

// The size is judged on the sorted compact rewrite, not on the bytes received, so whitespace in
// the original does not count; a failed rewrite refuses the frame.
bool within_frame_size(const common::JsonValue& value) {
  // The rewrite lives only inside this call.
  auto text = common::write_json(common::to_sorted_json(value));
  return text && text->size() <= kMaxFrameBytes;
}

// last 0: nothing yet, both others 0. first 0: the stream's start was dropped, so the connection
// resumes at its end. Otherwise it resumes anywhere from just before first up to last.
bool sequences_agree(std::uint64_t last, std::uint64_t first, std::uint64_t resume) {
  // Example with last 10 and first 4: resume may be 3 through 10, so 2 or 11 is refused. With last
  // 10 and first 0, only resume 10 passes.
  if (last == 0) {
    return first == 0 && resume == 0;
  }
  if (first == 0) {
    return resume == last;
  }
  // first is at least 1 on this branch, so first - 1 cannot wrap.
  return first <= last && first - 1 <= resume && resume <= last;
}

bool is_delta_text(const common::JsonValue& object) {
  // The delta must be non-empty, at most 16384 bytes, free of NUL, and at most 4096 UTF-16 units.
  // For example, 4097 ASCII letters pass the byte limit but fail the unit limit.
  const std::string* text = object.find_string("delta");
  return text != nullptr && !text->empty() && text->size() <= kMaxDeltaBytes &&
         text->find('\0') == std::string::npos && common::utf16_len(*text) <= kMaxDeltaUtf16Units;
}

// The frame's own fields; validate_text_status checks the nested status.
bool read_ready(const common::JsonValue& v, const TextEventsBinding& binding, std::uint64_t now_ms,
                TextStreamFrame& frame) {
  // Exactly these eight keys; the other readers apply the same exact-key rule to their own sets.
  if (!has_exact_keys(v, {"schemaVersion", "type", "streamId", "lastSequence", "firstSequence",
                          "resumeAfterSequence", "expiresAt", "status"})) {
    return false;
  }
  const auto last = page_unsigned(v, "lastSequence");
  const auto first = page_unsigned(v, "firstSequence");
  const auto resume = page_unsigned(v, "resumeAfterSequence");
  if (!last || !first || !resume) {
    return false;
  }
  const auto expires = page_positive(v, "expiresAt");
  // expiresAt must be strictly after now and at most 60000 ms ahead. With now 1000, an expiresAt
  // of 61000 passes, while 61001 and 1000 are refused.
  if (!expires || *expires <= now_ms || *expires - now_ms > kMaxExpiryAheadMs) {
    return false;
  }
  if (!sequences_agree(*last, *first, *resume) ||
      !validate_text_status(*v.find("status"), binding)) {
    return false;
  }
  frame.type = TextFrameType::ready;
  // The frame's sequence is the resume point, so the cursor next expects delta resume + 1.
  frame.sequence = *resume;
  frame.expires_at = *expires;
  return true;
}

bool read_delta(const common::JsonValue& v, const TextEventsBinding& binding,
                TextStreamFrame& frame) {
  if (!has_exact_keys(v, {"schemaVersion", "type", "streamId", "sequence", "delta"})) {
    return false;
  }
  // A delta's sequence must be at least 1, and it may not exceed the page limit.
  const auto sequence = page_positive(v, "sequence");
  if (!sequence) {
    return false;
  }
  const common::JsonValue& delta = *v.find("delta");
  // The nested delta carries its own schemaVersion and type, along with the full turn identity and
  // the response it belongs to.
  if (!has_exact_keys(delta, {"schemaVersion", "type", "meetingId", "meetingNumber", "agentUserId",
                              "agentRuntimeId", "turnId", "speakerUserId", "speakerJoinedAt",
                              "floorRevision", "responseId", "kind", "delta"})) {
    return false;
  }
  if (!is_schema_version_one(delta) || !delta.has_text("type", "meeting_text_delta") ||
      !is_canonical_member(delta, "responseId")) {
    return false;
  }
  if (!delta.has_text("kind", "text") && !delta.has_text("kind", "audio_transcript")) {
    return false;
  }
  if (!matches_meeting_binding(delta, binding) || !is_delta_text(delta)) {
    return false;
  }
  frame.type = TextFrameType::delta;
  frame.sequence = *sequence;
  // The response id is copied so that the cursor can tie every delta to the bound response.
  frame.response_id = *delta.find_string("responseId");
  return true;
}

// A gap carries no status and no delta, so no binding is checked, and its lastSequence may be 0.
bool read_gap(const common::JsonValue& v, TextStreamFrame& frame) {
  if (!has_exact_keys(v, {"schemaVersion", "type", "streamId", "lastSequence", "reason"})) {
    return false;
  }
  const std::string* reason = v.find_string("reason");
  if (reason == nullptr ||
      std::find(kGapReasons.begin(), kGapReasons.end(), *reason) == kGapReasons.end()) {
    return false;
  }
  const auto last = page_unsigned(v, "lastSequence");
  if (!last) {
    return false;
  }
  frame.type = TextFrameType::gap;
  frame.sequence = *last;
  return true;
}

bool read_ended(const common::JsonValue& v, const TextEventsBinding& binding,
                TextStreamFrame& frame) {
  // An ended frame must carry a valid status whose state is terminal.
  if (!has_exact_keys(v, {"schemaVersion", "type", "streamId", "lastSequence", "status"})) {
    return false;
  }
  const auto last = page_unsigned(v, "lastSequence");
  if (!last) {
    return false;
  }
  const common::JsonValue& status = *v.find("status");
  if (!validate_text_status(status, binding)) {
    return false;
  }
  // A valid status has a text state.
  if (!is_terminal_text_state(*status.find_string("state"))) {
    return false;
  }
  frame.type = TextFrameType::ended;
  frame.sequence = *last;
  return true;
}

}  // namespace

// A clock reading before the epoch is refused rather than converted to an unsigned value.
common::Expected<std::uint64_t> now_unix_ms(const WallClock& clock) {
  const auto since = clock().time_since_epoch();
  if (since < since.zero()) {
    return common::fail(kTextEventsInvalidFrame);
  }
  // Truncation is rounding down here, the value being non-negative.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool has_exact_keys(const common::JsonValue& value, std::initializer_list<std::string_view> keys) {
  // The reader keeps one member per key, so holding only and all of the keys is the exact set.
  return common::has_only_keys(value, keys);
}

// Returns nothing when the key is missing, the value is not a plain integer, or it exceeds
// kMaxPageInteger.
std::optional<std::uint64_t> page_unsigned(const common::JsonValue& object, std::string_view key) {
  const common::JsonValue* member = object.find(key);
  if (member == nullptr) {
    return std::nullopt;
  }
  // Judged by how the number was written: a fraction, an exponent or a sign refuses it.
  auto value = common::read_integer<std::uint64_t>(*member, key);
  if (!value || *value > realtime::kMaxPageInteger) {
    return std::nullopt;
  }
  return *value;
}

// Like page_unsigned, but it also turns a zero into nothing.
std::optional<std::uint64_t> page_positive(const common::JsonValue& object, std::string_view key) {
  auto value = page_unsigned(object, key);
  if (value && *value == 0) {
    return std::nullopt;
  }
  return value;
}

bool is_schema_version_one(const common::JsonValue& object) {
  // A missing or invalid schemaVersion gives an empty optional, which never equals 1.
  return page_unsigned(object, "schemaVersion") == std::optional<std::uint64_t>{1};
}

// The six texts must equal the binding's exactly. The two integers are read without the page
// limit, but they must equal the binding's values, which validate_binding keeps within range.
common::Expected<void> matches_meeting_binding(const common::JsonValue& object,
                                               const TextEventsBinding& binding) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"meetingId", &binding.meeting_id},
      {"meetingNumber", &binding.meeting_number},
      {"agentUserId", &binding.agent_user_id},
      {"agentRuntimeId", &binding.agent_runtime_id},
      {"turnId", &binding.turn_id},
      {"speakerUserId", &binding.speaker_user_id},
  };
  for (const auto& [key, expected] : texts) {
    if (!object.has_text(key, *expected)) {
      return common::fail(kTextEventsInvalidFrame);
    }
  }
  const std::pair<std::string_view, std::uint64_t> integers[] = {
      {"speakerJoinedAt", binding.speaker_joined_at},
      {"floorRevision", binding.floor_revision},
  };
  for (const auto& [key, expected] : integers) {
    const common::JsonValue* member = object.find(key);
    if (member == nullptr) {
      return common::fail(kTextEventsInvalidFrame);
    }
    auto value = common::read_integer<std::uint64_t>(*member, key);
    if (!value || *value != expected) {
      return common::fail(kTextEventsInvalidFrame);
    }
  }
  return {};
}

// Checks run in this order: the binding and the clock, the size, the schema and streamId, then the
// reader for the type. Each failure gives "text_events_invalid_frame".
common::Expected<TextStreamFrame> read_text_stream_frame(common::JsonValue value,
                                                         const TextEventsBinding& binding,
                                                         std::uint64_t now_ms) {
  const auto refuse = common::fail(kTextEventsInvalidFrame);
  // A now_ms of 0, or one beyond the page limit, refuses every frame before the frame is even
  // looked at.
  if (!validate_binding(binding) || now_ms < 1 || now_ms > realtime::kMaxPageInteger) {
    return refuse;
  }
  // The size is checked before any field is read, so an oversized frame is refused whatever it
  // holds.
  if (!within_frame_size(value)) {
    return refuse;
  }
  if (!is_schema_version_one(value) || !is_canonical_member(value, "streamId")) {
    return refuse;
  }
  const std::string* type = value.find_string("type");
  if (type == nullptr) {
    return refuse;
  }
  TextStreamFrame frame;
  bool accepted = false;
  // An unknown type matches no branch and leaves accepted false, which refuses the frame.
  if (*type == "meeting_text_stream_gap") {
    accepted = read_gap(value, frame);
  } else if (*type == "meeting_text_stream_ready") {
    accepted = read_ready(value, binding, now_ms, frame);
  } else if (*type == "meeting_text_stream_delta") {
    accepted = read_delta(value, binding, frame);
  } else if (*type == "meeting_text_stream_ended") {
    accepted = read_ended(value, binding, frame);
  }
  if (!accepted) {
    return refuse;
  }
  // streamId is known to be a text from the canonical check above, and it is copied before value
  // is moved into the frame.
  frame.stream_id = *value.find_string("streamId");
  frame.value = std::move(value);
  return frame;
}

// Builds the outgoing acknowledgement for one sequence of a stream, serialized with the shared
// JSON writer, whose failure is returned as a JsonError.
common::Expected<std::string, common::JsonError> text_stream_ack_frame(std::string_view stream_id,
                                                                       std::uint64_t sequence) {
  // nlohmann::json keeps its keys in byte order: schemaVersion, sequence, streamId, type.
  nlohmann::json ack = nlohmann::json::object();
  ack["schemaVersion"] = 1;
  ack["sequence"] = sequence;
  ack["streamId"] = std::string(stream_id);
  ack["type"] = "meeting_text_stream_ack";
  return common::write_json(ack);
}

}  // namespace client::text_events
