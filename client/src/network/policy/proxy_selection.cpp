// resolve_proxy_async, proxy_for_request and the process-wide selection.
#include "network/policy/proxy_selection.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

#include "kit/blocking_pool.h"
#include "kit/time.h"
#include "network/policy/choose_proxy.h"
#include "network/policy/target_url.h"

namespace client::network {

namespace {

using RouteResult = common::Expected<Route, common::Code>;

std::shared_ptr<common::MonotonicClock> or_steady_clock(
    std::shared_ptr<common::MonotonicClock> clock) {
  if (clock) {
    return clock;
  }
  // The process's clock is never destroyed: an alias that owns nothing.
  return std::shared_ptr<common::MonotonicClock>(std::shared_ptr<void>(), &common::steady_clock());
}

common::ParsedUrl sink_proxy() {
  // A constant text that always parses.
  return common::ParsedUrl::parse(kSinkProxy).value();
}

}  // namespace

ProxySelection::ProxySelection(std::shared_ptr<SelectionResolver> resolver,
                               std::shared_ptr<common::MonotonicClock> clock,
                               SelectionLimits limits)
    : resolver_(std::move(resolver)),
      check_(std::make_shared<SystemProxyCheck>(resolver_, or_steady_clock(std::move(clock)))),
      limits_(limits) {}

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there: Asio releases the
// frame with the matching aligned delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// The resolver's asynchronous resolution as a task of our own, so that a resolver that throws
// does so where within() catches it.
kit::Task<ResolveOutcome> resolution(std::shared_ptr<SelectionResolver> resolver,
                                     common::ParsedUrl url) {
  co_return co_await resolver->resolve_async(std::move(url));
}

// The task's value, or none when the limit passed first (the task is then cancelled at its await
// point) or the task threw. The limit is a race with cancellation, so a task that is slow to
// notice cannot stretch it. A caller dropping this wait goes on unwinding.
template <class T>
kit::Task<std::optional<T>> within(kit::Task<T> task, std::chrono::steady_clock::duration limit) {
  try {
    kit::Task<kit::Expected<T, kit::TimedOut>> bounded =
        kit::with_timeout(std::move(task), limit);
    kit::Expected<T, kit::TimedOut> outcome = co_await std::move(bounded);
    if (outcome) {
      co_return std::move(*outcome);
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      throw;
    }
  } catch (...) {
    // A failing resolver or check fails this lookup only.
  }
  co_return std::nullopt;
}

}  // namespace

kit::Task<RouteResult> ProxySelection::resolve_proxy_async(common::ParsedUrl url) {
  auto target = normalize_target_url(url);
  if (!target) {
    co_return common::fail(target.error());
  }
  if (is_loopback_target(*target)) {
    co_return Route();
  }

  kit::Task<ResolveOutcome> resolving = resolution(resolver_, *target);
  kit::Task<std::optional<ResolveOutcome>> bounded_resolution =
      within(std::move(resolving), limits_.resolve);
  const std::optional<ResolveOutcome> resolved = co_await std::move(bounded_resolution);
  if (!resolved || !*resolved || (*resolved)->empty()) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  // Only the first entry counts: an unusable one fails even when a later one would do.
  RouteResult route = choose_proxy((*resolved)->front());
  if (!route || *route) {
    co_return route;
  }

  // A direct answer must pass the system-proxy check. It runs on the blocking pool; a check still
  // running at the limit keeps running there (its report still lands in the cache) and only this
  // waiter leaves.
  auto job = [check = check_, checked_url = *target] { return check->check(checked_url); };
  using Checked = kit::Expected<common::Expected<void, common::Code>, kit::TaskError>;
  kit::Task<Checked> checking = kit::run_blocking(std::move(job));
  kit::Task<std::optional<Checked>> bounded_check = within(std::move(checking), limits_.check);
  const std::optional<Checked> checked = co_await std::move(bounded_check);
  if (!checked || !*checked || !**checked) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  co_return Route();
}

#pragma GCC diagnostic pop

Route ProxySelection::proxy_for_request(const common::ParsedUrl& url) {
  try {
    auto target = normalize_target_url(url);
    if (!target) {
      return sink_proxy();
    }
    if (is_loopback_target(*target)) {
      return Route();
    }
    const ResolveOutcome resolved = resolver_->resolve(*target);
    if (!resolved || resolved->empty()) {
      return sink_proxy();
    }
    RouteResult route = choose_proxy(resolved->front());
    if (!route) {
      return sink_proxy();
    }
    if (*route) {
      return std::move(*route);
    }
    if (!check_->check(*target)) {
      return sink_proxy();
    }
    return Route();
  } catch (...) {
    // A throwing resolver: the request must fail, never go direct.
    return sink_proxy();
  }
}

common::Expected<void, common::Code> ProxySelection::check_system_proxy(
    const common::ParsedUrl& url) {
  return check_->check(url);
}

ProxySelection& global_proxy_selection() {
  // Never destroyed: checks abandoned on the blocking pool and the resolver's threads may still
  // use it while the process exits.
  static ProxySelection* const selection =
      new ProxySelection(selection_resolver_for(quellor::build_global_resolver()));
  return *selection;
}

kit::Task<common::Expected<Route, common::Code>> resolve_proxy_async(common::ParsedUrl url) {
  return global_proxy_selection().resolve_proxy_async(std::move(url));
}

Route proxy_for_request(const common::ParsedUrl& url) {
  return global_proxy_selection().proxy_for_request(url);
}

common::Expected<void, common::Code> check_system_proxy(const common::ParsedUrl& url) {
  return global_proxy_selection().check_system_proxy(url);
}

}  // namespace client::network
