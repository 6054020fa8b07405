// What the PAC engine asks of its host: host-name resolution and the local address, as
// replaceable functions with the system's implementations behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "types/ip_address.h"

namespace quellor {

// Every address of a host name in the resolver's order; empty when the lookup fails. Never called
// with an IP literal (the engine answers those itself).
using PacHostResolver = std::function<std::vector<IpAddress>(const std::string& host)>;

// The local address of one family, or nothing.
using PacLocalAddressProbe = std::function<std::optional<IpAddress>(IpAddress::Family family)>;

// The system resolver: getaddrinfo for port 0 in all address families. A name with a NUL byte
// is not looked up.
std::vector<IpAddress> pac_system_resolve(const std::string& host);

// The route probe: a UDP socket bound to the peer family's unspecified address and connected to
// peer:port (no packet is sent; connecting only picks the route) tells the local address the
// system would send from. Nothing when any step fails or the address is unspecified.
std::optional<IpAddress> local_address_towards(const IpAddress& peer, std::uint16_t port);

// The route probe towards a public DNS server of the family.
std::optional<IpAddress> pac_native_my_ip(IpAddress::Family family);

// The standard text of an address: a dotted quad, or the shortest lower-case IPv6 form.
std::string format_ip_address(const IpAddress& address);

}  // namespace quellor
