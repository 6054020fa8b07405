// Fuzz target for the service route allow-list: any method, path and body is answered without
// fault, and an acceptance keeps the gate's promises.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/business/api_route.h"
#include "fuzz_check.h"

namespace {

constexpr std::array<std::string_view, 6> kMethods{"GET", "POST", "PUT", "DELETE", "get", "PATCH"};

// Prefixes that reach the deeper rows without the fuzzer having to find an identifier first.
constexpr std::array<std::string_view, 8> kPrefixes{
    "",
    "/api/agents/agent_0123456789abcdef0123456789abcdef",
    "/api/agents/agent_0123456789abcdef0123456789abcdef/memory-debug",
    "/api/agents/agent_0123456789abcdef0123456789abcdef/memory-debug/epochs/7",
    "/api/agents/agent_0123456789abcdef0123456789abcdef/configuration/gpt-realtime-2.1",
    "/api/meetings/012345678901",
    "/api/meetings/012345678901/agents/agent_0123456789abcdef0123456789abcdef",
    "/api/agents/agent_0123456789abcdef0123456789abcdef/direct-sessions/"
    "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f",
};

}  // namespace

// First byte: the method (low 3 bits; 6 and 7 take the method from the input), whether a body is
// given (bit 3) and a path prefix (bits 4 to 6). Then the path up to the first line feed, then
// the body (or the method, up to the next line feed, first).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t control = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto take_line = [&rest]() {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
  };

  client::api::ApiRequest request;
  request.schema_version = 1;
  request.request_id = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";
  request.auth_epoch = 1;
  const unsigned method = control & 7u;
  request.method =
      method < kMethods.size() ? std::string(kMethods[method]) : std::string(take_line());
  request.path = std::string(kPrefixes[(control >> 4) & 7u]) + std::string(take_line());
  if (control & 8u) {
    request.body_json = std::string(rest);
  }

  auto verdict = client::api::validate_api_route(request);
  const auto model = client::api::configuration_route_model(request.path);
  if (verdict) {
    check(verdict->has_value() == request.body_json.has_value());
    check(request.path.size() <= 256 && request.path.find_first_of("#%?\\") == std::string::npos);
    check(request.path.starts_with("/api/"));
    check(!request.body_json || request.body_json->size() <= 48000);
  } else {
    check(verdict.error().text() == "api_request_rejected");
  }
  check(!model || request.path.find(*model) != std::string::npos);
  return 0;
}
