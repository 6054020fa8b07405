// Cost of PAC evaluation: one FindProxyForURL call on a warm engine running a 50-rule script
// (shExpMatch, dnsDomainIs and isPlainHostName), and building an engine for a new script.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pac/pac_engine.h"
#include "pac_script.h"

namespace {

using bench_pac::fifty_rule_script;

quellor::PacEngineOptions offline_options() {
  quellor::PacEngineOptions options;
  options.resolve_host = [](const std::string&) { return std::vector<quellor::IpAddress>{}; };
  options.probe_local_address = [](quellor::IpAddress::Family) { return std::nullopt; };
  return options;
}

quellor::PacEngine loaded_engine(const std::string& script) {
  auto engine = quellor::PacEngine::create(offline_options());
  if (!engine || !engine->load_script(script, "<pac>", true)) {
    std::abort();
  }
  return std::move(*engine);
}

// Host argument 0: matched by no rule (all 50 evaluated); 1: matched by the last shExpMatch rule.
void BM_FindProxyForURL_50Rules(benchmark::State& state) {
  quellor::PacEngine engine = loaded_engine(fifty_rule_script());
  const std::string host = state.range(0) == 0 ? "www.unmatched.test" : "www.zone48.example";
  const std::string url = "https://" + host + "/";
  for (auto _ : state) {
    auto result = engine.find_proxy(url, host);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FindProxyForURL_50Rules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A new script costs a new engine: heap, natives, both helper libraries and the script.
void BM_CreateEngineAndLoad50Rules(benchmark::State& state) {
  const std::string script = fifty_rule_script();
  for (auto _ : state) {
    quellor::PacEngine engine = loaded_engine(script);
    benchmark::DoNotOptimize(engine);
  }
}
BENCHMARK(BM_CreateEngineAndLoad50Rules)->Unit(benchmark::kMicrosecond);

}  // namespace
