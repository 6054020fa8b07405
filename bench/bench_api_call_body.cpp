// The service API client's success-body path on the largest answer it accepts: a flat object of
// exactly 524288 bytes read as a service answer, passed by the response guard and written as the
// command's reply. Reported as the median of repeated runs.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "api/business/api_call.h"
#include "api/business/response_guard.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

// {"item_00000":"xxx…","item_00001":…}, the last value padded to make the text `bytes` long.
std::string flat_answer(std::size_t bytes) {
  std::string text = "{";
  char key[16];
  for (int i = 0; text.size() + 64 < bytes; ++i) {
    std::snprintf(key, sizeof key, "item_%05d", i);
    text += (i ? ",\"" : "\"") + std::string(key) + "\":\"" + std::string(40, 'x') + "\"";
  }
  text += ",\"last\":\"";
  text += std::string(bytes - text.size() - 2, 'y');
  text += "\"}";
  return text;
}

void BM_ApiCallBody(benchmark::State& state) {
  const std::string text = flat_answer(client::api::kApiBodyLimit);
  const std::string path = "/api/agent-profiles";
  if (text.size() != client::api::kApiBodyLimit || !common::parse_json(text)) {
    state.SkipWithError("the benchmark answer is not a 524288-byte JSON text");
    return;
  }
  for (auto _ : state) {
    auto value = common::parse_json(text, common::JsonMode::service_answer);
    if (!value || !client::api::filter_api_response(path, *value)) {
      state.SkipWithError("the answer was refused");
      return;
    }
    client::api::ApiResponse response{1, "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", 1, 200,
                                      std::move(*value)};
    auto written = common::write_json(client::api::api_response_json(response));
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ApiCallBody)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
