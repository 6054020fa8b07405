// The resolver's own IP address, as PAC scripts see it through myIpAddress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellor {

// The address the system would send from towards target_ip:port: a UDP socket bound to
// "0.0.0.0:0" is connected there (connecting a UDP socket sends nothing) and its local address
// read back as text. None on any failure, an unusable target included.
std::optional<std::string> probe_local_address(std::string_view target_ip = "8.8.8.8",
                                               std::uint16_t port = 53);

}  // namespace quellor
