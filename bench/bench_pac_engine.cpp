// Cost of PAC evaluation: one FindProxyForURL call on a warm engine running a 50-rule script
// (shExpMatch, dnsDomainIs and isPlainHostName), building an engine for a new script, a shell
// pattern of many stars, and how far past its time limit a backtracking regular expression runs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pac/pac_engine.h"
#include "pac_script.h"

namespace {

using bench_pac::fifty_rule_script;

quellor::PacEngineOptions offline_options(
    std::chrono::nanoseconds time_limit = std::chrono::seconds(10)) {
  quellor::PacEngineOptions options;
  options.time_limit = time_limit;
  options.resolve_host = [](const std::string&) { return std::vector<quellor::IpAddress>{}; };
  options.probe_local_address = [](quellor::IpAddress::Family) { return std::nullopt; };
  return options;
}

quellor::PacEngine loaded_engine(const std::string& script,
                                 std::chrono::nanoseconds time_limit = std::chrono::seconds(10)) {
  auto engine = quellor::PacEngine::create(offline_options(time_limit));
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

// shExpMatch of a 31-character host against thirty "*a" and "*ac": exponential work for a
// backtracking regular expression, one pass over the host here.
void BM_ShExpMatchManyStars(benchmark::State& state) {
  quellor::PacEngine engine = loaded_engine(
      "var pattern = new Array(31).join('*a') + '*ac';\n"
      "function FindProxyForURL(url, host) { return String(shExpMatch(host, pattern)); }");
  const std::string host = std::string(30, 'a') + "b";
  for (auto _ : state) {
    auto result = engine.find_proxy("http://" + host + "/", host);
    if (!result || *result != "false") {
      state.SkipWithError(result ? result->c_str() : result.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ShExpMatchManyStars)->Unit(benchmark::kMicrosecond);

// A regular expression that backtracks for far longer than the 50 ms limit: each call must end
// as a time-limit failure. The counters give how long after the limit the call returned
// (overrun_mean_us, overrun_max_us): the matcher asks the timeout hook every 4096 steps.
void BM_RegExpOverrunPastTheLimit(benchmark::State& state) {
  constexpr auto kLimit = std::chrono::milliseconds(50);
  quellor::PacEngine engine = loaded_engine(
      "var subject = new Array(40).join('a') + '!';\n"
      "function FindProxyForURL(url, host) { return String(/^(a+)+$/.test(subject)); }",
      kLimit);
  double overrun_sum = 0;
  double overrun_max = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto result = engine.find_proxy("http://x/", "x");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (result || result.error() != quellor::PacEngineError::time_limit()) {
      state.SkipWithError(result ? result->c_str() : result.error().display().c_str());
      break;
    }
    const double overrun = std::chrono::duration<double, std::micro>(elapsed - kLimit).count();
    overrun_sum += overrun;
    overrun_max = std::max(overrun_max, overrun);
  }
  state.counters["overrun_mean_us"] =
      benchmark::Counter(overrun_sum, benchmark::Counter::kAvgIterations);
  state.counters["overrun_max_us"] = overrun_max;
}
BENCHMARK(BM_RegExpOverrunPastTheLimit)->Unit(benchmark::kMillisecond);

}  // namespace
