// Tests of the proxy selection over real resolvers (ProxyResolver::create with injected settings,
// environment and local address): a configured PAC script served by a loopback HTTP server and
// evaluated by the real PAC engine, the gate over the resolver's own report, and a resolution that
// outlasts its limit on the resolver's worker.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "network_test_support.h"
#include "pac_fetch_server.h"

namespace {

using namespace network_test;
using client::network::selection_resolver_for;
using pac_fetch_test::http_response;
using pac_fetch_test::Reply;
using pac_fetch_test::Request;
using pac_fetch_test::TestServer;

constexpr char kScript[] =
    "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:3128; DIRECT'; }";

// Serves the script at /proxy.pac, or answers every request with `status`.
TestServer pac_server(unsigned status) {
  return TestServer([status](const Request& request) {
    if (status == 200 && request.target == "/proxy.pac") {
      return Reply{http_response(200, kScript)};
    }
    return Reply{http_response(status == 200 ? 404 : status, "no script here")};
  });
}

// A resolver reading a configured script URL on the loopback server from its settings, with the
// given environment, the real download and the real PAC engine, under limits that only a fault
// runs out.
std::shared_ptr<quellor::ProxyResolver> real_resolver(const TestServer& server,
                                                      quellor::EnvironmentBlock environment) {
  auto platform = std::make_shared<quellor::FakeSystemProxyPlatform>();
  platform->set_settings(quellor::make_system_proxy_settings(
      false, "http://127.0.0.1:" + std::to_string(server.port()) + "/proxy.pac", {}, {}));
  quellor::ResolverServices services;
  services.platform = platform;
  services.environment = quellor::EnvProxySettings::from_environment(environment);
  services.probe_local_address = [] { return std::optional<std::string>("192.0.2.7"); };
  quellor::ResolverOptions options;
  options.pac_eval_timeout = kPatience;
  options.auto_config_url_fetch_timeout = kPatience;
  return quellor::ProxyResolver::create(options, std::move(services));
}

TEST(ProxySelectionResolver, ScriptAnsweringAProxyGivesItsRoute) {
  kit::Runtime runtime(test_runtime());
  TestServer server = pac_server(200);
  ProxySelection selection(selection_resolver_for(real_resolver(server, {})), {}, kPatientLimits);
  EXPECT_EQ(resolve_text(runtime, selection, "wss://service.test/events"),
            "http://127.0.0.1:3128/");
  EXPECT_EQ(text(selection.proxy_for_request(url("https://service.test/api"))),
            "http://127.0.0.1:3128/");
}

// The configured script cannot be downloaded: the resolver falls back to DIRECT, and the gate,
// which sees the failed download (status 6), refuses it, unless a proxy variable for the
// target's scheme exists, however empty.
TEST(ProxySelectionResolver, GateRefusesDirectWhenTheScriptIsMissing) {
  kit::Runtime runtime(test_runtime());
  TestServer server = pac_server(404);
  struct Case {
    const char* name;
    quellor::EnvironmentBlock environment;
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"no variable", {}, "http://service.test/", "error: network_proxy_unavailable"},
      {"empty http_proxy, http target", {{"http_proxy", ""}}, "http://service.test/", "DIRECT"},
      {"empty http_proxy, ws target", {{"http_proxy", ""}}, "ws://service.test/", "DIRECT"},
      {"empty http_proxy, https target", {{"http_proxy", ""}}, "https://service.test/",
       "error: network_proxy_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = real_resolver(server, c.environment);
    // The resolver itself answers DIRECT.
    ASSERT_EQ(resolver_test::text(resolver->resolve(url(c.target))), "DIRECT");
    ProxySelection selection(selection_resolver_for(resolver), {}, kPatientLimits);
    EXPECT_EQ(resolve_text(runtime, selection, c.target), c.expected);
    const std::string hook = text(selection.proxy_for_request(url(c.target)));
    EXPECT_EQ(hook, std::string(c.expected) == "DIRECT" ? "DIRECT" : "http://127.0.0.1:0/");
  }
}

// A proxy variable that is set but refused governs its URLs as an accepted one would: they fail
// on both roads (the updater's hook answers the sink), where before they went out directly.
// Others, and an empty variable, are left alone.
TEST(ProxySelectionResolver, ARefusedProxyVariableFailsWhatItGovernsAndNeverGoesDirect) {
  kit::Runtime runtime(test_runtime());
  struct Case {
    const char* name;
    quellor::EnvironmentBlock environment;
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"https_proxy only a scheme, https target", {{"https_proxy", "http://"}},
       "https://service.test/", "error: network_proxy_unavailable"},
      {"https_proxy only a scheme, wss target", {{"HTTPS_PROXY", "http://"}},
       "wss://service.test/events", "error: network_proxy_unavailable"},
      {"https_proxy with credentials that do not decode", {{"https_proxy", "http://a:%zz@p.test"}},
       "https://service.test/", "error: network_proxy_unavailable"},
      {"refused http_proxy, all_proxy good, http target",
       {{"http_proxy", "/x"}, {"all_proxy", "http://127.0.0.1:3128"}}, "http://service.test/",
       "error: network_proxy_unavailable"},
      {"refused all_proxy, https target", {{"all_proxy", "socks5://"}}, "https://service.test/",
       "error: network_proxy_unavailable"},
      {"refused https_proxy, http target", {{"https_proxy", "http://"}}, "http://service.test/",
       "DIRECT"},
      {"empty https_proxy, https target", {{"https_proxy", ""}}, "https://service.test/",
       "DIRECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_test::Fakes fakes;
    fakes.platform->set_settings(resolver_test::settings(false));
    auto resolver =
        quellor::ProxyResolver::create({}, fakes.services(resolver_test::env(c.environment)));
    ProxySelection selection(selection_resolver_for(resolver), {}, kPatientLimits);
    EXPECT_EQ(resolve_text(runtime, selection, c.target), c.expected);
    const std::string hook = text(selection.proxy_for_request(url(c.target)));
    EXPECT_EQ(hook, std::string(c.expected) == "DIRECT" ? "DIRECT" : "http://127.0.0.1:0/");
  }
}

// The real resolver behind the selection, counting the asynchronous lookups still alive.
class WatchedResolver final : public client::network::SelectionResolver {
 public:
  explicit WatchedResolver(std::shared_ptr<quellor::ProxyResolver> resolver)
      : inner_(selection_resolver_for(std::move(resolver))) {}

  std::size_t live_async() const { return live_; }

  std::uint64_t generation() override { return inner_->generation(); }
  ResolveOutcome resolve(const common::ParsedUrl& u) override { return inner_->resolve(u); }
  kit::Task<ResolveOutcome> resolve_async(common::ParsedUrl u) override {
    LiveFrame live(live_);
    co_return co_await inner_->resolve_async(std::move(u));
  }
  SystemProxyReport system_settings() override { return inner_->system_settings(); }
  ResolveOutcome evaluate_script(std::string script, const common::ParsedUrl& u) override {
    return inner_->evaluate_script(std::move(script), u);
  }

 private:
  std::shared_ptr<client::network::SelectionResolver> inner_;
  std::atomic<std::size_t> live_{0};
};

// A resolution held on the resolver's worker by a download that waits at a gate: the lookup fails
// at its limit while the gate is still shut, leaves nothing waiting on the worker, and the
// abandoned resolution still finishes for the next lookup of the URL.
TEST(ProxySelectionResolver, ResolutionHeldOnTheWorkerFailsAtTheLimit) {
  kit::Runtime runtime(test_runtime());
  resolver_test::Fakes fakes;
  const std::string script_url = "http://config.test/proxy.pac";
  fakes.platform->set_settings(resolver_test::settings(false, script_url));
  fakes.set_download(script_url, resolver_test::pac("held"));
  fakes.set_answer(resolver_test::pac("held"), "PROXY p.test:3128");
  auto gate = std::make_shared<Gate>();
  fakes.gate_downloads(gate);
  auto resolver = quellor::ProxyResolver::create({}, fakes.services());
  auto watched = std::make_shared<WatchedResolver>(resolver);
  ProxySelection selection(watched, {}, {100ms, kPatience});

  EXPECT_EQ(resolve_text(runtime, selection, "https://a.test/"),
            "error: network_proxy_unavailable");
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  EXPECT_EQ(watched->live_async(), 0u);

  gate->open();
  ASSERT_TRUE(eventually([&] { return resolver->cached(url("https://a.test/")).has_value(); }));
  // The next lookup over the same resolver takes the finished answer: under a limit of its own,
  // as the short one above would also bound its trip through the worker.
  ProxySelection next(watched, {}, kPatientLimits);
  EXPECT_EQ(resolve_text(runtime, next, "https://a.test/"), "http://p.test:3128/");
  EXPECT_EQ(fakes.downloads().size(), 1u);
}

}  // namespace
