// BypassList: the destinations for which a configured proxy must not be used (the no_proxy
// variable, the desktop's ignored hosts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/ip_address.h"

namespace quellor {

struct BypassRule {
  // Exactly this host (ASCII lower case).
  struct Host {
    std::string host;
    std::optional<std::uint16_t> port;
    friend bool operator==(const Host&, const Host&) = default;
  };
  // The domain itself and every name below it; the suffix has no leading "*." or ".".
  struct DomainSuffix {
    std::string suffix;
    std::optional<std::uint16_t> port;
    friend bool operator==(const DomainSuffix&, const DomainSuffix&) = default;
  };
  // Host names matching a pattern in which "*" stands for any run of characters.
  struct Pattern {
    std::string pattern;
    std::optional<std::uint16_t> port;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  // IP address literals inside the network, on any port.
  struct Network {
    IpAddress address;
    std::uint8_t prefix_len = 0;
    friend bool operator==(const Network&, const Network&) = default;
  };

  std::variant<Host, DomainSuffix, Pattern, Network> rule;
  friend bool operator==(const BypassRule&, const BypassRule&) = default;
};

class BypassList {
 public:
  // Matches nothing.
  BypassList() = default;

  // Reads entries separated by ";" or ","; never fails: an entry that fits no other form becomes
  // a Host rule, which only a host spelled exactly like it can match.
  static BypassList parse(std::string_view text);

  // Whether a request to host (as a URL serialises it; an IPv6 host may keep its brackets) on
  // port must bypass the proxy. The caller completes a missing port with the scheme's default.
  bool matches(std::string_view host, std::uint16_t port) const;

  const std::vector<BypassRule>& rules() const { return rules_; }
  // The entry "*": every destination matches.
  bool match_all() const { return match_all_; }
  // The entry "<local>": plain host names (no dot, not an IP address) match.
  bool local() const { return local_; }

  friend bool operator==(const BypassList&, const BypassList&) = default;

 private:
  std::vector<BypassRule> rules_;
  bool match_all_ = false;
  bool local_ = false;
};

}  // namespace quellor
