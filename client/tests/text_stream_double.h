// The service double's text stream socket as the text tests drive it: the actions of its
// scripts, the stream it speaks for, and the acknowledgement as the service reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "realtime_test_support.h"

namespace text_double {

using nlohmann::json;

inline const std::string kStreamId = "5a1d3c2b-7e4f-4a6b-9c8d-0e1f2a3b4c5d";
inline const std::string kResponseId = "8b7a6c5d-4e3f-4210-a9b8-c7d6e5f4a3b2";

inline json ready() {
  return {{"frame", "ready"}};
}
inline json delta(std::uint64_t sequence, std::optional<std::size_t> size = std::nullopt) {
  json action = {{"frame", "delta"}, {"sequence", sequence}};
  if (size) {
    action["size"] = *size;
  }
  return action;
}
inline json gap(std::uint64_t last) {
  return {{"frame", "gap"}, {"last", last}};
}
inline json ended(std::uint64_t last) {
  return {{"frame", "ended"}, {"last", last}};
}
inline json await_messages(std::size_t count) {
  return {{"await", count}};
}
// Nothing more is sent until the test releases the name ({"op": "release", "hold": name}).
inline json hold(const char* name) {
  return {{"hold", name}};
}
inline json actions(std::initializer_list<json> list) {
  json out = json::array();
  for (const json& action : list) {
    out.push_back(action);
  }
  return {{"actions", std::move(out)}};
}

// The control command after which upgrades for the streams of every test request (they share
// one binding) follow `script`.
inline json script_command(const json& script) {
  return {{"op", "text_stream"},
          {"binding", realtime_test::binding_keys(realtime_test::text_request(1, 1).binding)},
          {"stream_id", kStreamId},
          {"response_id", kResponseId},
          {"script", script}};
}

// The acknowledgement of `sequence` as the service reads it.
inline std::string ack_bytes(std::uint64_t sequence) {
  return R"({"schemaVersion":1,"sequence":)" + std::to_string(sequence) + R"(,"streamId":")" +
         kStreamId + R"(","type":"meeting_text_stream_ack"})";
}

}  // namespace text_double
