// Tests of the Linux system proxy settings end to end: values that the gsettings tool writes from
// another process into a private keyfile store come back as the system's settings, and the
// watcher reports the change.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "common/named_thread.h"
#include "keyfile_test_support.h"
#include "log/log.h"
#include "system/linux_system_proxy.h"
#include "system_print.h"

namespace {

using namespace std::chrono_literals;
using proxy_settings_test::gsettings_set;
using quellor::BypassList;
using quellor::ManualProxySettings;
using quellor::ProxyEntry;
using quellor::RawProxySettings;
using quellor::SystemProxySettings;
using test_support::kPatience;

const std::string kSchema = "org.gnome.system.proxy";

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::string thread;
};

SystemProxySettings read_until(quellor::SystemProxyPlatform& platform,
                               const SystemProxySettings& wanted) {
  // The store reloads the file when it notices the write; reads catch up shortly after (the
  // patience only bounds a wait that never ends).
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  SystemProxySettings read = platform.read_ie_proxy_settings();
  while (read != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    read = platform.read_ie_proxy_settings();
  }
  return read;
}

TEST(LinuxDesktopSettings, ValuesWrittenElsewhereComeBackAsSystemSettingsAndAreWatched) {
  ASSERT_EQ(proxy_settings_test::private_store_problem(), "") << "refusing to touch real settings";
  proxy_settings_test::clear_private_store();

  quellor::LinuxSystemProxyPlatform platform;
  auto calls = std::make_shared<Calls>();
  // First, as the resolver does: the watcher's objects must be the process's first.
  auto watcher = platform.start_settings_watcher([calls] {
    {
      std::lock_guard lock(calls->mu);
      ++calls->count;
      calls->thread = common::current_thread_name();
    }
    calls->cv.notify_all();
  });
  const auto wait_beyond = [&](int seen) {
    std::unique_lock lock(calls->mu);
    return calls->cv.wait_for(lock, kPatience, [&] { return calls->count > seen; });
  };
  const auto count = [&] {
    std::lock_guard lock(calls->mu);
    return calls->count;
  };

  // The schema's default mode is "none": a readable configuration with nothing in it.
  EXPECT_EQ(platform.read_ie_proxy_settings(),
            (SystemProxySettings{false, std::nullopt, std::nullopt, RawProxySettings{}}));

  ASSERT_EQ(gsettings_set(kSchema + ".http", "host", "proxy.test"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".http", "port", "3128"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".https", "host", "::1"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".https", "port", "8443"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".socks", "host", "socks.test"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".socks", "port", "1080"), "");
  ASSERT_EQ(gsettings_set(kSchema, "ignore-hosts", "['localhost', '*.corp.test']"), "");
  ASSERT_EQ(gsettings_set(kSchema, "mode", "manual"), "");
  ASSERT_TRUE(wait_beyond(0)) << "no change reported";
  {
    std::lock_guard lock(calls->mu);
    EXPECT_EQ(calls->thread, "quellor-watch");
  }

  const std::string proxy = "http=proxy.test:3128;https=[::1]:8443;socks=socks.test:1080";
  const std::string bypass = "localhost;*.corp.test";
  const SystemProxySettings manual{
      false, std::nullopt,
      ManualProxySettings{ProxyEntry::http("proxy.test:3128"), ProxyEntry::http("[::1]:8443"),
                          ProxyEntry::socks("socks.test:1080"), BypassList::parse(bypass)},
      RawProxySettings{proxy, bypass}};
  EXPECT_EQ(read_until(platform, manual), manual);

  int seen = count();
  ASSERT_EQ(gsettings_set(kSchema, "autoconfig-url", "http://pac.test/proxy.pac"), "");
  ASSERT_EQ(gsettings_set(kSchema, "mode", "auto"), "");
  ASSERT_TRUE(wait_beyond(seen)) << "change to auto not reported";
  const SystemProxySettings configured{false, "http://pac.test/proxy.pac", std::nullopt,
                                       RawProxySettings{}};
  EXPECT_EQ(read_until(platform, configured), configured);

  seen = count();
  ASSERT_EQ(gsettings_set(kSchema, "autoconfig-url", ""), "");
  ASSERT_TRUE(wait_beyond(seen)) << "URL removal not reported";
  const SystemProxySettings detect{true, std::nullopt, std::nullopt, RawProxySettings{}};
  EXPECT_EQ(read_until(platform, detect), detect);

  // A host that the proxy string cannot hold counts as not set; it is warned about once, not at
  // every reading, and without the user name and password it carries.
  quellor::log::Capture log;
  ASSERT_EQ(gsettings_set(kSchema + ".http", "host", "user:secret@proxy.test"), "");
  ASSERT_EQ(gsettings_set(kSchema, "mode", "manual"), "");
  const std::string without_http_proxy = "https=[::1]:8443;socks=socks.test:1080";
  const SystemProxySettings without_http{
      false, std::nullopt,
      ManualProxySettings{std::nullopt, ProxyEntry::http("[::1]:8443"),
                          ProxyEntry::socks("socks.test:1080"), BypassList::parse(bypass)},
      RawProxySettings{without_http_proxy, bypass}};
  EXPECT_EQ(read_until(platform, without_http), without_http);
  EXPECT_EQ(platform.read_ie_proxy_settings(), without_http);
  using quellor::log::Level;
  using quellor::log::Target;
  EXPECT_EQ(log.records(),
            (std::vector<quellor::log::Record>{
                {Level::Warning, Target::Resolver,
                 "desktop proxy settings: the http host \"***@proxy.test\" is not a host name or "
                 "IP address; ignored"}}));

  watcher.reset();
}

}  // namespace
