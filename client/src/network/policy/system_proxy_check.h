// The gate that every direct answer must pass: whether connecting directly to a URL agrees with
// the system's proxy configuration, on a report of that configuration shared for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/error.h"
#include "common/parsed_url.h"
#include "common/poison_mutex.h"
#include "network/policy/selection_resolver.h"
#include "resolver/system_proxy_report.h"

namespace client::network {

// How long one report of the system side serves, within one settings generation.
inline constexpr std::chrono::seconds kSystemProxyReportLifetime{30};

// The decision on one report, in order: an existing all_proxy variable passes; an existing
// https_proxy (for an https URL) or http_proxy (for any other scheme) variable passes, whether or
// not its value was accepted; a failed auto-configuration outcome (DHCP, WPAD or the configured
// URL) fails; no effective script passes; otherwise the script is evaluated for the URL and
// passes only when its first entry is DIRECT. The manual proxy settings are not consulted.
common::Expected<void, common::Code> decide_direct(const quellor::SystemProxyReport& report,
                                                   const common::ParsedUrl& url,
                                                   SelectionResolver& resolver);

// One report cache under one lock. The lock is held while a fresh report is taken and while it is
// decided on, so that concurrent checks wait for one report and share it. A resolver call that
// throws under the lock poisons it: that check fails, and so does every later one, without asking
// the resolver again.
class SystemProxyCheck {
 public:
  SystemProxyCheck(std::shared_ptr<SelectionResolver> resolver,
                   std::shared_ptr<common::MonotonicClock> clock);

  // Blocking. Reuses the stored report while the settings generation is the one it was taken
  // under and it is younger than kSystemProxyReportLifetime; otherwise takes a new one. Never
  // throws: every failure is kNetworkProxyUnavailable.
  common::Expected<void, common::Code> check(const common::ParsedUrl& url);

 private:
  struct Cache {
    common::MonotonicClock::time_point taken_at{};
    std::uint64_t generation = 0;
    std::optional<quellor::SystemProxyReport> report;
  };

  common::Expected<void, common::Code> check_under_lock(const common::ParsedUrl& url,
                                                        std::uint64_t generation);

  const std::shared_ptr<SelectionResolver> resolver_;
  const std::shared_ptr<common::MonotonicClock> clock_;
  common::PoisonMutex<Cache> cache_;
};

}  // namespace client::network
