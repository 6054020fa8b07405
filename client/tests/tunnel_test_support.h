// Test support for the transport's connections: running a connection to its first bytes, the
// descriptors that show nothing stayed open, injected name lookups, and a connection the
// test can drop at will.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "kit/oneshot.h"
#include "kit/time.h"
#include "network/tunnel/connect_direct.h"
#include "network/tunnel/connect_via_proxy.h"
#include "network_test_support.h"

namespace tunnel_test {

using namespace network_test;
using client::network::ByteStream;
using client::network::connect_direct;
using client::network::connect_via_proxy;
using client::network::ConnectOptions;
using Connecting = kit::Task<common::Expected<ByteStream, common::Code>>;

inline constexpr char kUnavailable[] = "error: network_proxy_unavailable";

// The descriptors this process holds now, each as its number and what it refers to
// ("17 socket:[48213]"). A socket's inode names it for its whole life, so a socket opened later
// never passes for one that was open before, even on a number that was reused.
using Descriptors = std::set<std::string>;

inline Descriptors open_descriptors() {
  Descriptors open;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return open;
  }
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string number = entry->d_name;
    if (number == "." || number == ".." || number == std::to_string(own)) {
      continue;
    }
    std::array<char, 256> target{};
    const std::string path = "/proc/self/fd/" + number;
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (length >= 0) {  // otherwise closed since it was listed
      open.insert(number + " " + std::string(target.data(), static_cast<std::size_t>(length)));
    }
  }
  ::closedir(folder);
  return open;
}

// Whether everything opened since `before` is closed again within the patience; a leak is what
// stays. Only what was opened since counts: a descriptor already open at `before` and closed since
// (a peer's end of an earlier connection, a runtime thread finishing a handler) neither holds the
// check up nor hides a new one.
inline testing::AssertionResult descriptors_settle_to(const Descriptors& before) {
  std::vector<std::string> opened;
  const bool settled = eventually([&] {
    opened.clear();
    for (const std::string& open : open_descriptors()) {
      if (!before.contains(open)) {
        opened.push_back(open);
      }
    }
    return opened.empty();
  });
  if (settled) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "still open: " << testing::PrintToString(opened);
}

// Asio opens its reactor's own descriptors with the first socket of an execution context; a
// test that counts descriptors opens them first, so that only sockets show in the count.
inline void open_reactor(kit::Runtime& runtime) {
  boost::asio::ip::tcp::socket socket(runtime.executor());
  socket.open(boost::asio::ip::tcp::v4());
}

// What a connection gave: "error: " and the code, or "ok: " and the first `read` bytes of the
// stream, after which `send` is written to it (and the stream closed).
inline kit::Task<std::string> first_bytes(Connecting connecting, std::size_t read,
                                          std::string send = {}) {
  namespace asio = boost::asio;
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<kit::Executor>{});
  common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
  if (!stream) {
    co_return "error: " + std::string(stream.error().text());
  }
  std::string bytes(read, '\0');
  auto reading = asio::async_read(*stream, asio::buffer(bytes), kAwait);
  const std::tuple<boost::system::error_code, std::size_t> got = co_await std::move(reading);
  if (std::get<0>(got)) {
    co_return "read failed: " + std::get<0>(got).message();
  }
  if (!send.empty()) {
    auto writing = asio::async_write(*stream, asio::buffer(send), kAwait);
    const std::tuple<boost::system::error_code, std::size_t> sent = co_await std::move(writing);
    if (std::get<0>(sent)) {
      co_return "write failed: " + std::get<0>(sent).message();
    }
  }
  co_return "ok: " + bytes;
}

// connect_via_proxy run to the target's first `read` bytes (with `send` written after them),
// checked to leave no descriptor of its own open: a failed call closes what it opened, and the
// stream is closed when the run ends.
inline std::string through(kit::Runtime& runtime, const std::string& proxy, const std::string& host,
                           std::uint16_t port, std::size_t read, std::string send = {},
                           ConnectOptions options = {}) {
  const Descriptors before = open_descriptors();
  std::string outcome =
      run(runtime, first_bytes(connect_via_proxy(url(proxy), host, port, std::move(options)), read,
                               std::move(send)));
  EXPECT_TRUE(descriptors_settle_to(before)) << proxy;
  return outcome;
}

// Work the test can drop by sending on `drop`: the race abandons it at whatever wait it is in.
inline kit::Task<std::string> droppable(kit::Task<std::string> work,
                                        kit::OneShotReceiver<bool> drop) {
  auto winner = co_await kit::race(std::move(work), drop.receive());
  if (winner.index() == 1) {
    co_return std::string("dropped");
  }
  co_return std::get<0>(winner);
}

// A lookup that answers every name with the given addresses and records the names it was asked;
// the lookup functions it hands out share its record and may outlive it.
class FixedLookup {
 public:
  explicit FixedLookup(std::vector<std::string> addresses = {"127.0.0.1"})
      : state_(std::make_shared<State>()) {
    state_->addresses = std::move(addresses);
  }

  quellor::EndpointLookup lookup() const {
    return [state = state_](const std::string& name, std::uint16_t port)
               -> common::Expected<std::vector<quellor::SocketAddress>, std::string> {
      std::lock_guard lock(state->mu);
      state->names.push_back(name);
      std::vector<quellor::SocketAddress> out;
      for (const std::string& address : state->addresses) {
        out.push_back({address, port});
      }
      return out;
    };
  }

  ConnectOptions options(std::string extra_trusted_pem = {}) const {
    return {lookup(), std::move(extra_trusted_pem)};
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(state_->mu);
    return state_->names;
  }

 private:
  struct State {
    std::vector<std::string> addresses;
    std::mutex mu;
    std::vector<std::string> names;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tunnel_test
