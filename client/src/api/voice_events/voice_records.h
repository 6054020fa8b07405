// The voice_events_open request record, its reader and its check.
#pragma once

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

}  // namespace client::voice_events
