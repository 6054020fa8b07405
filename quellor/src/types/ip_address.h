// IP address literals: the one parser every rule of proxy resolution uses to tell an address from
// a name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quellor {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first 4 bytes, the rest stay 0.
  std::array<std::uint8_t, 16> bytes{};

  std::size_t size() const { return family == Family::V4 ? 4 : 16; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The platform's standard textual forms, read by inet_pton: a dotted quad of four decimal parts
// (no leading zeros, no shortened forms), or an IPv6 address without brackets or zone. Anything
// else, an embedded NUL included, is no address.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace quellor
