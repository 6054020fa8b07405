// Test support for the HTTP client: one exchange run to the end of its body (or as far as a test
// says), and the client configurations the tests build against the service double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii_case.h"
#include "network/http/build_http_client.h"
#include "network/http/http_client.h"
#include "test_pki.h"
#include "tunnel_test_support.h"

namespace http_test {

using namespace tunnel_test;
using client::network::HttpClient;
using client::network::HttpClientConfig;
using client::network::HttpError;
using client::network::HttpHeader;
using client::network::HttpRequest;
using client::network::HttpResponse;
using Kind = HttpError::Kind;
using Limit = HttpError::Limit;

// What one exchange gave.
struct Fetched {
  std::optional<HttpError> error;  // the exchange failed before an answer
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::optional<std::uint64_t> content_length;
  std::vector<std::string> chunks;
  std::optional<HttpError> body_error;  // reading the body failed

  std::string body() const {
    std::string all;
    for (const std::string& chunk : chunks) {
      all += chunk;
    }
    return all;
  }
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const HttpHeader& header : headers) {
      if (common::ascii_lower(header.name) == common::ascii_lower(name)) {
        out.push_back(header.value);
      }
    }
    return out;
  }
  // "error: kind" for a failed exchange or body, else the status.
  std::string outcome() const {
    if (error) {
      return "error: " + error->describe();
    }
    if (body_error) {
      return "body error: " + body_error->describe();
    }
    return std::to_string(status);
  }
};

// Sends the request and reads at most `chunks` chunks of the body (all of it by default); the
// response is dropped at the end, mid-body or not.
inline kit::Task<Fetched> fetch(HttpClient client, HttpRequest request,
                                std::size_t chunks = std::numeric_limits<std::size_t>::max()) {
  Fetched out;
  kit::Task<common::Expected<HttpResponse, HttpError>> sending = client.send(std::move(request));
  common::Expected<HttpResponse, HttpError> response = co_await std::move(sending);
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  out.content_length = response->content_length();
  while (out.chunks.size() < chunks) {
    kit::Task<common::Expected<std::string, HttpError>> reading = response->next_chunk();
    common::Expected<std::string, HttpError> chunk = co_await std::move(reading);
    if (!chunk) {
      out.body_error = chunk.error();
      break;
    }
    if (chunk->empty()) {
      break;
    }
    out.chunks.push_back(std::move(*chunk));
  }
  co_return out;
}

inline HttpRequest get(std::string_view target) {
  return HttpRequest{"GET", url(target), {}, std::nullopt, std::nullopt};
}

// A client as the program builds them, trusting the test CA, with names looked up by `names`.
inline HttpClientConfig test_config(const FixedLookup& names = FixedLookup()) {
  HttpClientConfig config = client::network::configure_http_client({});
  config.connect = names.options(test_support::test_pki().ca_cert);
  return config;
}

inline HttpClient build(HttpClientConfig config) {
  common::Expected<HttpClient, HttpError> built = HttpClient::build(std::move(config));
  if (!built) {
    throw std::runtime_error("the client was not built");
  }
  return std::move(*built);
}

}  // namespace http_test
