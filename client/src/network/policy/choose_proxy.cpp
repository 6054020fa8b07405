// choose_proxy and the acceptance rule for proxy URLs.
#include "network/policy/choose_proxy.h"

#include <string>
#include <string_view>

namespace client::network {

bool proxy_url_acceptable(const common::ParsedUrl& url) {
  const std::string_view scheme = url.scheme();
  const bool http = scheme == "http" || scheme == "https";
  const bool socks = scheme == "socks5" || scheme == "socks5h";
  if ((!http && !socks) || !url.has_host()) {
    return false;
  }
  // The parser drops a port equal to http's or https's default, so for those schemes an absent
  // port is the default; the SOCKS schemes have no default and must name one.
  if (socks && !url.port()) {
    return false;
  }
  const auto again = common::ParsedUrl::parse(url.text());
  return again && *again == url;
}

common::Expected<Route, common::Code> choose_proxy(const quellor::ProxyEntry& entry) {
  std::string text;
  switch (entry.kind()) {
    case quellor::ProxyEntry::Kind::Direct:
      return Route();
    case quellor::ProxyEntry::Kind::Http:
      text = entry.address().find("://") != std::string::npos ? entry.address()
                                                               : "http://" + entry.address();
      break;
    case quellor::ProxyEntry::Kind::Socks:
      text = entry.address().find("://") != std::string::npos ? entry.address()
                                                               : "socks5h://" + entry.address();
      break;
  }
  auto url = common::ParsedUrl::parse(text);
  if (!url || !proxy_url_acceptable(*url)) {
    return common::fail(kNetworkProxyUnavailable);
  }
  return Route(std::move(*url));
}

}  // namespace client::network
