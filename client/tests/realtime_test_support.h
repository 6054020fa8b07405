// Helpers for the tests of the voice and text session registries: requests and codes.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/text_events/text_events_client.h"
#include "api/voice_events/voice_events_client.h"

namespace realtime_test {

inline const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";

// The n-th canonical request id.
inline std::string request_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "3f2b8c1e-9d4a-4f6b-8e2c-%012d", n);
  return buf;
}

inline client::voice_events::VoiceEventsOpenRequest voice_request(int n, std::uint32_t epoch) {
  client::voice_events::VoiceEventsOpenRequest r;
  r.schema_version = 1;
  r.request_id = request_id(n);
  r.auth_epoch = epoch;
  r.meeting_number = "012345678901";
  r.agent_user_id = kAgent;
  return r;
}

inline client::text_events::TextEventsOpenRequest text_request(int n, std::uint32_t epoch) {
  client::text_events::TextEventsOpenRequest r;
  r.schema_version = 1;
  r.request_id = request_id(n);
  r.auth_epoch = epoch;
  r.joined_at = 7;
  r.binding = {request_id(100),
               "012345678901",
               kAgent,
               request_id(101),
               request_id(102),
               "usr_" + std::string(40, 'c'),
               5,
               1};
  return r;
}

// The binding's eight keys as the service's frames carry them.
inline nlohmann::ordered_json binding_keys(const client::text_events::TextEventsBinding& b) {
  return {{"meetingId", b.meeting_id},
          {"meetingNumber", b.meeting_number},
          {"agentUserId", b.agent_user_id},
          {"agentRuntimeId", b.agent_runtime_id},
          {"turnId", b.turn_id},
          {"speakerUserId", b.speaker_user_id},
          {"speakerJoinedAt", b.speaker_joined_at},
          {"floorRevision", b.floor_revision}};
}

// "ok", or the code of the failure.
inline std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

// The session's terminal code as text, if one is stored.
inline std::optional<std::string> terminal(auto& session) {
  auto state = session.state.lock();
  if (!state->terminal_code) {
    return std::nullopt;
  }
  return std::string(state->terminal_code->text());
}

}  // namespace realtime_test
