// The environment's answer for one URL.
#include <cstdint>

#include "env/env_proxy_settings.h"

namespace quellor {

std::optional<ProxyList> env_proxy_for(const EnvProxySettings& settings,
                                       const common::ParsedUrl& url) {
  const std::string_view scheme = url.scheme();
  const std::optional<ProxyEntry>* candidate = &settings.all;
  if ((scheme == "http" || scheme == "ws") && settings.http) {
    candidate = &settings.http;
  } else if ((scheme == "https" || scheme == "wss") && settings.https) {
    candidate = &settings.https;
  }
  if (!*candidate || !url.has_host()) {
    return std::nullopt;
  }
  // The explicit port, else 80 for http and ws, 443 for https and wss, 21 for ftp, else 0.
  const std::uint16_t port = url.port_or_known_default().value_or(0);
  if (settings.no_proxy.matches(url.host(), port)) {
    return ProxyList{ProxyEntry::direct()};
  }
  return ProxyList{**candidate};
}

}  // namespace quellor
