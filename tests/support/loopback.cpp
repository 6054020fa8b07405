// Loopback TCP peers over plain sockets and poll.
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "eventually.h"

namespace test_support {

namespace {

sockaddr_in ipv4_address(const std::string& ipv4, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + ipv4);
  }
  return addr;
}

}  // namespace

// When port is 0 the kernel picks a free port, so the bound address is read back with getsockname
// and its port returned in host order. The chain stops at the first call that fails, and a socket
// already made is closed before the throw.
std::pair<int, std::uint16_t> listen_on(const std::string& ipv4, std::uint16_t port, int backlog) {
  sockaddr_in addr = ipv4_address(ipv4, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("cannot listen on " + ipv4 + ":" + std::to_string(port));
  }
  return {fd, ntohs(addr.sin_port)};
}

FullListener::FullListener(const std::string& ipv4, std::uint16_t port) : address_(ipv4) {
  std::tie(listen_fd_, port_) = listen_on(ipv4, port, 0);
  // With a backlog of 0 one connection fills the accept queue; it is never accepted.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Uses port_, the port actually bound, because the port argument may be 0.
  sockaddr_in addr = ipv4_address(ipv4, port_);
  if (::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(filler_fd_);
    ::close(listen_fd_);
    throw std::runtime_error("cannot fill the accept queue");
  }
}

FullListener::~FullListener() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

std::size_t FullListener::hanging_attempts() const {
  // The kernel prints an address as the hexadecimal of its 32 bits as they lie in memory, and the
  // port as a number; the IPv6 table shows an IPv4 peer in its mapped form.
  const in_addr_t ipv4 = ipv4_address(address_, port_).sin_addr.s_addr;
  char text[64];
  std::snprintf(text, sizeof text, "%08X:%04X", ipv4, port_);
  const std::string v4 = text;
  std::snprintf(text, sizeof text, "0000000000000000FFFF0000%08X:%04X", ipv4, port_);
  const std::string mapped = text;
  // State 02 is SYN_SENT in the kernel's table; the filler's connect has already returned, so it
  // is not counted here.
  constexpr char kSynSent[] = "02";
  std::size_t hanging = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (fields >> slot >> local >> remote >> state && state == kSynSent &&
          (remote == v4 || remote == mapped)) {
        ++hanging;
      }
    }
  }
  return hanging;
}

bool FullListener::wait_hanging_attempts(std::size_t count) const {
  // The count must match exactly, so a count of 0 waits for earlier attempts to be cancelled and
  // leave the table.
  return eventually([&] { return hanging_attempts() == count; });
}

GreetingTarget::GreetingTarget(std::string greeting, const std::string& ipv4, std::uint16_t port)
    : greeting_(std::move(greeting)) {
  // A backlog of 16 lets several clients connect before the serving thread gets to accept them.
  std::tie(listen_fd_, port_) = listen_on(ipv4, port, 16);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot make a pipe");
  }
  // The thread starts last, once the listener and the stop pipe it polls exist.
  thread_ = common::NamedThread("test-target", [this] { serve(); });
}

GreetingTarget::~GreetingTarget() {
  const char stop = 's';
  // One byte on the stop pipe wakes serve's poll and makes it leave its loop; the join comes
  // before any descriptor is closed, so the thread never polls a closed one.
  const ssize_t ignored = ::write(stop_pipe_[1], &stop, 1);
  (void)ignored;
  thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(listen_fd_);
}

std::size_t GreetingTarget::accepted() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<std::string> GreetingTarget::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool GreetingTarget::wait_received(std::size_t index, std::size_t bytes) const {
  return eventually([&] {
    std::lock_guard lock(mu_);
    return index < received_.size() && received_[index].size() >= bytes;
  });
}

bool GreetingTarget::wait_closed(std::size_t index) const {
  return eventually([&] {
    std::lock_guard lock(mu_);
    return index < closed_.size() && closed_[index];
  });
}

void GreetingTarget::serve() {
  // Entry 0 is the stop pipe, 1 the listener, then one per open connection with the index of
  // its record.
  std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  // Parallel to fds: records[i] is the index in received_ and closed_ of connection fds[i], and
  // the first two slots are unused. After connections 0, 1 and 2 are accepted and 1 ends, fds
  // holds pipe, listener, c0, c2 and records holds 0, 0, 0, 2, so the indices tests use stay
  // fixed.
  std::vector<std::size_t> records = {0, 0};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      // A failed poll, such as one interrupted by a signal, is simply retried.
      continue;
    }
    if (fds[0].revents != 0) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The greeting is sent before the connection is recorded; a new entry starts with revents 0,
      // so it is first read after the next poll.
      if (fd >= 0) {
        (void)::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mu_);
        records.push_back(received_.size());
        received_.emplace_back();
        closed_.push_back(false);
        fds.push_back({fd, POLLIN, 0});
      }
    }
    for (std::size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        std::lock_guard lock(mu_);
        received_[records[i]].append(buffer, static_cast<std::size_t>(n));
        ++i;
        continue;
      }
      {
        // Zero bytes (the peer closed) and an error both end the connection; closing under the
        // lock means wait_closed sees it as closed only once its socket is shut.
        std::lock_guard lock(mu_);
        ::close(fds[i].fd);
        closed_[records[i]] = true;
      }
      // i is not advanced, because the next entry has moved into slot i.
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Connections still open at stop are closed here but not marked as closed.
  for (std::size_t i = 2; i < fds.size(); ++i) {
    ::close(fds[i].fd);
  }
}

}  // namespace test_support
