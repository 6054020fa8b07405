// Helpers for the microphone uplink's tests: frames with a reply the test reads, and receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api/voice_events/voice_session_commands.h"
#include "common/json_reader.h"
#include "kit/oneshot.h"

namespace uplink_test {

using client::realtime::CommandReplyReceiver;
using client::voice_events::MicFrameCommand;

inline const std::string kSession = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

struct Frame {
  MicFrameCommand command;
  CommandReplyReceiver reply;
};

inline Frame frame(std::uint64_t sequence, std::uint64_t sample_offset, std::string pcm = "PCM") {
  auto [sender, receiver] = kit::make_oneshot<std::optional<common::Code>>();
  return {MicFrameCommand{std::move(pcm), sequence, sample_offset, std::move(sender)},
          std::move(receiver)};
}

inline Frame frame(std::uint64_t sequence) {
  return frame(sequence, sequence * 2400);
}

// "waiting", "success", "dropped" (the frame went without an answer) or the code.
inline std::string reply_of(CommandReplyReceiver& reply) {
  auto got = reply.try_receive();
  if (!got) {
    return "waiting";
  }
  if (!*got) {
    return "dropped";
  }
  return **got ? std::string((**got)->text()) : "success";
}

// The service's receipt of frame `sequence` of the session, as it writes it.
inline std::string receipt_text(std::uint64_t sequence, const std::string& session = kSession) {
  return R"({"type":"vq.direct.mic.accepted","schema_version":1,"session_id":")" + session +
         R"(","sequence":)" + std::to_string(sequence) + R"(,"sample_offset":)" +
         std::to_string(sequence * 2400) + "}";
}

inline common::JsonValue receipt(std::uint64_t sequence) {
  auto v = common::parse_json(receipt_text(sequence), common::JsonMode::service_answer);
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : common::JsonValue();
}

}  // namespace uplink_test
