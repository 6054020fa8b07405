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

}  // namespace client::network
