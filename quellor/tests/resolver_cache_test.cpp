// Tests of the resolver's caches under a manual clock: the auto-detection and configured-URL
// script caches with their lifetimes and the settings generation, the settings snapshot, the
// local address, the last-result cache's key, lifetime, capacity and generation, and concurrent
// resolutions waiting for one detection or download.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "print.h"
#include "resolver/proxy_resolver.h"
#include "resolver_fakes.h"

namespace {

using namespace resolver_test;
using quellor::AutoConfigOutcome;
using quellor::ProxyResolver;
using quellor::ResolverOptions;

constexpr char kConfigUrl[] = "http://config.test/proxy.pac";

// Options with the last-result cache off, so that every resolution reaches the sources.
ResolverOptions uncached() {
  ResolverOptions options;
  options.result_cache_ttl = 0s;
  return options;
}

TEST(ResolverCache, AutoDetectionIsReusedForItsLifetimeAndGeneration) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // what WPAD finds
    std::chrono::seconds lifetime;
  };
  const Case cases[] = {
      {"nothing found", std::nullopt, 300s},
      {"script found", pac("wpad"), 3600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.platform->set_settings(settings(true));
    if (c.script) {
      fakes.set_wpad(AutoConfigOutcome::found_script("http://wpad.test/wpad.dat", *c.script));
      fakes.set_answer(*c.script, "PROXY w:1");
    }
    auto resolver = ProxyResolver::create(uncached(), fakes.services());
    const char* expected = c.script ? "HTTP w:1" : "DIRECT";
    EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), expected);
    fakes.clock->advance(c.lifetime - 1ns);
    EXPECT_EQ(text(resolver->resolve(url("http://b.test/"))), expected);
    EXPECT_EQ(fakes.platform->dhcp_queries(), 1u);
    EXPECT_EQ(fakes.wpad_runs(), 1u);
    // At the end of its lifetime the outcome is detected again.
    fakes.clock->advance(1ns);
    EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), expected);
    EXPECT_EQ(fakes.wpad_runs(), 2u);
    // A settings change makes it stale at once.
    fakes.platform->notify_change();
    EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), expected);
    EXPECT_EQ(fakes.platform->dhcp_queries(), 3u);
    EXPECT_EQ(fakes.wpad_runs(), 3u);
  }
}

TEST(ResolverCache, ConfiguredScriptIsReusedByUrlLifetimeAndGeneration) {
  struct Case {
    const char* name;
    bool downloads;
    std::chrono::seconds lifetime;
    const char* expected;
  };
  const Case cases[] = {
      {"downloaded script", true, 3600s, "HTTP c:1"},
      {"failed download", false, 30s, "DIRECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.platform->set_settings(settings(false, kConfigUrl));
    if (c.downloads) {
      fakes.set_download(kConfigUrl, pac("config"));
      fakes.set_answer(pac("config"), "PROXY c:1");
    }
    auto resolver = ProxyResolver::create(uncached(), fakes.services());
    EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), c.expected);
    fakes.clock->advance(c.lifetime - 1ns);
    EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), c.expected);
    EXPECT_EQ(fakes.downloads().size(), 1u);
    fakes.clock->advance(1ns);
    EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), c.expected);
    EXPECT_EQ(fakes.downloads().size(), 2u);
    fakes.platform->notify_change();
    EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), c.expected);
    EXPECT_EQ(fakes.downloads().size(), 3u);
    // Another URL text (here only its letter case differs) is downloaded afresh.
    fakes.platform->set_settings(settings(false, "http://config.test/Proxy.pac"));
    fakes.clock->advance(1s);  // past the settings snapshot's lifetime
    (void)resolver->resolve(url("http://a.test/"));
    EXPECT_EQ(fakes.downloads().back(), "http://config.test/Proxy.pac");
    EXPECT_EQ(fakes.downloads().size(), 4u);
  }
}

TEST(ResolverCache, SettingsSnapshotLivesOneSecondWithinItsGeneration) {
  Fakes fakes;
  auto resolver = ProxyResolver::create(uncached(), fakes.services());
  (void)resolver->resolve(url("http://a.test/"));
  fakes.clock->advance(999ms);
  (void)resolver->resolve(url("http://a.test/"));
  EXPECT_EQ(fakes.platform->settings_reads(), 1u);
  fakes.clock->advance(1ms);
  (void)resolver->resolve(url("http://a.test/"));
  EXPECT_EQ(fakes.platform->settings_reads(), 2u);
  fakes.platform->notify_change();
  (void)resolver->resolve(url("http://a.test/"));
  EXPECT_EQ(fakes.platform->settings_reads(), 3u);
  // A new reading is what the next resolution sees.
  fakes.platform->set_settings(settings(false, {}, "m.test:8080"));
  fakes.platform->notify_change();
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), "HTTP m.test:8080");
}

TEST(ResolverCache, LocalAddressLivesSixtySecondsWhateverTheGeneration) {
  Fakes fakes;
  fakes.platform->set_settings(settings(false, kConfigUrl));
  fakes.set_download(kConfigUrl, pac("config"));
  fakes.set_answer(pac("config"), "PROXY c:1");
  fakes.set_local_address(std::nullopt);
  auto resolver = ProxyResolver::create(uncached(), fakes.services());
  (void)resolver->resolve(url("http://a.test/"));
  fakes.platform->notify_change();
  fakes.set_local_address("192.0.2.9");
  fakes.clock->advance(59s);
  (void)resolver->evaluate_script(pac("config"), url("http://a.test/"));
  EXPECT_EQ(fakes.probes(), 1u);
  // "No address" was cached as well.
  EXPECT_EQ(fakes.evaluations().back().local_address, std::nullopt);
  fakes.clock->advance(1s);
  (void)resolver->resolve(url("http://a.test/"));
  EXPECT_EQ(fakes.probes(), 2u);
  EXPECT_EQ(fakes.evaluations().back().local_address, "192.0.2.9");
}

TEST(ResultCacheKey, DropsFragmentAndCredentialsOnly) {
  struct Case {
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"http://a.test/p?q#frag", "http://a.test/p?q"},
      {"https://user:pw@a.test:8443/p", "https://a.test:8443/p"},
      {"https://user@a.test/p", "https://a.test/p"},
      {"HTTP://A.test:80/p", "http://a.test/p"},
      {"ws://[::1]:9000/#", "ws://[::1]:9000/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quellor::result_cache_key(url(c.url)), c.key) << c.url;
  }
}

TEST(ResultCache, SharesEntriesByKey) {
  Fakes fakes;
  fakes.platform->set_settings(settings(false, {}, "m.test:8080"));
  ResolverOptions options;
  options.system_settings_ttl = 0s;  // every resolution that reaches the settings reads them
  auto resolver = ProxyResolver::create(options, fakes.services());
  ASSERT_EQ(text(resolver->resolve(url("http://a.test/p?q"))), "HTTP m.test:8080");
  for (const char* same : {"http://a.test/p?q#one", "http://user:pw@a.test/p?q#two"}) {
    EXPECT_EQ(text(resolver->resolve(url(same))), "HTTP m.test:8080") << same;
    EXPECT_TRUE(resolver->cached(url(same))) << same;
  }
  EXPECT_EQ(fakes.platform->settings_reads(), 1u);
  for (const char* other : {"http://a.test/p?r", "http://a.test/other?q", "https://a.test/p?q"}) {
    EXPECT_FALSE(resolver->cached(url(other))) << other;
    (void)resolver->resolve(url(other));
  }
  EXPECT_EQ(fakes.platform->settings_reads(), 4u);
}

TEST(ResultCache, EntriesLiveForTheirLifetimeWithinTheirGeneration) {
  Fakes fakes;
  auto resolver = ProxyResolver::create({}, fakes.services());
  const common::ParsedUrl target = url("http://a.test/");
  EXPECT_FALSE(resolver->cached(target));
  ASSERT_TRUE(resolver->resolve(target));
  fakes.clock->advance(30s - 1ns);
  EXPECT_TRUE(resolver->cached(target));
  fakes.clock->advance(1ns);
  EXPECT_FALSE(resolver->cached(target));
  ASSERT_TRUE(resolver->resolve(target));
  EXPECT_TRUE(resolver->cached(target));
  fakes.platform->notify_change();
  EXPECT_FALSE(resolver->cached(target));
}

TEST(ResultCache, IsOffWithZeroLifetimeOrCapacity) {
  for (bool zero_capacity : {false, true}) {
    Fakes fakes;
    ResolverOptions options;
    if (zero_capacity) {
      options.result_cache_capacity = 0;
    } else {
      options.result_cache_ttl = 0s;
    }
    auto resolver = ProxyResolver::create(options, fakes.services());
    ASSERT_TRUE(resolver->resolve(url("http://a.test/")));
    EXPECT_FALSE(resolver->cached(url("http://a.test/"))) << zero_capacity;
  }
}

TEST(ResultCache, FullCacheEvictsTheOldestEntryForANewKeyOnly) {
  Fakes fakes;
  auto resolver = ProxyResolver::create({}, fakes.services());
  const auto nth = [](int i) { return url("http://h" + std::to_string(i) + ".test/"); };
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(resolver->resolve(nth(i)));
    fakes.clock->advance(1ms);
  }
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(resolver->cached(nth(i))) << i;
  }
  ASSERT_TRUE(resolver->resolve(nth(256)));
  EXPECT_FALSE(resolver->cached(nth(0)));
  for (int i = 1; i <= 256; ++i) {
    EXPECT_TRUE(resolver->cached(nth(i))) << i;
  }
  // The next new key evicts the next oldest.
  ASSERT_TRUE(resolver->resolve(nth(257)));
  EXPECT_FALSE(resolver->cached(nth(1)));
  EXPECT_TRUE(resolver->cached(nth(2)));
}

// Only concurrent resolutions of one key meet their own entry when they store: both miss the
// cache, and the second store replaces the first one's entry.
TEST(ResultCache, StoringAKeyThatIsThereEvictsNothing) {
  Fakes fakes;
  fakes.platform->set_settings(settings(false, kConfigUrl));
  fakes.set_download(kConfigUrl, pac("config"));
  fakes.set_answer(pac("config"), "PROXY c:1");
  ResolverOptions options;
  options.result_cache_capacity = 2;
  auto resolver = ProxyResolver::create(options, fakes.services());
  ASSERT_TRUE(resolver->resolve(url("http://old.test/")));
  fakes.clock->advance(1ms);

  auto gate = std::make_shared<Gate>();
  fakes.gate_evaluations(gate);
  auto first = std::async(std::launch::async,
                          [&] { return text(resolver->resolve(url("http://a.test/"))); });
  auto second = std::async(std::launch::async,
                           [&] { return text(resolver->resolve(url("http://a.test/"))); });
  ASSERT_TRUE(gate->wait_for_arrivals(2));
  gate->open();
  EXPECT_EQ(first.get(), "HTTP c:1");
  EXPECT_EQ(second.get(), "HTTP c:1");
  EXPECT_TRUE(resolver->cached(url("http://a.test/")));
  EXPECT_TRUE(resolver->cached(url("http://old.test/")));
}

TEST(ResultCache, AnswerWorkedOutAcrossASettingsChangeIsNotKept) {
  Fakes fakes;
  fakes.platform->set_settings(settings(false, kConfigUrl, "m.test:8080"));
  fakes.set_download(kConfigUrl, pac("config"));
  fakes.set_answer(pac("config"), "PROXY c:1");
  std::shared_ptr<quellor::FakeSystemProxyPlatform> platform = fakes.platform;
  bool changed = false;
  fakes.on_evaluate([platform, &changed](const std::string&) {
    if (!changed) {
      changed = true;
      platform->notify_change();
    }
  });
  auto resolver = ProxyResolver::create({}, fakes.services());
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), "HTTP c:1");
  EXPECT_EQ(resolver->generation(), 1u);
  EXPECT_FALSE(resolver->cached(url("http://a.test/")));
  // The next lookup resolves afresh, and its answer is kept.
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), "HTTP c:1");
  EXPECT_EQ(fakes.evaluations().size(), 2u);
  EXPECT_TRUE(resolver->cached(url("http://a.test/")));
}

// Concurrent resolutions that need the same detection or download wait for the first one and use
// its outcome. The second resolution is started while the first is held in its download; if it
// did not wait for the lock it would arrive at the gate itself.
TEST(ResolverCache, ConcurrentResolutionsShareOneDownloadAndOneDetection) {
  struct Case {
    const char* name;
    bool auto_detect;
    const char* download_url;
  };
  const Case cases[] = {
      {"configured URL", false, kConfigUrl},
      {"auto-detection", true, "http://dhcp.test/wpad.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.platform->set_settings(settings(
        c.auto_detect, c.auto_detect ? std::nullopt : std::optional<std::string>(kConfigUrl)));
    fakes.platform->set_dhcp(std::optional<std::string>("http://dhcp.test/wpad.dat"));
    fakes.set_download(c.download_url, pac("shared"));
    fakes.set_answer(pac("shared"), "PROXY s:1");
    auto gate = std::make_shared<Gate>();
    fakes.gate_downloads(gate);
    auto resolver = ProxyResolver::create(uncached(), fakes.services());

    auto first = std::async(std::launch::async,
                            [&] { return text(resolver->resolve(url("http://a.test/"))); });
    ASSERT_TRUE(gate->wait_for_arrivals(1));
    auto second = std::async(std::launch::async,
                             [&] { return text(resolver->resolve(url("http://b.test/"))); });
    // Give the second resolution time to reach the lock; a wrong one reaches the gate instead.
    std::this_thread::sleep_for(50ms);
    gate->open();
    EXPECT_EQ(first.get(), "HTTP s:1");
    EXPECT_EQ(second.get(), "HTTP s:1");
    EXPECT_EQ(gate->arrivals(), 1u);
    EXPECT_EQ(fakes.downloads().size(), 1u);
  }
}

}  // namespace
