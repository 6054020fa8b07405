// Cost of proxy resolution: a lookup answered by the last-result cache, and an uncached lookup
// that evaluates a configured 50-rule PAC script on the warm PAC worker.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "common/parsed_url.h"
#include "pac_script.h"
#include "resolver/proxy_resolver.h"
#include "system/fake_system_proxy.h"
#include "system/system_proxy_settings.h"

namespace {

constexpr char kConfigUrl[] = "http://config.test/proxy.pac";

using bench_pac::fifty_rule_script;

// A resolver that reads a configured PAC URL from fake settings, downloads the script from
// memory and evaluates it on the process's real PAC worker; nothing leaves the machine.
std::shared_ptr<quellor::ProxyResolver> pac_resolver(quellor::ResolverOptions options) {
  auto platform = std::make_shared<quellor::FakeSystemProxyPlatform>();
  platform->set_settings(quellor::make_system_proxy_settings(false, kConfigUrl, {}, {}));
  quellor::ResolverServices services;
  services.platform = platform;
  services.environment = quellor::EnvProxySettings::from_environment({});
  services.download = [script = fifty_rule_script()](std::string_view, std::chrono::nanoseconds) {
    return common::Expected<std::string, quellor::ProxyError>(script);
  };
  services.probe_local_address = [] { return std::optional<std::string>("192.0.2.7"); };
  return quellor::ProxyResolver::create(options, std::move(services));
}

const common::ParsedUrl& target() {
  static const common::ParsedUrl url =
      common::ParsedUrl::parse("https://www.unmatched.test/path?q=1").value();
  return url;
}

void expect_fallback(benchmark::State& state, const quellor::ResolveResult& result) {
  if (!result || result->size() != 2) {
    state.SkipWithError("unexpected answer");
  }
}

// The last-result cache: key, lock, one probe of the map and a copy of the list.
void BM_ResolveCached(benchmark::State& state) {
  auto resolver = pac_resolver({});
  expect_fallback(state, resolver->resolve(target()));
  for (auto _ : state) {
    auto result = resolver->resolve(target());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ResolveCached)->Repetitions(9)->DisplayAggregatesOnly(true);

// Every lookup misses (the last-result cache is off): settings snapshot, cached script, local
// address, a round trip to the PAC worker thread and the 50 rules on its warm engine.
void BM_ResolveUncachedWarmPacEngine(benchmark::State& state) {
  quellor::ResolverOptions options;
  options.result_cache_ttl = std::chrono::nanoseconds::zero();
  auto resolver = pac_resolver(options);
  expect_fallback(state, resolver->resolve(target()));  // starts the worker and loads the script
  for (auto _ : state) {
    auto result = resolver->resolve(target());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ResolveUncachedWarmPacEngine)
    ->Repetitions(9)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
