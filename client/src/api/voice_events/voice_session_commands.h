// The items that the voice commands hand to a session's task through the session's channels.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "api/voice_events/command_reply.h"

namespace client::voice_events {

using realtime::CommandReply;

// An audio chunk the page has taken: its "delivery_id", acknowledged to the service by the task.
struct DeliveryAck {
  std::string delivery_id;
};

// A typed turn for the service.
struct TextTurnCommand {
  std::string turn_id;
  std::string text;
  CommandReply reply;
};

// One microphone frame as the page sent it (never decoded here).
struct MicFrameCommand {
  std::string pcm16_base64;
  std::uint64_t sequence = 0;
  std::uint64_t sample_offset = 0;
  CommandReply reply;
};

// The end of a microphone turn after `sequence` frames.
struct MicEndCommand {
  std::uint64_t sequence = 0;
  CommandReply reply;
};

// Stop the answer being delivered.
struct InterruptCommand {
  CommandReply reply;
};

using VoiceCommand = std::variant<MicFrameCommand, MicEndCommand, InterruptCommand>;

}  // namespace client::voice_events
