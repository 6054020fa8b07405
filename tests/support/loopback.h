// Plain TCP peers on loopback addresses: a listener that never completes a connection, and a
// target that greets every connection and records what it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/named_thread.h"

namespace test_support {

// A listening socket on an IPv4 address (port 0: any free port), and its port; throws when it
// cannot.
std::pair<int, std::uint16_t> listen_on(const std::string& ipv4, std::uint16_t port, int backlog);

// A listener whose accept queue is full: a further connection attempt is never completed (its
// SYN goes unanswered), so a connect to it hangs until it is cancelled.
class FullListener {
 public:
  explicit FullListener(const std::string& ipv4 = "127.0.0.1", std::uint16_t port = 0);
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::uint16_t port() const { return port_; }

  // The connection attempts that hang on it now, its filler aside: sockets of this machine still
  // connecting to its address and port, as the kernel's table of TCP sockets lists them. A socket
  // is listed from its connect on and leaves the table when it is closed.
  std::size_t hanging_attempts() const;
  // Waits until exactly `count` attempts hang on it; false when the patience runs out first.
  bool wait_hanging_attempts(std::size_t count) const;

 private:
  std::string address_;
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP server on an IPv4 loopback address: it writes `greeting` to every connection it accepts,
// then records what the connection sends until it closes.
class GreetingTarget {
 public:
  explicit GreetingTarget(std::string greeting, const std::string& ipv4 = "127.0.0.1",
                          std::uint16_t port = 0);
  ~GreetingTarget();
  GreetingTarget(const GreetingTarget&) = delete;
  GreetingTarget& operator=(const GreetingTarget&) = delete;

  std::uint16_t port() const { return port_; }
  // How many connections it accepted.
  std::size_t accepted() const;
  // What every accepted connection sent so far, in the order of acceptance.
  std::vector<std::string> received() const;
  // Waits until connection `index` has sent at least `bytes` bytes; false when the patience runs
  // out first.
  bool wait_received(std::size_t index, std::size_t bytes) const;
  // Waits until connection `index` has ended and its socket is closed; false when the patience
  // runs out first.
  bool wait_closed(std::size_t index) const;

 private:
  void serve();

  const std::string greeting_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<bool> closed_;
  common::NamedThread thread_;
};

}  // namespace test_support
