// Checking the service's frames on a voice session.
#include "api/voice_events/server_frames.h"

#include <algorithm>
#include <utility>

#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_records.h"
#include "common/base64.h"
#include "common/uuid.h"

namespace client::voice_events {

namespace {

constexpr std::size_t kMaxChunkIdBytes = 128;
constexpr std::uint64_t kMaxChunkCount = 32;
// 15 minutes of 24 kHz samples.
constexpr std::uint64_t kMaxChunkSampleOffset = 21600000;
// At this limit the text decodes to at most 49152 / 4 x 3 = 36864 bytes.
constexpr std::size_t kMaxChunkBase64Chars = 49152;
constexpr std::string_view kDeliveryPrefix = "delivery-";

bool is_chunk_id(const common::JsonValue& object, std::string_view key) {
  const std::string* s = object.find_string(key);
  return s != nullptr && !s->empty() && s->size() <= kMaxChunkIdBytes;
}

// Standard alphabet, a final "=" run of at most two, a length that is a multiple of 4 within the
// chunk's bounds, and a decoded length that is a whole number of 16-bit samples.
bool is_chunk_base64(std::string_view text) {
  // Four characters is one quartet, the shortest text that can hold a sample.
  if (text.size() < 4 || text.size() > kMaxChunkBase64Chars || text.size() % 4 != 0) {
    return false;
  }
  // A text made only of "=" yields npos here, which wraps to 0, so every character counts as
  // padding and the padding test below refuses it.
  const std::size_t data_chars = text.find_last_not_of('=') + 1;
  const std::size_t padding = text.size() - data_chars;
  // An "=" before the final run fails the alphabet test, so padding is allowed only at the end.
  if (padding > 2 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(data_chars),
                   common::is_base64_alphabet)) {
    return false;
  }
  // "AAA=" decodes to 3 - 1 = 2 bytes, one sample; "AA==" to 1 byte, which is refused.
  const std::size_t decoded = text.size() / 4 * 3 - padding;
  return decoded % 2 == 0 && decoded >= 2;
}

bool is_delivery_id(const std::string& text) {
  // The UUID rule is applied only to the rest after the prefix, and the prefix match is
  // case-sensitive.
  return text.starts_with(kDeliveryPrefix) &&
         common::is_canonical_uuid_form(std::string_view(text).substr(kDeliveryPrefix.size()));
}

}  // namespace

std::optional<std::uint64_t> unsigned_member(const common::JsonValue& object,
                                             std::string_view key) {
  const common::JsonValue* member = object.find(key);
  if (member == nullptr) {
    return std::nullopt;
  }
  // read_integer decides what counts as an unsigned integer; any member it refuses reads the same
  // as an absent one.
  auto value = common::read_integer<std::uint64_t>(*member, key);
  if (!value) {
    return std::nullopt;
  }
  return *value;
}

bool is_voice_audio_chunk(const common::JsonValue& frame) {
  if (!common::has_only_keys(
          frame, {"type", "schema_version", "session_id", "response_id", "item_id", "chunk_index",
                  "chunk_count", "sample_offset", "pcm16_base64", "delivery_id"})) {
    return false;
  }
  if (!frame.has_text("type", "vq.direct.audio") ||
      unsigned_member(frame, "schema_version") != 1u) {
    return false;
  }
  const std::string* session_id = frame.find_string("session_id");
  if (session_id == nullptr || !common::is_canonical_uuid_form(*session_id) ||
      !is_chunk_id(frame, "response_id") || !is_chunk_id(frame, "item_id")) {
    return false;
  }
  const auto index = unsigned_member(frame, "chunk_index");
  const auto count = unsigned_member(frame, "chunk_count");
  const auto offset = unsigned_member(frame, "sample_offset");
  // The index must lie below the count, so a count of 3 allows indices 0 to 2.
  if (!index || !count || !offset || *count < 1 || *count > kMaxChunkCount || *index >= *count ||
      *offset > kMaxChunkSampleOffset) {
    return false;
  }
  const std::string* pcm = frame.find_string("pcm16_base64");
  const std::string* delivery = frame.find_string("delivery_id");
  return pcm != nullptr && is_chunk_base64(*pcm) && delivery != nullptr &&
         is_delivery_id(*delivery);
}

common::Expected<common::JsonValue> check_server_frame(common::JsonValue frame,
                                                       std::size_t text_length) {
  // The length is the caller's count of the raw text, checked before the parsed value is looked
  // at.
  if (text_length < 1 || text_length > kMaxServerFrameBytes) {
    return common::fail(kVoiceEventsInvalidFrame);
  }
  const std::string* type = frame.find_string("type");
  if (type == nullptr || type->empty()) {
    return common::fail(kVoiceEventsInvalidFrame);
  }
  // Only audio chunks get the full structural check; frames of any other non-empty type pass with
  // whatever members they hold.
  if (*type == "vq.direct.audio" && !is_voice_audio_chunk(frame)) {
    return common::fail(kVoiceEventsInvalidFrame);
  }
  return frame;
}

bool error_frame_matches_event(std::optional<std::string_view> event_id,
                               const common::JsonValue& frame) {
  // With no client event id, no error frame can match.
  if (!event_id) {
    return false;
  }
  const common::JsonValue* error = frame.find("error");
  const std::string* id = error == nullptr ? nullptr : error->find_string("event_id");
  return id != nullptr && *id == *event_id;
}

bool is_mic_receipt_for(const common::JsonValue& frame, std::string_view session_id,
                        std::uint64_t sequence) {
  if (!common::has_only_keys(
          frame, {"type", "schema_version", "session_id", "sequence", "sample_offset"})) {
    return false;
  }
  // The offset is read before the chain, but it is dereferenced only after its presence is tested,
  // since && stops at the first false.
  const auto offset = unsigned_member(frame, "sample_offset");
  return frame.has_text("type", "vq.direct.mic.accepted") &&
         unsigned_member(frame, "schema_version") == 1u &&
         frame.has_text("session_id", session_id) &&
         unsigned_member(frame, "sequence") == sequence && offset &&
         is_mic_sample_offset(sequence, *offset);
}

}  // namespace client::voice_events
