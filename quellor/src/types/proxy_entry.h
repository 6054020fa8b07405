// ProxyEntry and ProxyList: one way of reaching a destination, and the ordered answer of one
// resolution.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quellor {

class ProxyEntry {
 public:
  enum class Kind : std::uint8_t {
    Direct,  // no proxy
    Http,    // an HTTP proxy: "host:port", or "https://host:port" for a TLS proxy
    Socks,   // a SOCKS proxy: "host:port"
  };

  static ProxyEntry direct() { return ProxyEntry(Kind::Direct, {}); }
  // The address is not checked here; the transport checks it when it turns it into a proxy URL.
  static ProxyEntry http(std::string address) { return ProxyEntry(Kind::Http, std::move(address)); }
  static ProxyEntry socks(std::string address) {
    return ProxyEntry(Kind::Socks, std::move(address));
  }

  Kind kind() const { return kind_; }
  bool is_direct() const { return kind_ == Kind::Direct; }
  // The proxy address; empty for Direct.
  const std::string& address() const { return address_; }

  // Equal kinds and byte-equal addresses (all Direct entries are equal).
  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;

 private:
  ProxyEntry(Kind kind, std::string address) : kind_(kind), address_(std::move(address)) {}

  Kind kind_;
  std::string address_;
};

// Most preferred first, in the order of its source; duplicates stay. A resolution never answers
// an empty list, but a parsed PAC answer may be one.
using ProxyList = std::vector<ProxyEntry>;

}  // namespace quellor
