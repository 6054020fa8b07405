// The host of a URL as the connections take it, and the peer a TLS connection to it must prove.
#pragma once

#include <optional>
#include <string>

#include "common/parsed_url.h"
#include "network/tunnel/tls_stream.h"

namespace client::network {

struct UrlHost {
  std::string name;    // an IPv6 literal without its brackets
  bool is_ip = false;  // an address literal, never looked up
};

inline UrlHost url_host(const common::ParsedUrl& url) {
  UrlHost host{std::string(url.host()), url.host_kind() == common::UrlHostKind::Ipv4 ||
                                            url.host_kind() == common::UrlHostKind::Ipv6};
  if (url.host_kind() == common::UrlHostKind::Ipv6) {
    host.name = host.name.substr(1, host.name.size() - 2);
  }
  return host;
}

// An address is checked as itself; a name must be a valid server name (absent otherwise).
inline std::optional<std::string> tls_peer(const UrlHost& host) {
  return host.is_ip ? std::optional(host.name) : tls_server_name(host.name);
}

}  // namespace client::network
