// The request records of the voice commands, their readers and their checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_reader.h"

namespace client::voice_events {

// Where the session's voice input comes from.
enum class MicrophoneSource : std::uint8_t { host, tessary };

// The request of voice_events_open. The meeting form carries meetingNumber; the direct form
// leaves it out (or null) and names sessionId and modelId instead.
struct VoiceEventsOpenRequest {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::optional<std::string> meeting_number;
  std::optional<std::string> session_id;
  std::optional<std::string> model_id;
  std::string agent_user_id;
  MicrophoneSource microphone_source = MicrophoneSource::host;
};

// Exactly the eight declared keys (or an array of the values in their order; microphoneSource
// may be left off the end). Absent microphoneSource is "host"; null or another text is refused.
common::Expected<VoiceEventsOpenRequest, common::JsonError> read_voice_events_open(
    const common::JsonValue& v);

// Nothing when valid, else "voice_events_rejected". microphoneSource is not looked at.
common::Expected<void> validate_voice_open(const VoiceEventsOpenRequest& request);

// One session carries at most this many microphone frames of 100 ms (65 minutes).
inline constexpr std::uint64_t kMaxMicFrames = 39000;
// A frame: 2400 samples of 16-bit PCM at 24000 Hz, 4800 bytes in Base64 without padding.
inline constexpr std::uint64_t kMicFrameSamples = 2400;
inline constexpr std::size_t kMicFrameBase64Bytes = 6400;

// Frame `sequence` starts sequence x 2400 samples into the session (no overflow for any value).
constexpr bool is_mic_sample_offset(std::uint64_t sequence, std::uint64_t sample_offset) {
  return sample_offset % kMicFrameSamples == 0 && sample_offset / kMicFrameSamples == sequence;
}

// The request of voice_events_text: a typed turn for the session of (requestId, authEpoch).
struct TextTurn {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::string turn_id;
  std::string text;
};

// The request of voice_events_mic: frame `sequence` of the session's microphone audio, whose
// first sample is sample_offset samples after the session's first.
struct MicFrame {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t sample_offset = 0;
  std::string pcm16_base64;
};

// The request of voice_events_mic_end: `sequence` is the number of frames sent.
struct MicEnd {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::uint64_t sequence = 0;
};

// Exactly the declared keys, every one required (or an array of the values in their order).
// Integers by their written form: schemaVersion u8, authEpoch u32, the others u64.
common::Expected<TextTurn, common::JsonError> read_text_turn(const common::JsonValue& v);
common::Expected<MicFrame, common::JsonError> read_mic_frame(const common::JsonValue& v);
common::Expected<MicEnd, common::JsonError> read_mic_end(const common::JsonValue& v);

// Nothing when valid, else "voice_events_rejected". A turn's text is 1 to 4096 bytes, at most
// 1024 characters, without U+0000, and not empty once Unicode White_Space is trimmed.
common::Expected<void> validate_text_turn(const TextTurn& turn);
// sequence below 39000, sampleOffset sequence x 2400, and 6400 characters of the Base64
// alphabet; the audio is not decoded.
common::Expected<void> validate_mic_frame(const MicFrame& frame);
// sequence at most 39000; 0 is an end with nothing sent.
common::Expected<void> validate_mic_end(const MicEnd& end);

}  // namespace client::voice_events
