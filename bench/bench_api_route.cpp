// The service route gate on the largest body it accepts: a memory import of 100 messages in
// exactly 48000 bytes. Reported as the median of repeated runs.
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/business/api_route.h"

namespace {

// 100 messages, the answers with their times, the contents padded to make the text exactly
// `bytes` long.
std::string import_body(std::size_t bytes) {
  const std::string stamp = "2024-05-01T10:00:00.000+08:00";
  nlohmann::ordered_json body;
  body["session_time"] = stamp;
  body["messages"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 100; ++i) {
    nlohmann::ordered_json message;
    message["role"] = i % 2 == 0 ? "user" : "assistant";
    message["content"] = "\xE4\xBD\xA0\xE5\xA5\xBD";  // two Chinese characters
    if (i % 2 == 1) {
      message["sent_at"] = stamp;
      message["received_at"] = stamp;
      message["completed_at"] = stamp;
    }
    body["messages"].push_back(message);
  }
  const std::size_t base = body.dump().size();
  if (base > bytes) {
    throw std::logic_error("import body base exceeds the size");
  }
  const std::size_t missing = bytes - base;
  for (std::size_t i = 0; i < 100; ++i) {
    auto& content = body["messages"][i]["content"];
    content = content.get<std::string>() + std::string(missing / 100 + (i < missing % 100), 'x');
  }
  return body.dump(-1, ' ', false);
}

void BM_ValidateApiRouteImport(benchmark::State& state) {
  client::api::ApiRequest request{
      1,
      "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f",
      1,
      "POST",
      "/api/agents/agent_0123456789abcdef0123456789abcdef/memory-debug/epochs/3/import",
      import_body(48000)};
  if (request.body_json->size() != 48000 || !client::api::validate_api_route(request)) {
    state.SkipWithError("the benchmark body is not an accepted 48000-byte import");
    return;
  }
  for (auto _ : state) {
    auto verdict = client::api::validate_api_route(request);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(state.iterations() * 48000);
}
BENCHMARK(BM_ValidateApiRouteImport)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
