// RequestEcho: the reply of the voice and text opens, echoing the request's identifiers.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace client::realtime {

struct RequestEcho {
  std::string request_id;
  std::uint32_t auth_epoch = 0;
};

// {"schemaVersion":1,"requestId":...,"authEpoch":...}, members in that order.
inline nlohmann::ordered_json request_echo_json(const RequestEcho& echo) {
  nlohmann::ordered_json out;
  out["schemaVersion"] = 1;
  out["requestId"] = echo.request_id;
  out["authEpoch"] = echo.auth_epoch;
  return out;
}

}  // namespace client::realtime
