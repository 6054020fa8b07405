// IP literals through inet_pton, which needs a NUL-terminated copy of the text.
#include "types/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace quellor {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // The longest IPv6 text (eight groups of four digits with a dotted IPv4 tail) is 45 bytes.
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';

  IpAddress address;
  if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
    address.family = IpAddress::Family::V4;
    return address;
  }
  address.bytes = {};
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) {
    address.family = IpAddress::Family::V6;
    return address;
  }
  return std::nullopt;
}

}  // namespace quellor
