// api_call: one request of the page's service API, sent with the signed-in user's bearer over the
// route proxy selection picks, its answer turned into an ApiResponse or exactly one ApiError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/business/service_api_client.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "network/policy/proxy_selection.h"

namespace client::api {

// The most a successful answer's body may hold; exactly this much is accepted.
inline constexpr std::size_t kApiBodyLimit = 524288;

// A successful answer: a 2xx status and its body, parsed and passed by the response guard.
struct ApiResponse {
  std::uint8_t schema_version = 1;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::uint16_t status = 0;
  common::JsonValue body;
};

using ApiResult = common::Expected<ApiResponse>;

// Sends `method` on base_url immediately followed by `path` (which passed validate_api_route),
// with Accept, the bearer, the provider header and, only with a body, its Content-Type and the
// body_json bytes unchanged. Nothing is retried or logged, and no failure carries more than its
// code (never the bearer). Failures, in the order they are met:
//   "api_request_rejected"       the method is no HTTP token;
//   "api_transport_unavailable"  the URL does not parse, no route, no client (a failed build or a
//                                poisoned list), a failed exchange or body read;
//   "api_timeout"                the exchange or the body read ended by a time limit;
//   then by status: any 3xx "api_invalid_response"; 409 to a POST on a character configuration
//   path "api_character_config_conflict" and 401 "api_not_authenticated", both unread; a refused
//   direct-session start whose FixedFailure names its code (map_direct_error); 404 on
//   /api/agent-profiles or on a direct-session path "api_not_found"; 403
//   "api_permission_denied"; any other non-2xx "api_request_failed";
//   and for a 2xx: a Content-Type other than application/json, a body that is no single JSON
//   value (or nests deeper than the reader's cap) or that the response guard refuses,
//   "api_invalid_response"; a body over kApiBodyLimit, declared or counted,
//   "api_response_too_large".
// The caller puts its deadline and cancellation around it; dropping the task abandons the
// exchange and closes its connection. The client stays cached for the next call either way.
kit::Task<ApiResult> api_call(std::shared_ptr<ServiceApiClient> client, std::string request_id,
                              std::uint32_t auth_epoch, std::string method, std::string path,
                              std::optional<std::string> body_json, std::string bearer,
                              network::ProxySelection& selection =
                                  network::global_proxy_selection());

// The response as the command returns it: schemaVersion, requestId, authEpoch, status and body,
// in that order; the body's members in ascending byte order at every level.
nlohmann::ordered_json api_response_json(const ApiResponse& response);

}  // namespace client::api
