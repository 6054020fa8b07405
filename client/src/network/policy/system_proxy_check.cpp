// The system-proxy gate: its report cache and its decision.
#include "network/policy/system_proxy_check.h"

#include <utility>

#include "network/policy/route.h"
#include "types/auto_config_outcome.h"

namespace client::network {

common::Expected<void, common::Code> decide_direct(const quellor::SystemProxyReport& report,
                                                   const common::ParsedUrl& url,
                                                   SelectionResolver& resolver) {
  const quellor::EnvironmentReport& environment = report.environment;
  // A variable that exists decides even when its value was refused: the resolver's own answer
  // came from its source order (an empty http_proxy, say, meaning "no proxy"), and this gate only
  // confirms it.
  if (environment.all_proxy.variable) {
    return {};
  }
  const quellor::EnvVarRecord& scheme_record =
      url.scheme() == "https" ? environment.https_proxy : environment.http_proxy;
  if (scheme_record.variable) {
    return {};
  }
  for (const quellor::AutoConfigOutcome* outcome :
       {&report.auto_config_url, &report.dhcp, &report.wpad}) {
    if (quellor::is_failure(outcome->status)) {
      return common::fail(kNetworkProxyUnavailable);
    }
  }
  if (!report.effective_script) {
    return {};
  }
  const ResolveOutcome answer = resolver.evaluate_script(report.effective_script->script, url);
  if (!answer || answer->empty() || !answer->front().is_direct()) {
    return common::fail(kNetworkProxyUnavailable);
  }
  return {};
}

SystemProxyCheck::SystemProxyCheck(std::shared_ptr<SelectionResolver> resolver,
                                   std::shared_ptr<common::MonotonicClock> clock)
    : resolver_(std::move(resolver)), clock_(std::move(clock)) {}

common::Expected<void, common::Code> SystemProxyCheck::check(const common::ParsedUrl& url) {
  try {
    // Read before the lock is taken; the report taken under the lock carries this generation.
    const std::uint64_t generation = resolver_->generation();
    return check_under_lock(url, generation);
  } catch (...) {
    // A throw under the lock has poisoned it on the way out (see check_under_lock).
    return common::fail(kNetworkProxyUnavailable);
  }
}

common::Expected<void, common::Code> SystemProxyCheck::check_under_lock(
    const common::ParsedUrl& url, std::uint64_t generation) {
  auto cache = cache_.lock();
  if (cache.poisoned()) {
    return common::fail(kNetworkProxyUnavailable);
  }
  const common::MonotonicClock::time_point now = clock_->now();
  if (!cache->report || cache->generation != generation ||
      now - cache->taken_at >= kSystemProxyReportLifetime) {
    // Taken while the lock is held: concurrent checks wait for this report instead of taking
    // their own. The report is stamped with the time its taking began.
    quellor::SystemProxyReport report = resolver_->system_settings();
    cache->report = std::move(report);
    cache->taken_at = now;
    cache->generation = generation;
  }
  return decide_direct(*cache->report, url, *resolver_);
}

}  // namespace client::network
