// Cost of resolve_proxy_async on the caller's own thread: a target whose PROXY answer the
// resolver already holds in its last-result cache, and a loopback target that never reaches the
// resolver. Neither hops to another thread; each iteration runs one lookup to its end on an
// executor driven by the benchmark's thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "common/parsed_url.h"
#include "network/policy/proxy_selection.h"
#include "system/fake_system_proxy.h"

namespace {

using client::network::ProxySelection;

// A resolver whose environment names an https proxy; nothing leaves the machine.
std::shared_ptr<quellor::ProxyResolver> environment_resolver() {
  quellor::ResolverServices services;
  services.platform = std::make_shared<quellor::FakeSystemProxyPlatform>();
  services.environment =
      quellor::EnvProxySettings::from_environment({{"https_proxy", "proxy.test:3128"}});
  services.probe_local_address = [] { return std::optional<std::string>("192.0.2.7"); };
  return quellor::ProxyResolver::create({}, std::move(services));
}

void measure(benchmark::State& state, const char* target, const char* expected) {
  auto resolver = environment_resolver();
  const common::ParsedUrl url = common::ParsedUrl::parse(target).value();
  // Fills the last-result cache.
  (void)resolver->resolve(url);
  ProxySelection selection(client::network::selection_resolver_for(resolver));
  boost::asio::io_context io;
  std::string answer;
  const auto done = [&answer](std::exception_ptr failure, auto route) {
    if (failure || !route) {
      answer = "failed";
    } else {
      answer = *route ? (*route)->text() : "DIRECT";
    }
  };
  for (auto _ : state) {
    boost::asio::co_spawn(io, selection.resolve_proxy_async(url), done);
    io.run();
    io.restart();
  }
  if (answer != expected) {
    state.SkipWithError(("unexpected answer " + answer).c_str());
  }
}

void BM_ResolveProxyCachedProxyAnswer(benchmark::State& state) {
  measure(state, "https://service.test/api", "http://proxy.test:3128/");
}
BENCHMARK(BM_ResolveProxyCachedProxyAnswer)
    ->Repetitions(9)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_ResolveProxyLoopbackTarget(benchmark::State& state) {
  measure(state, "wss://127.0.0.1:8443/events", "DIRECT");
}
BENCHMARK(BM_ResolveProxyLoopbackTarget)
    ->Repetitions(9)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
