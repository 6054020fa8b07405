// The program's client settings and the fixed proxy route.
#include "network/http/build_http_client.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "network/policy/choose_proxy.h"

namespace client::network {

HttpClientConfig configure_http_client(HttpClientConfig config) {
  // Only the connect limit is set here; every other field passes through as the caller gave it.
  config.connect_limit = kHttpConnectLimit;
  return config;
}

HttpClientConfig apply_proxy_route(HttpClientConfig config, std::optional<std::string_view> route) {
  // Reset first, so a ProxyFunction or an earlier proxy URL never survives; with no route the
  // client connects directly.
  config.proxy = std::monostate{};
  if (route) {
    common::Expected<common::ParsedUrl, common::UrlError> proxy = common::ParsedUrl::parse(*route);
    if (!proxy || !proxy_url_acceptable(*proxy)) {
      throw std::logic_error("validated proxy URL");
    }
    config.proxy = std::move(*proxy);
  }
  return config;
}

common::Expected<HttpClient, HttpError> build_http_client(
    std::optional<std::string_view> route, std::chrono::steady_clock::duration time_limit,
    ConnectOptions options) {
  // The whole-request limit and the connect options are written after the proxy route, over
  // whatever the fresh config held.
  HttpClientConfig config = apply_proxy_route(configure_http_client({}), route);
  config.time_limit = time_limit;
  config.connect = std::move(options);
  return HttpClient::build(std::move(config));
}

}  // namespace client::network
