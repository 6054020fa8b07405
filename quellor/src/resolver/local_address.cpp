// The route probe behind the resolver's local address.
#include "resolver/local_address.h"

#include "pac/pac_engine_host.h"
#include "types/ip_address.h"

namespace quellor {

// Only IPv4 targets are probed: a target that does not parse, or parses as IPv6, gives no address,
// and so does a failed local_address_towards; otherwise the local address towards the target comes
// back as text.
std::optional<std::string> probe_local_address(std::string_view target_ip, std::uint16_t port) {
  const std::optional<IpAddress> target = parse_ip_address(target_ip);
  if (!target || target->family != IpAddress::Family::V4) {
    return std::nullopt;
  }
  const std::optional<IpAddress> local = local_address_towards(*target, port);
  if (!local) {
    return std::nullopt;
  }
  return format_ip_address(*local);
}

}  // namespace quellor
