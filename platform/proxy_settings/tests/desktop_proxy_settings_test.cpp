// Tests of the desktop proxy settings reader and watcher against a private keyfile settings store
// that another process (the gsettings tool) writes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../../tests/support/eventually.h"
#include "common/named_thread.h"
#include "keyfile_test_support.h"
#include "platform/proxy_settings/desktop_proxy_settings.h"

namespace {

using namespace std::chrono_literals;
using platform::proxy_settings::DesktopProxySettings;
using platform::proxy_settings::DesktopProxyWatcher;
using platform::proxy_settings::read_desktop_proxy_settings;
using test_support::kPatience;

const std::string kSchema = "org.gnome.system.proxy";

// Counts watcher calls and remembers the thread they came from.
class Changes {
 public:
  std::function<void()> callback() {
    return [shared = shared_] {
      {
        std::lock_guard lock(shared->mu);
        ++shared->count;
        shared->thread = common::current_thread_name();
      }
      shared->cv.notify_all();
    };
  }

  int count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->count;
  }

  std::string thread() const {
    std::lock_guard lock(shared_->mu);
    return shared_->thread;
  }

  // Waits until more than `seen` calls have arrived.
  bool wait_beyond(int seen, std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] { return shared_->count > seen; });
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::string thread;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The store refreshes itself from the file when it notices the write; reads catch up shortly
// after the first change signal (the patience only bounds a wait that never ends).
std::optional<DesktopProxySettings> read_until(const DesktopProxySettings& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto read = read_desktop_proxy_settings();
  while (read != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    read = read_desktop_proxy_settings();
  }
  return read;
}

class DesktopProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = proxy_settings_test::private_store_problem();
    ASSERT_EQ(problem, "") << "refusing to touch real settings";
  }
};

TEST_F(DesktopProxySettingsTest, MissingSchemaReadsAsAbsentAndIsNeverWatched) {
  EXPECT_EQ(read_desktop_proxy_settings("org.veltaro.test.absent"), std::nullopt);
  Changes changes;
  auto watcher =
      DesktopProxyWatcher::start("proxy-watch", changes.callback(), "org.veltaro.test.absent");
  ASSERT_NE(watcher, nullptr);
  EXPECT_FALSE(watcher->watching());
  watcher.reset();
  EXPECT_EQ(changes.count(), 0);
}

// One scenario in one case: the first settings object of the process decides which main context
// the store refreshes on, so the watcher must come first, as it does in the client.
TEST_F(DesktopProxySettingsTest, WatcherReportsChangesMadeByAnotherProcessAndReadsFollow) {
  proxy_settings_test::clear_private_store();
  Changes changes;
  auto watcher = DesktopProxyWatcher::start("proxy-watch", changes.callback());
  ASSERT_TRUE(watcher->watching());

  // Nothing stored yet: the schema's defaults.
  const auto defaults = read_desktop_proxy_settings();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->mode, "none");
  EXPECT_EQ(defaults->autoconfig_url, "");
  EXPECT_EQ(defaults->http.host, "");
  EXPECT_EQ(defaults->http.port, 8080);
  EXPECT_EQ(defaults->socks.port, 0);
  EXPECT_EQ(defaults->http_authentication,
            (platform::proxy_settings::DesktopProxyAuthentication{false, "", ""}));
  EXPECT_EQ(changes.count(), 0);

  using proxy_settings_test::gsettings_set;
  ASSERT_EQ(gsettings_set(kSchema + ".http", "host", "proxy.test"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".http", "port", "3128"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".https", "host", "::1"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".https", "port", "8443"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".socks", "host", "socks.test"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".socks", "port", "1080"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".http", "use-authentication", "true"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".http", "authentication-user", "'ann'"), "");
  ASSERT_EQ(gsettings_set(kSchema + ".http", "authentication-password", "'p@ss w:rd'"), "");
  ASSERT_EQ(gsettings_set(kSchema, "ignore-hosts", "['localhost', '*.corp.test']"), "");
  ASSERT_EQ(gsettings_set(kSchema, "mode", "manual"), "");

  ASSERT_TRUE(changes.wait_beyond(0, kPatience)) << "no change reported";
  EXPECT_EQ(changes.thread(), "proxy-watch");
  DesktopProxySettings manual;
  manual.mode = "manual";
  manual.ignore_hosts = {"localhost", "*.corp.test"};
  manual.http = {"proxy.test", 3128};
  manual.https = {"::1", 8443};
  manual.socks = {"socks.test", 1080};
  manual.http_authentication = {true, "ann", "p@ss w:rd"};
  EXPECT_EQ(read_until(manual), manual);

  // A later change is reported too, and read back.
  const int seen = changes.count();
  ASSERT_EQ(gsettings_set(kSchema, "autoconfig-url", "http://pac.test/proxy.pac"), "");
  ASSERT_EQ(gsettings_set(kSchema, "mode", "auto"), "");
  ASSERT_TRUE(changes.wait_beyond(seen, kPatience)) << "second change not reported";
  DesktopProxySettings automatic = manual;
  automatic.mode = "auto";
  automatic.autoconfig_url = "http://pac.test/proxy.pac";
  EXPECT_EQ(read_until(automatic), automatic);

  // Stopping a watcher that is waiting for events ends its thread.
  watcher.reset();
}

}  // namespace
