// The system's name resolution and route probe for the PAC engine.
#include "pac/pac_engine_host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quellor {
namespace {

// Owns one descriptor and closes it on destruction, so each early return in the route probe
// releases the socket; copying is deleted so it is closed once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    // A failed socket() gives -1, which is never passed to close.
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<IpAddress> pac_system_resolve(const std::string& host) {
  std::vector<IpAddress> addresses;
  // A name with a NUL byte would be cut short by c_str(), so it and the empty name return no
  // addresses.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return addresses;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // On failure nothing was allocated, so returning here without freeaddrinfo is correct.
  if (::getaddrinfo(host.c_str(), "0", &hints, &list) != 0) {
    return addresses;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IpAddress address;
    // The length check comes before the cast, so a short entry is never read as a full socket
    // address.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address.family = IpAddress::Family::V4;
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      address.family = IpAddress::Family::V6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      // Families other than IPv4 and IPv6 are skipped, not reported.
      continue;
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return addresses;
}

std::optional<IpAddress> local_address_towards(const IpAddress& peer, std::uint16_t port) {
  const bool v4 = peer.family == IpAddress::Family::V4;
  // The socket's family follows the peer's, so the probe answers in the same family it was asked
  // about.
  const Socket socket(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    return std::nullopt;
  }
  sockaddr_storage any{};
  sockaddr_storage target{};
  socklen_t length = 0;
  if (v4) {
    reinterpret_cast<sockaddr_in*>(&any)->sin_family = AF_INET;
    auto* t = reinterpret_cast<sockaddr_in*>(&target);
    t->sin_family = AF_INET;
    t->sin_port = htons(port);
    std::memcpy(&t->sin_addr, peer.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6*>(&any)->sin6_family = AF_INET6;
    auto* t = reinterpret_cast<sockaddr_in6*>(&target);
    t->sin6_family = AF_INET6;
    t->sin6_port = htons(port);
    std::memcpy(&t->sin6_addr, peer.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  // Binding to the unspecified address with port zero leaves the kernel to choose the source;
  // connecting a UDP socket sends nothing and only fixes the route.
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), length) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return std::nullopt;
  }
  IpAddress address;
  address.family = peer.family;
  if (v4) {
    // A local address of another family is refused rather than copied with the wrong size.
    if (local.ss_family != AF_INET) {
      return std::nullopt;
    }
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, 4);
  } else {
    if (local.ss_family != AF_INET6) {
      return std::nullopt;
    }
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr,
                16);
  }
  // An unspecified result means no source was chosen, so it counts as no address.
  if (address == IpAddress{peer.family, {}}) {
    return std::nullopt;
  }
  return address;
}

std::optional<IpAddress> pac_native_my_ip(IpAddress::Family family) {
  // The fixed public resolver address only selects a route; port 53 is never contacted.
  const std::optional<IpAddress> dns_server = parse_ip_address(
      family == IpAddress::Family::V4 ? "8.8.8.8" : "2001:4860:4860::8888");
  if (!dns_server) {
    return std::nullopt;
  }
  return local_address_towards(*dns_server, 53);
}

std::string format_ip_address(const IpAddress& address) {
  // INET6_ADDRSTRLEN is large enough for both the dotted quad and the longest IPv6 text.
  char buffer[INET6_ADDRSTRLEN] = {};
  const bool v4 = address.family == IpAddress::Family::V4;
  if (::inet_ntop(v4 ? AF_INET : AF_INET6, address.bytes.data(), buffer, sizeof buffer) ==
      nullptr) {
    // When inet_ntop fails the caller gets an empty string.
    return {};
  }
  return buffer;
}

}  // namespace quellor
