// Identifiers and one valid body per body rule, shared by the route and body rule tests.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace api_route_test {

using Json = nlohmann::ordered_json;

// Agent ids are agent_ followed by 32 lower-case hex digits; the route tests refuse the same id
// once upper-case letters appear.
inline const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";
inline const std::string kUser = "usr_0123456789abcdef0123456789abcdef01234567";
// Twelve digits, the only length the meeting placeholder accepts.
inline const std::string kMeeting = "012345678901";
inline const std::string kUuid = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";   // canonical, version 4
inline const std::string kUuid1 = "3f2b8c1e-9d4a-1f6b-8e2c-1a7d5b9c0e3f";  // canonical, version 1
inline const std::string kModel = "gpt-realtime-2.1-mini";

// Written as the page writes bodies: compact, raw UTF-8.
inline std::string text(const Json& body) {
  return body.dump(-1, ' ', false);
}

// Parses with the code's own JSON reader and throws instead of returning empty, so a broken
// fixture stops the test rather than passing as a refusal.
inline common::JsonValue parsed(std::string_view json_text) {
  auto v = common::parse_json(json_text);
  if (!v) {
    throw std::runtime_error("bad test JSON: " + std::string(json_text));
  }
  return std::move(*v);
}

inline Json agent_profile_body() {
  return {{"requestId", kUuid}, {"characterId", "ivra"}};
}
inline Json direct_session_open_body() {
  return {{"schemaVersion", 1},
          {"requestId", kUuid},
          {"modelId", "gpt-realtime-2.1"},
          {"inputMode", "audio"},
          {"outputMode", "voice"}};
}
// For a path of kModel.
inline Json configuration_body() {
  return {{"schemaVersion", 1},
          {"requestId", kUuid},
          {"expectedRevision", 0},
          {"instructions", "Answer briefly."},
          {"voiceId", "ash"}};
}
inline Json memory_query_body() {
  return {{"schemaVersion", 1}, {"requestId", kUuid}, {"text", "what do you remember"}};
}
// Has only a messages array, unlike the query body's schema version, request id and text, so each
// memory row's rule refuses the other row's body.
inline Json memory_import_body() {
  return {{"messages", Json::array({{{"role", "user"}, {"content", "hello"}}})}};
}
inline Json memory_wipe_body() {
  return {{"schemaVersion", 1},
          {"requestId", kUuid},
          {"expectedEpoch", 3},
          {"confirm", "clear-current-character"}};
}
inline Json meeting_create_body() {
  return {{"requestId", kUuid}};
}
inline Json meeting_join_body() {
  return {{"inviteToken", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z"}};
}
inline Json hand_body() {
  return {{"raised", true}};
}
inline Json floor_body() {
  return {{"agentUserId", kAgent}};
}
inline Json agent_invite_body() {
  return {{"requestId", kUuid}, {"agentUserId", kAgent}, {"modelId", "doubao-realtime"}};
}
inline Json agent_model_body() {
  return {{"requestId", kUuid}, {"modelId", "doubao-realtime"}};
}
inline Json start_text_body() {
  return {{"schemaVersion", 1}, {"requestId", kUuid}, {"meetingId", kUuid1}, {"joinedAt", 1}};
}
inline Json text_turn_cancel_body() {
  return {{"schemaVersion", 1},
          {"requestId", kUuid},
          {"meetingId", kUuid1},
          {"joinedAt", 1},
          {"agentRuntimeId", kUuid}};
}
// Extends the cancel body with floorRevision and text, so the two bodies share every identifying
// field.
inline Json text_turn_body() {
  Json body = text_turn_cancel_body();
  body["floorRevision"] = 1;
  body["text"] = "hello";
  return body;
}

// A valid import body of `messages` messages whose compact text is exactly `bytes` long (it also
// writes back in that many bytes): the contents are padded with "a".
inline std::string import_body_of_size(std::size_t bytes, std::size_t messages) {
  // Worked size for 48000 bytes and 100 messages: each bare message {"role":"user","content":"a"}
  // is 29 bytes. 100 of them with 99 commas and the 15-byte wrapper make 3014 bytes, leaving 44986
  // missing.
  Json body = {{"messages", Json::array()}};
  for (std::size_t i = 0; i < messages; ++i) {
    body["messages"].push_back({{"role", "user"}, {"content", "a"}});
  }
  // Requires bytes to be at least the unpadded length, since missing is an unsigned difference.
  std::size_t missing = bytes - text(body).size();
  for (auto& message : body["messages"]) {
    // Caps each message at 7999 added bytes. In the example, five messages take 7999 each, the
    // sixth takes 4991, and the rest stay "a". If the messages cannot absorb every missing byte,
    // the result comes out short, which the caller's size assertion catches.
    const std::size_t add = std::min<std::size_t>(missing, 7999);
    message["content"] = std::string(1 + add, 'a');
    missing -= add;
  }
  return text(body);
}

}  // namespace api_route_test
