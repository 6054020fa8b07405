// The gate of the page's service API requests: the envelope, the path, the body size and syntax,
// and a fixed allow-list of (method, path, body) rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"

namespace client::api {

// The request of api_request as the page sends it. bodyJson is the exact text to send, or none.
struct ApiRequest {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::string method;
  std::string path;
  std::optional<std::string> body_json;
};

// Accepts the request with its body parsed (none without bodyJson), or refuses it with
// "api_request_rejected", the same code whichever check failed. Pure: no state, no input or
// output. The parsed body only proves the text acceptable; the text is what is sent.
common::Expected<std::optional<common::JsonValue>> validate_api_route(const ApiRequest& request);

// The {model} of a character configuration path (/api/agents/{agent}/configuration/{model},
// optionally followed by /history or /revisions/{revision}), or none for any other path.
std::optional<std::string_view> configuration_route_model(std::string_view path);

}  // namespace client::api
