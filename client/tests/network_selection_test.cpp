// Tests of resolve_proxy_async and proxy_for_request: every failure row gives the one code (or the
// sink proxy, never the direct route), the two time limits, and a lookup dropped in either wait.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network_test_support.h"

namespace {

using namespace network_test;

constexpr char kUnavailable[] = "error: network_proxy_unavailable";
constexpr char kSink[] = "http://127.0.0.1:0/";

SystemProxyReport wpad_probe_failed() {
  SystemProxyReport report = empty_report();
  report.wpad = AutoConfigOutcome::lookup_failed("probe timed out");
  return report;
}

TEST(ProxySelection, FailureRowsNeverGoDirect) {
  struct Case {
    const char* name;
    std::function<void(CountingResolver&)> setup;
    const char* target;
    const char* route;  // what resolve_proxy_async answers
    const char* hook;   // what proxy_for_request answers
  };
  const Case cases[] = {
      {"ftp target", [](CountingResolver&) {}, "ftp://a.test/", kUnavailable, kSink},
      {"resolver error",
       [](CountingResolver& r) { r.set_answer(common::fail(ProxyError::fetch("x: refused"))); },
       "https://a.test/", kUnavailable, kSink},
      {"resolver worker error",
       [](CountingResolver& r) {
         r.set_answer(common::fail(ProxyError::platform("proxy resolver worker is unavailable")));
       },
       "wss://a.test/", kUnavailable, kSink},
      {"empty list", [](CountingResolver& r) { r.set_answer(ProxyList{}); }, "http://a.test/",
       kUnavailable, kSink},
      {"first entry without a SOCKS port",
       [](CountingResolver& r) { r.set_answer(ProxyList{ProxyEntry::socks("s.test")}); },
       "http://a.test/", kUnavailable, kSink},
      {"first entry without a host",
       [](CountingResolver& r) { r.set_answer(ProxyList{ProxyEntry::http(":8080")}); },
       "http://a.test/", kUnavailable, kSink},
      {"direct answer the gate refuses",
       [](CountingResolver& r) { r.set_report(wpad_probe_failed()); }, "http://a.test/",
       kUnavailable, kSink},
      {"resolver throws",
       [](CountingResolver& r) {
         r.set_answer(answer("PROXY p.test:1"));
         r.throw_on_resolve();
       },
       "https://a.test/", kUnavailable, kSink},
      {"system_settings throws", [](CountingResolver& r) { r.throw_on_report(); },
       "http://a.test/", kUnavailable, kSink},
      // And the rows that succeed, for contrast.
      {"proxy answer", [](CountingResolver& r) { r.set_answer(answer("PROXY p.test:3128")); },
       "ws://a.test/", "http://p.test:3128/", "http://p.test:3128/"},
      {"SOCKS answer", [](CountingResolver& r) { r.set_answer(answer("SOCKS s.test")); },
       "wss://a.test/", "socks5h://s.test:1080", "socks5h://s.test:1080"},
      {"direct answer the gate confirms", [](CountingResolver&) {}, "http://a.test/", "DIRECT",
       "DIRECT"},
  };
  kit::Runtime runtime(test_runtime());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(*f.resolver);
    auto selection = f.selection();
    EXPECT_EQ(resolve_text(runtime, *selection, c.target), c.route);
    EXPECT_EQ(text(selection->proxy_for_request(url(c.target))), c.hook);
  }
}

TEST(ProxySelection, DirectAnswerIsCheckedOnTheNormalisedUrl) {
  kit::Runtime runtime(test_runtime());
  Fixture f;
  SystemProxyReport report = empty_report();
  // https_proxy exists: it speaks for https and wss targets, not for http and ws ones.
  report.environment.https_proxy = variable("https_proxy", "p.test:1");
  report.auto_config_url = AutoConfigOutcome::fetch_failed("download failed");
  f.resolver->set_report(report);
  auto selection = f.selection();
  EXPECT_EQ(resolve_text(runtime, *selection, "wss://a.test/"), "DIRECT");
  EXPECT_EQ(text(selection->proxy_for_request(url("wss://a.test/"))), "DIRECT");
  EXPECT_EQ(resolve_text(runtime, *selection, "ws://a.test/"), kUnavailable);
  EXPECT_EQ(text(selection->proxy_for_request(url("ws://a.test/"))), kSink);
}

TEST(ProxySelection, ResolutionOutlastingItsLimitFails) {
  kit::Runtime runtime(test_runtime());
  Fixture f;
  f.limits.resolve = 50ms;
  f.resolver->hold_async();
  auto selection = f.selection();
  EXPECT_EQ(resolve_text(runtime, *selection, "https://a.test/"), kUnavailable);
  // The held resolution was dropped, not left waiting.
  EXPECT_EQ(f.resolver->async_resolves(), 1u);
  EXPECT_EQ(f.resolver->live_async(), 0u);
}

TEST(ProxySelection, CheckOutlastingItsLimitFailsAndStillStoresItsReport) {
  kit::Runtime runtime(test_runtime());
  Fixture f;
  f.limits = {kPatience, 50ms};
  auto gate = std::make_shared<Gate>();
  f.resolver->gate_reports(gate);
  auto selection = f.selection();
  EXPECT_EQ(resolve_text(runtime, *selection, "http://a.test/"), kUnavailable);
  // The lookup gave up while the check still waits at the gate with the cache lock held.
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  gate->open();
  // This check waits for the abandoned one and then uses its report.
  EXPECT_TRUE(selection->check_system_proxy(url("http://a.test/")));
  EXPECT_EQ(f.resolver->reports(), 1u);
  // So does the check of a later direct answer for another URL, here on the hook's road: a
  // lookup's road would check it under the same short limit.
  EXPECT_EQ(text(selection->proxy_for_request(url("http://b.test/"))), "DIRECT");
  EXPECT_EQ(f.resolver->reports(), 1u);
}

// A caller that drops the lookup gets control back at once in either wait, with limits that would
// otherwise hold it for an hour.
TEST(ProxySelection, DroppedLookupReturnsAtOnce) {
  kit::Runtime runtime(test_runtime());
  for (bool while_checking : {false, true}) {
    SCOPED_TRACE(while_checking ? "dropped while checking" : "dropped while resolving");
    Fixture f;
    f.limits = {kForever, kForever};
    auto gate = std::make_shared<Gate>();
    if (while_checking) {
      f.resolver->gate_reports(gate);
    } else {
      f.resolver->hold_async();
    }
    auto selection = f.selection();
    auto [drop, dropped] = kit::make_oneshot<bool>();
    auto lookup =
        droppable(selection->resolve_proxy_async(url("http://a.test/")), std::move(dropped));
    auto outcome = std::async(std::launch::async, [&] { return run(runtime, std::move(lookup)); });
    if (while_checking) {
      ASSERT_TRUE(gate->wait_for_arrivals(1));
    } else {
      ASSERT_TRUE(eventually([&] { return f.resolver->live_async() == 1; }));
    }
    drop.send(true);
    EXPECT_EQ(outcome.get(), "dropped");
    // Nothing of the lookup waits on: the held resolution is gone; the check runs on to its end
    // on the pool and stores its report.
    EXPECT_EQ(f.resolver->live_async(), 0u);
    gate->open();
    EXPECT_TRUE(selection->check_system_proxy(url("http://a.test/")));
    EXPECT_EQ(f.resolver->reports(), 1u);
  }
}

}  // namespace
