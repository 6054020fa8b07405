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

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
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
  if (host.empty() || host.find('\0') != std::string::npos) {
    return addresses;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), "0", &hints, &list) != 0) {
    return addresses;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IpAddress address;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address.family = IpAddress::Family::V4;
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      address.family = IpAddress::Family::V6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return addresses;
}

std::optional<IpAddress> pac_native_my_ip(IpAddress::Family family) {
  const bool v4 = family == IpAddress::Family::V4;
  const Socket socket(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    return std::nullopt;
  }
  sockaddr_storage any{};
  sockaddr_storage peer{};
  socklen_t length = 0;
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    p->sin_family = AF_INET;
    p->sin_port = htons(53);
    ::inet_pton(AF_INET, "8.8.8.8", &p->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
    p->sin6_family = AF_INET6;
    p->sin6_port = htons(53);
    ::inet_pton(AF_INET6, "2001:4860:4860::8888", &p->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), length) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return std::nullopt;
  }
  IpAddress address;
  address.family = family;
  if (v4) {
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
  if (address == IpAddress{family, {}}) {
    return std::nullopt;
  }
  return address;
}

std::string format_ip_address(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  const bool v4 = address.family == IpAddress::Family::V4;
  if (::inet_ntop(v4 ? AF_INET : AF_INET6, address.bytes.data(), buffer, sizeof buffer) ==
      nullptr) {
    return {};
  }
  return buffer;
}

}  // namespace quellor
