// CachedClientList: the HTTP clients a caller keeps, one per route, oldest first, at most eight.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/parsed_url.h"
#include "common/poison_mutex.h"
#include "kit/asio.h"
#include "network/http/http_client.h"
#include "network/policy/proxy_selection.h"

namespace client::network {

// Builds a client for a route (absent: direct; otherwise the proxy URL's text) with a
// whole-request time limit: build_http_client, with the connect options of the list's owner.
using HttpClientBuilder = std::function<common::Expected<HttpClient, HttpError>(
    std::optional<std::string_view> route, std::chrono::steady_clock::duration time_limit)>;

// The sign-in state and the service API client each keep one. A lookup searches from the oldest
// for the same route (both direct, or equal proxy URL texts byte for byte); on a miss the client
// is built while the list's lock is held, so exchanges that need a new client wait for each
// other; the lock is never held while a request runs. Clients are shared by reference: one
// dropped from the list finishes the exchange it carries.
class CachedClientList {
 public:
  static constexpr std::size_t kCapacity = 8;

  explicit CachedClientList(HttpClientBuilder build) : build_(std::move(build)) {}

  // The listed client of the route, or a new one built with time_limit and appended (the oldest
  // removed first when kCapacity are listed). A failed build leaves the list as it was; a
  // poisoned lock (a builder that threw) touches nothing. Both answer `unavailable`, the
  // caller's transport code.
  common::Expected<HttpClient> client_for(std::optional<std::string_view> route,
                                          std::chrono::steady_clock::duration time_limit,
                                          common::Code unavailable);

  // The listed routes, oldest first; empty when the lock is poisoned.
  std::vector<std::optional<std::string>> routes();

  // The client for a request to `url`: the route `selection` chooses for it, then client_for.
  // A failed route lookup also answers `unavailable`.
  kit::Task<common::Expected<HttpClient>> client_for_url(
      ProxySelection& selection, const common::ParsedUrl& url,
      std::chrono::steady_clock::duration time_limit, common::Code unavailable);

 private:
  HttpClientBuilder build_;
  common::PoisonMutex<std::vector<CachedClient>> clients_;
};

}  // namespace client::network
