// The list of cached clients: lookup oldest first, build under the lock, oldest out at eight.
#include "network/http/cached_client_list.h"

#include <utility>

namespace client::network {

common::Expected<HttpClient> CachedClientList::client_for(
    std::optional<std::string_view> route, std::chrono::steady_clock::duration time_limit,
    common::Code unavailable) {
  auto clients = clients_.lock();
  if (clients.poisoned()) {
    return common::fail(unavailable);
  }
  for (const CachedClient& cached : *clients) {
    if (cached.route == route) {
      return cached.client;
    }
  }
  // Built under the lock: a builder that throws poisons the list instead of leaving it half
  // changed.
  common::Expected<HttpClient, HttpError> built = build_(route, time_limit);
  if (!built) {
    return common::fail(unavailable);
  }
  if (clients->size() >= kCapacity) {
    clients->erase(clients->begin());
  }
  clients->push_back(
      CachedClient{route ? std::optional<std::string>(*route) : std::nullopt, *built});
  return std::move(*built);
}

std::vector<std::optional<std::string>> CachedClientList::routes() {
  auto clients = clients_.lock();
  std::vector<std::optional<std::string>> out;
  if (!clients.poisoned()) {
    for (const CachedClient& cached : *clients) {
      out.push_back(cached.route);
    }
  }
  return out;
}

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<common::Expected<HttpClient>> CachedClientList::client_for_url(
    ProxySelection& selection, const common::ParsedUrl& url,
    std::chrono::steady_clock::duration time_limit, common::Code unavailable) {
  kit::Task<common::Expected<Route, common::Code>> resolving = selection.resolve_proxy_async(url);
  const common::Expected<Route, common::Code> route = co_await std::move(resolving);
  if (!route) {
    co_return common::fail(unavailable);
  }
  std::optional<std::string> route_text;
  if (*route) {
    route_text = (*route)->text();
  }
  co_return client_for(route_text, time_limit, unavailable);
}

#pragma GCC diagnostic pop

}  // namespace client::network
