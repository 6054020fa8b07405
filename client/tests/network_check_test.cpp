// Tests of the system-proxy check: its decision over synthetic reports, the report cache with its
// generation and age, concurrent checks sharing one report, and a poisoned cache lock.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network_test_support.h"

namespace {

using namespace network_test;

constexpr char kScript[] = "function FindProxyForURL(url, host) { return 'whatever'; }";

SystemProxyReport with_script(SystemProxyReport report) {
  report.effective_script = quellor::FoundScript{"http://wpad.test/wpad.dat", kScript};
  report.wpad = AutoConfigOutcome::found_script("http://wpad.test/wpad.dat", kScript);
  return report;
}

TEST(SystemProxyCheck, DecidesOnTheReport) {
  const char* const pass = "pass";
  const char* const fail = "fail";
  struct Case {
    const char* name;
    std::function<void(SystemProxyReport&)> edit;
    std::optional<ResolveOutcome> script_answer;  // the effective script's answer, if evaluated
    const char* url;
    const char* expected;
  };
  const auto refused_http_proxy = [](SystemProxyReport& r) {
    r.environment.http_proxy = variable("http_proxy", "", true);
  };
  const auto config_url_failed = [](SystemProxyReport& r) {
    r.auto_config_url = AutoConfigOutcome::fetch_failed("http://c.test/p.pac: HTTP status 404");
  };
  const Case cases[] = {
      {"nothing configured", [](SystemProxyReport&) {}, {}, "https://a.test/", pass},
      {"http_proxy with a refused value passes an http URL",
       [&](SystemProxyReport& r) {
         refused_http_proxy(r);
         config_url_failed(r);
       },
       {}, "http://a.test/", pass},
      {"http_proxy does not speak for an https URL: the statuses decide",
       [&](SystemProxyReport& r) {
         refused_http_proxy(r);
         config_url_failed(r);
       },
       {}, "https://a.test/", fail},
      {"http_proxy, https URL, no failed status", refused_http_proxy, {}, "https://a.test/", pass},
      {"https_proxy passes an https URL",
       [&](SystemProxyReport& r) {
         r.environment.https_proxy = variable("HTTPS_PROXY", "p.test:1");
         config_url_failed(r);
       },
       {}, "https://a.test/", pass},
      {"https_proxy does not speak for an http URL",
       [&](SystemProxyReport& r) {
         r.environment.https_proxy = variable("https_proxy", "p.test:1");
         config_url_failed(r);
       },
       {}, "http://a.test/", fail},
      {"all_proxy passes any URL",
       [&](SystemProxyReport& r) {
         r.environment.all_proxy = variable("all_proxy", "  ", true);
         config_url_failed(r);
         r = with_script(r);
       },
       answer("PROXY p.test:1"), "https://a.test/", pass},
      {"no_proxy alone does not pass",
       [&](SystemProxyReport& r) {
         r.environment.no_proxy = variable("no_proxy", "*");
         config_url_failed(r);
       },
       {}, "http://a.test/", fail},
      {"configured URL failed (status 6)", config_url_failed, {}, "http://a.test/", fail},
      {"WPAD probe timed out (status 5)",
       [](SystemProxyReport& r) {
         r.dhcp = AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
         r.wpad = AutoConfigOutcome::lookup_failed("DNS probe timed out");
       },
       {}, "http://a.test/", fail},
      {"DHCP query failed (status 5)",
       [](SystemProxyReport& r) { r.dhcp = AutoConfigOutcome::lookup_failed("no DHCP"); },
       {}, "http://a.test/", fail},
      {"a failed status fails even beside a script answering DIRECT",
       [&](SystemProxyReport& r) {
         r = with_script(r);
         config_url_failed(r);
       },
       answer("DIRECT"), "http://a.test/", fail},
      {"auto-detection found nothing (status 3)",
       [](SystemProxyReport& r) {
         r.dhcp = AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
         r.wpad = AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
       },
       {}, "http://a.test/", pass},
      {"the manual proxy is not consulted",
       [](SystemProxyReport& r) {
         r.settings = quellor::make_system_proxy_settings(false, {}, "m.test:8080", {});
       },
       {}, "http://a.test/", pass},
      {"script answering a proxy first", [](SystemProxyReport& r) { r = with_script(r); },
       answer("PROXY p.test:1; DIRECT"), "http://a.test/", fail},
      {"script answering DIRECT first", [](SystemProxyReport& r) { r = with_script(r); },
       answer("DIRECT; PROXY p.test:1"), "http://a.test/", pass},
      {"script failing", [](SystemProxyReport& r) { r = with_script(r); },
       ResolveOutcome(common::fail(ProxyError::timeout())), "http://a.test/", fail},
      {"script answering nothing", [](SystemProxyReport& r) { r = with_script(r); },
       ResolveOutcome(ProxyList{}), "http://a.test/", fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SystemProxyReport report = empty_report();
    c.edit(report);
    f.resolver->set_report(report);
    if (c.script_answer) {
      f.resolver->set_script_answer(kScript, *c.script_answer);
    }
    auto selection = f.selection();
    auto checked = selection->check_system_proxy(url(c.url));
    EXPECT_EQ(checked ? "pass" : "fail", std::string(c.expected));
    if (!checked) {
      EXPECT_EQ(checked.error(), client::network::kNetworkProxyUnavailable);
    }
    EXPECT_EQ(f.resolver->reports(), 1u);
  }
}

TEST(SystemProxyCheck, EvaluatesTheScriptForTheCheckedUrl) {
  Fixture f;
  f.resolver->set_report(with_script(empty_report()));
  f.resolver->set_script_answer(kScript, answer("DIRECT"));
  auto selection = f.selection();
  ASSERT_TRUE(selection->check_system_proxy(url("https://a.test:8443/p?q")));
  EXPECT_EQ(f.resolver->evaluated_urls(), std::vector<std::string>{"https://a.test:8443/p?q"});
}

TEST(SystemProxyCheck, ReportIsSharedForThirtySecondsPerGeneration) {
  Fixture f;
  auto selection = f.selection();
  const auto target = url("http://a.test/");
  ASSERT_TRUE(selection->check_system_proxy(target));
  f.clock->advance(29s);
  ASSERT_TRUE(selection->check_system_proxy(url("https://b.test/")));
  EXPECT_EQ(f.resolver->reports(), 1u);

  // 30 s old is too old.
  f.clock->advance(1s);
  ASSERT_TRUE(selection->check_system_proxy(target));
  EXPECT_EQ(f.resolver->reports(), 2u);

  // A settings change makes the next check take a new report at once.
  f.clock->advance(1s);
  f.resolver->set_generation(1);
  ASSERT_TRUE(selection->check_system_proxy(target));
  EXPECT_EQ(f.resolver->reports(), 3u);
  ASSERT_TRUE(selection->check_system_proxy(target));
  EXPECT_EQ(f.resolver->reports(), 3u);

  // The new report decides: the stored one is used, not the one in force before.
  SystemProxyReport failing = empty_report();
  failing.wpad = AutoConfigOutcome::lookup_failed("probe timed out");
  f.resolver->set_report(failing);
  EXPECT_TRUE(selection->check_system_proxy(target));
  f.resolver->set_generation(2);
  EXPECT_FALSE(selection->check_system_proxy(target));
  EXPECT_EQ(f.resolver->reports(), 4u);
}

TEST(SystemProxyCheck, ConcurrentChecksShareOneReport) {
  Fixture f;
  auto gate = std::make_shared<Gate>();
  f.resolver->gate_reports(gate);
  auto selection = f.selection();
  constexpr int kCheckers = 8;
  std::atomic<int> started{0};
  std::atomic<int> passed{0};
  // However the test ends, the gate opens before the checkers are joined.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  };
  std::vector<std::jthread> checkers;
  OpenAtEnd open_at_end{*gate};
  for (int i = 0; i < kCheckers; ++i) {
    checkers.emplace_back([&, i] {
      ++started;
      if (selection->check_system_proxy(url("http://a" + std::to_string(i) + ".test/"))) {
        ++passed;
      }
    });
  }
  // The first check holds the lock while it takes the report; give the others a moment to queue
  // up behind it (they share the report whenever they arrive).
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  while (started < kCheckers) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(20ms);
  gate->open();
  for (std::jthread& checker : checkers) {
    checker.join();
  }
  EXPECT_EQ(passed, kCheckers);
  EXPECT_EQ(f.resolver->reports(), 1u);
}

// A resolver call that throws while the cache lock is held poisons it for good: every later check
// fails without asking for a report again.
TEST(SystemProxyCheck, ThrowUnderTheLockPoisonsIt) {
  kit::Runtime runtime(test_runtime());
  for (bool throw_in_report : {true, false}) {
    SCOPED_TRACE(throw_in_report ? "system_settings throws" : "evaluate_script throws");
    Fixture f;
    if (throw_in_report) {
      f.resolver->throw_on_report();
    } else {
      f.resolver->set_report(with_script(empty_report()));
      f.resolver->throw_on_script();
    }
    auto selection = f.selection();
    EXPECT_FALSE(selection->check_system_proxy(url("http://a.test/")));
    EXPECT_EQ(f.resolver->reports(), 1u);

    // Healthy again, and a new generation: still refused, and never asked.
    f.resolver->throw_on_report(false);
    f.resolver->set_report(empty_report());
    f.resolver->set_generation(7);
    f.clock->advance(1h);
    EXPECT_FALSE(selection->check_system_proxy(url("http://a.test/")));
    EXPECT_EQ(resolve_text(runtime, *selection, "https://b.test/"),
              "error: network_proxy_unavailable");
    EXPECT_EQ(text(selection->proxy_for_request(url("ws://c.test/"))), "http://127.0.0.1:0/");
    EXPECT_EQ(f.resolver->reports(), 1u);
  }
}

}  // namespace
