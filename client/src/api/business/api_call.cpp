// The service API client's exchange: the request, the status rules and the success body.
#include "api/business/api_call.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/business/api_error.h"
#include "api/business/api_route.h"
#include "api/business/response_guard.h"
#include "api/direct_errors/direct_errors.h"
#include "common/ascii_case.h"
#include "common/json_writer.h"
#include "common/parsed_url.h"
#include "network/http/capped_body.h"
#include "network/http/http_client.h"
#include "network/http/http_token.h"

namespace client::api {

namespace {

using network::HttpError;
using network::HttpResponse;

common::Code send_failure(const HttpError& error) {
  return error.timed_out() ? kApiTimeout : kApiTransportUnavailable;
}

bool is_header_value_byte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

// The answer's first Content-Type value names plain JSON. A "+json" type does not: the service
// API speaks application/json only (the sign-in install reads its answers by another rule).
bool is_json_media_type(const HttpResponse& response) {
  const std::vector<std::string_view> values = response.header_values("content-type");
  if (values.empty()) {
    return false;
  }
  const std::string_view value = values.front();
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return is_header_value_byte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  std::string_view media = value.substr(0, value.find(';'));
  const std::size_t first = media.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return false;
  }
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  return common::ascii_lower(media) == "application/json";
}

// The code a refused direct-session start's FixedFailure names, or none; no failure of reading
// it is reported as such.
kit::Task<std::optional<common::Code>> read_direct_refusal(HttpResponse& response,
                                                           std::uint16_t status) {
  if (!is_json_media_type(response)) {
    co_return std::nullopt;
  }
  kit::Task<common::Expected<std::string, network::BodyStop>> reading =
      network::read_capped_body(response, kFixedFailureLimit);
  const common::Expected<std::string, network::BodyStop> body = co_await std::move(reading);
  if (!body) {
    co_return std::nullopt;
  }
  co_return map_direct_error(status, *body);
}

// A 404 on these routes means the resource is gone; elsewhere it is a failed request.
bool is_not_found_route(std::string_view path) {
  constexpr std::string_view kAgents = "/api/agents/";
  return path == "/api/agent-profiles" ||
         (path.starts_with(kAgents) &&
          path.substr(kAgents.size()).find("/direct-sessions") != std::string_view::npos);
}

kit::Task<common::Expected<common::JsonValue>> read_success_body(HttpResponse& response,
                                                                 std::string_view path) {
  if (!is_json_media_type(response)) {
    co_return common::fail(kApiInvalidResponse);
  }
  kit::Task<common::Expected<std::string, network::BodyStop>> reading =
      network::read_capped_body(response, kApiBodyLimit);
  const common::Expected<std::string, network::BodyStop> body = co_await std::move(reading);
  if (!body) {
    const std::optional<HttpError>& read_error = body.error().read_error;
    co_return common::fail(read_error ? send_failure(*read_error) : kApiResponseTooLarge);
  }
  // The reader's depth cap keeps every later walk over the value (the guard, the copy into the
  // written form, the value's own destruction) from recursing once per level of a hostile
  // nesting that would fit in the size limit.
  common::Expected<common::JsonValue, common::JsonError> value =
      common::parse_json(*body, common::JsonMode::service_answer);
  if (!value || !filter_api_response(path, *value)) {
    co_return common::fail(kApiInvalidResponse);
  }
  co_return std::move(*value);
}

}  // namespace

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<ApiResult> api_call(std::shared_ptr<ServiceApiClient> client, std::string request_id,
                              std::uint32_t auth_epoch, std::string method, std::string path,
                              std::optional<std::string> body_json, std::string bearer,
                              network::ProxySelection& selection) {
  if (!network::is_http_token(method)) {
    co_return common::fail(kApiRequestRejected);
  }
  common::Expected<common::ParsedUrl, common::UrlError> url =
      common::ParsedUrl::parse(client->base_url() + path);
  if (!url) {
    co_return common::fail(kApiTransportUnavailable);
  }
  kit::Task<common::Expected<network::HttpClient>> choosing = client->clients().client_for_url(
      selection, *url, client->client_time_limit(), kApiTransportUnavailable);
  common::Expected<network::HttpClient> http = co_await std::move(choosing);
  if (!http) {
    co_return common::fail(http.error());
  }

  network::HttpRequest request{method, std::move(*url), {}, std::nullopt, std::nullopt};
  request.headers.emplace_back("Accept", "application/json");
  // The client writes no header into a log or an error.
  request.headers.emplace_back("Authorization", "Bearer " + bearer);
  request.headers.emplace_back("X-Character-Auth-Provider", "marlect-bearer-v1");
  if (body_json) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body_json);
  }
  kit::Task<common::Expected<HttpResponse, HttpError>> sending = http->send(std::move(request));
  common::Expected<HttpResponse, HttpError> response = co_await std::move(sending);
  if (!response) {
    co_return common::fail(send_failure(response.error()));
  }

  // The rules in this order; the first that matches decides.
  const std::uint16_t status = response->status();
  if (status >= 300 && status <= 399) {
    // No redirect is followed, so none is an answer.
    co_return common::fail(kApiInvalidResponse);
  }
  if (status == 409 && method == "POST" && configuration_route_model(path)) {
    co_return common::fail(kApiCharacterConfigConflict);
  }
  if (status == 401) {
    co_return common::fail(kApiNotAuthenticated);
  }
  if (is_direct_error_candidate(path, method, status)) {
    kit::Task<std::optional<common::Code>> reading = read_direct_refusal(*response, status);
    const std::optional<common::Code> code = co_await std::move(reading);
    if (code) {
      co_return common::fail(*code);
    }
  }
  if (status == 404) {
    co_return common::fail(is_not_found_route(path) ? kApiNotFound : kApiRequestFailed);
  }
  if (status == 403) {
    co_return common::fail(kApiPermissionDenied);
  }
  if (status < 200 || status > 299) {
    co_return common::fail(kApiRequestFailed);
  }

  kit::Task<common::Expected<common::JsonValue>> reading = read_success_body(*response, path);
  common::Expected<common::JsonValue> body = co_await std::move(reading);
  if (!body) {
    co_return common::fail(body.error());
  }
  co_return ApiResponse{1, std::move(request_id), auth_epoch, status, std::move(*body)};
}

#pragma GCC diagnostic pop

nlohmann::ordered_json api_response_json(const ApiResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = response.schema_version;
  out["requestId"] = response.request_id;
  out["authEpoch"] = response.auth_epoch;
  out["status"] = response.status;
  out["body"] = nlohmann::ordered_json(common::to_sorted_json(response.body));
  return out;
}

}  // namespace client::api
