// Target URL normalisation and the loopback test.
#include "network/policy/target_url.h"

#include <string_view>

#include "network/policy/route.h"

namespace client::network {

// Works on a copy, so the caller's URL keeps its scheme.
common::Expected<common::ParsedUrl, common::Code> normalize_target_url(
    const common::ParsedUrl& url) {
  common::ParsedUrl copy = url;
  const std::string_view scheme = copy.scheme();
  std::string_view lookup_scheme;
  // ws is looked up as http and wss as https, while http and https stay as they are. Any other
  // scheme, ftp for example, fails before the copy is changed.
  if (scheme == "ws" || scheme == "http") {
    lookup_scheme = "http";
  } else if (scheme == "wss" || scheme == "https") {
    lookup_scheme = "https";
  } else {
    return common::fail(kNetworkProxyUnavailable);
  }
  // A scheme change that the parser refuses fails the same way as an unknown scheme, and so does a
  // URL without a host.
  if (!copy.set_scheme(lookup_scheme) || !copy.has_host()) {
    return common::fail(kNetworkProxyUnavailable);
  }
  return copy;
}

bool is_loopback_target(const common::ParsedUrl& url) {
  const std::string_view host = url.host();
  // The answer rests on the parser's host classification, not on the text: a Domain host such as
  // "127.1" is compared only with "localhost".
  switch (url.host_kind()) {
    case common::UrlHostKind::Domain:
      return host == "localhost";
    case common::UrlHostKind::Ipv4:
      // A dotted quad: the first byte is the text before the first dot.
      return host.starts_with("127.");
    case common::UrlHostKind::Ipv6:
      // The host text is compared with its brackets included.
      return host == "[::1]";
    case common::UrlHostKind::None:
      return false;
  }
  return false;
}

}  // namespace client::network
