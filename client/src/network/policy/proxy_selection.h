// ProxySelection: the route of every HTTP and websocket connection of the client, direct or
// through one proxy, taken from the resolver's answer for the target URL. A request whose route
// cannot be established with confidence fails; it never falls back to a direct connection.
#pragma once

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "network/policy/route.h"
#include "network/policy/selection_resolver.h"
#include "network/policy/system_proxy_check.h"

namespace client::network {

// How long a caller of resolve_proxy_async waits, at most, for each of its two steps.
struct SelectionLimits {
  // For the resolver's asynchronous resolution.
  std::chrono::steady_clock::duration resolve = std::chrono::seconds(5);
  // For the system-proxy check of a direct answer.
  std::chrono::steady_clock::duration check = std::chrono::seconds(5);
};

// The product uses the one process-wide instance (global_proxy_selection); every consumer takes a
// ProxySelection& that defaults to it, so that its tests can pass one built from fakes.
class ProxySelection {
 public:
  // An empty clock means the process's steady clock (it ages the system-proxy report).
  explicit ProxySelection(std::shared_ptr<SelectionResolver> resolver,
                          std::shared_ptr<common::MonotonicClock> clock = {},
                          SelectionLimits limits = {});
  ProxySelection(const ProxySelection&) = delete;
  ProxySelection& operator=(const ProxySelection&) = delete;

  // The route for a target URL. Loopback targets go direct without asking the resolver; other
  // targets take the first entry of the resolver's answer, within limits.resolve; a DIRECT answer
  // must also pass the system-proxy check, run on the runtime's blocking pool within
  // limits.check (a check that outlasts it runs on and still stores its report). Every failure
  // is kNetworkProxyUnavailable. The caller may drop the lookup at any await point: it returns
  // at once and leaves nothing waiting behind. The selection must outlive the lookup.
  kit::Task<common::Expected<Route, common::Code>> resolve_proxy_async(common::ParsedUrl url);

  // The HTTP client's per-request proxy function: blocking on the caller's thread. Absent for a
  // direct route, the chosen proxy, or kSinkProxy whenever no route can be established (a
  // throwing resolver included), so that the request fails instead of going direct.
  Route proxy_for_request(const common::ParsedUrl& url);

  // Blocking: whether connecting directly to the URL agrees with the system's proxy settings.
  common::Expected<void, common::Code> check_system_proxy(const common::ParsedUrl& url);

 private:
  const std::shared_ptr<SelectionResolver> resolver_;
  // Shared with checks that outlive their waiter on the blocking pool.
  const std::shared_ptr<SystemProxyCheck> check_;
  const SelectionLimits limits_;
};

// The process-wide selection over the application's one resolver (build_global_resolver), both
// built on the first call; it lives until the process ends and cannot be replaced.
ProxySelection& global_proxy_selection();

// The entry points of the process-wide selection.
kit::Task<common::Expected<Route, common::Code>> resolve_proxy_async(common::ParsedUrl url);
Route proxy_for_request(const common::ParsedUrl& url);
common::Expected<void, common::Code> check_system_proxy(const common::ParsedUrl& url);

}  // namespace client::network
