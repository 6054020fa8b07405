// The test double of SystemProxyPlatform.
#include "system/fake_system_proxy.h"

#include <algorithm>
#include <utility>

namespace quellor {

// State shared by the fake and every watcher it hands out, all guarded by one mutex; a watcher
// holds its own reference, so it can still unregister after the fake itself is gone.
struct FakeSystemProxyPlatform::Shared {
  mutable std::mutex mu;
  SystemProxySettings settings;
  // The DHCP answer defaults to success with no URL; set_dhcp can replace it with an error text.
  common::Expected<std::optional<std::string>, std::string> dhcp = std::optional<std::string>();
  std::vector<std::string> suffixes;
  bool watchers_fail = false;
  std::size_t settings_reads = 0;
  std::size_t dhcp_queries = 0;
  std::size_t suffix_queries = 0;
  // Counts every call to start_settings_watcher, including those made after fail_watchers, and
  // doubles as the next watcher id, so ids are never reused.
  std::size_t watchers_started = 0;
  // Live watchers' callbacks, by the watcher's id.
  std::vector<std::pair<std::size_t, std::shared_ptr<const SettingsChanged>>> watchers;
};

namespace {

// A watcher's only effect is on destruction: it removes the entry carrying its id. If it was never
// registered, the removal finds nothing.
class FakeWatcher final : public SettingsWatcher {
 public:
  FakeWatcher(std::shared_ptr<FakeSystemProxyPlatform::Shared> shared, std::size_t id)
      : shared_(std::move(shared)), id_(id) {}
  ~FakeWatcher() override {
    std::lock_guard lock(shared_->mu);
    std::erase_if(shared_->watchers, [&](const auto& entry) { return entry.first == id_; });
  }

 private:
  std::shared_ptr<FakeSystemProxyPlatform::Shared> shared_;
  std::size_t id_;
};

}  // namespace

FakeSystemProxyPlatform::FakeSystemProxyPlatform() : shared_(std::make_shared<Shared>()) {}

void FakeSystemProxyPlatform::set_settings(SystemProxySettings settings) {
  std::lock_guard lock(shared_->mu);
  shared_->settings = std::move(settings);
}

void FakeSystemProxyPlatform::set_dhcp(
    common::Expected<std::optional<std::string>, std::string> answer) {
  std::lock_guard lock(shared_->mu);
  shared_->dhcp = std::move(answer);
}

void FakeSystemProxyPlatform::set_dns_suffixes(std::vector<std::string> suffixes) {
  std::lock_guard lock(shared_->mu);
  shared_->suffixes = std::move(suffixes);
}

void FakeSystemProxyPlatform::fail_watchers() {
  std::lock_guard lock(shared_->mu);
  shared_->watchers_fail = true;
}

// The callback pointers are copied under the lock and called outside it; the copies keep each
// callback alive even if its watcher is destroyed during the loop.
void FakeSystemProxyPlatform::notify_change() {
  std::vector<std::shared_ptr<const SettingsChanged>> callbacks;
  {
    std::lock_guard lock(shared_->mu);
    for (const auto& entry : shared_->watchers) {
      callbacks.push_back(entry.second);
    }
  }
  // Outside the lock, so that a callback may use the fake.
  for (const auto& callback : callbacks) {
    // A callback that tests false is skipped instead of called.
    if (*callback) {
      (*callback)();
    }
  }
}

std::size_t FakeSystemProxyPlatform::settings_reads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->settings_reads;
}

std::size_t FakeSystemProxyPlatform::dhcp_queries() const {
  std::lock_guard lock(shared_->mu);
  return shared_->dhcp_queries;
}

std::size_t FakeSystemProxyPlatform::suffix_queries() const {
  std::lock_guard lock(shared_->mu);
  return shared_->suffix_queries;
}

std::size_t FakeSystemProxyPlatform::watchers_started() const {
  std::lock_guard lock(shared_->mu);
  return shared_->watchers_started;
}

std::size_t FakeSystemProxyPlatform::live_watchers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->watchers.size();
}

// Each read is counted and returns a copy of the current settings, so later set_settings calls do
// not change what a caller already holds.
SystemProxySettings FakeSystemProxyPlatform::read_ie_proxy_settings() {
  std::lock_guard lock(shared_->mu);
  ++shared_->settings_reads;
  return shared_->settings;
}

common::Expected<std::optional<std::string>, std::string>
FakeSystemProxyPlatform::detect_autoproxy_url() {
  std::lock_guard lock(shared_->mu);
  ++shared_->dhcp_queries;
  return shared_->dhcp;
}

std::vector<std::string> FakeSystemProxyPlatform::dns_suffixes() {
  std::lock_guard lock(shared_->mu);
  ++shared_->suffix_queries;
  return shared_->suffixes;
}

std::unique_ptr<SettingsWatcher> FakeSystemProxyPlatform::start_settings_watcher(
    SettingsChanged on_change) {
  std::lock_guard lock(shared_->mu);
  // Post-increment gives the first watcher id 0. With fail_watchers set, a watcher is still
  // returned but never registered, so notify_change does not reach it and live_watchers does not
  // count it.
  const std::size_t id = shared_->watchers_started++;
  if (!shared_->watchers_fail) {
    shared_->watchers.emplace_back(id,
                                   std::make_shared<const SettingsChanged>(std::move(on_change)));
  }
  return std::make_unique<FakeWatcher>(shared_, id);
}

}  // namespace quellor
