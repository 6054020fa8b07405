// A SystemProxyPlatform for tests: answers what the test sets, counts the calls, and reports a
// settings change to every live watcher when the test says so.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system/system_proxy_platform.h"

namespace quellor {

class FakeSystemProxyPlatform final : public SystemProxyPlatform {
 public:
  FakeSystemProxyPlatform();

  void set_settings(SystemProxySettings settings);
  void set_dhcp(common::Expected<std::optional<std::string>, std::string> answer);
  // Returned as given (the cleaning is the real platforms' business).
  void set_dns_suffixes(std::vector<std::string> suffixes);
  // Later watchers start without a thread and never call.
  void fail_watchers();

  // Calls on_change of every live watcher, on the calling thread, as one settings change.
  void notify_change();

  std::size_t settings_reads() const;
  std::size_t dhcp_queries() const;
  std::size_t suffix_queries() const;
  std::size_t watchers_started() const;
  std::size_t live_watchers() const;

  SystemProxySettings read_ie_proxy_settings() override;
  common::Expected<std::optional<std::string>, std::string> detect_autoproxy_url() override;
  std::vector<std::string> dns_suffixes() override;
  std::unique_ptr<SettingsWatcher> start_settings_watcher(SettingsChanged on_change) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quellor
