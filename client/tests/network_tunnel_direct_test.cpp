// Tests of connect_direct and ByteStream: every address raced at once, failures leaving no
// socket open, a drop in mid-attempt, address literals never looked up, and the stream's own
// behaviour (the first non-empty buffer, per-operation cancellation, Beast's teardown).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

#include "loopback.h"
#include "network/tunnel/byte_stream_beast.h"
#include "peer_process.h"
#include "tunnel_test_support.h"

namespace {

using namespace tunnel_test;
namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<kit::Executor>{});

TEST(ConnectDirect, RacesEveryAddressAndKeepsTheOneThatAnswers) {
  kit::Runtime runtime(test_runtime());
  open_reactor(runtime);
  // The same port on two loopback addresses: one answers, the other's accept queue is full, so
  // an attempt there never completes and must be cancelled.
  test_support::GreetingTarget target("hello", "127.0.0.1");
  test_support::FullListener hanging("127.0.0.2", target.port());
  for (const bool answering_first : {true, false}) {
    SCOPED_TRACE(answering_first ? "answering address first" : "answering address last");
    FixedLookup lookup(answering_first ? std::vector<std::string>{"127.0.0.1", "127.0.0.2"}
                                       : std::vector<std::string>{"127.0.0.2", "127.0.0.1"});
    const Descriptors before = open_descriptors();
    const std::size_t index = target.accepted();
    EXPECT_EQ(
        run(runtime, first_bytes(connect_direct("service.test", target.port(), lookup.options()), 5,
                                 "ping")),
        "ok: hello");
    ASSERT_TRUE(target.wait_received(index, 4));
    EXPECT_EQ(target.received()[index], "ping");
    EXPECT_EQ(lookup.names(), std::vector<std::string>{"service.test"});
    EXPECT_TRUE(hanging.wait_hanging_attempts(0)) << "the hanging attempt's socket stays open";
    EXPECT_TRUE(descriptors_settle_to(before));
  }
}

TEST(ConnectDirect, FailsWhenNoAddressAnswersAndLeavesNothingOpen) {
  kit::Runtime runtime(test_runtime());
  open_reactor(runtime);
  const std::uint16_t closed = test_support::free_loopback_port();
  struct Case {
    const char* name;
    quellor::EndpointLookup lookup;
  };
  const Case cases[] = {
      {"every address refuses", FixedLookup({"127.0.0.1", "127.0.0.2"}).lookup()},
      {"the lookup fails",
       [](const std::string&,
          std::uint16_t) -> common::Expected<std::vector<quellor::SocketAddress>, std::string> {
         return common::fail(std::string("no such host"));
       }},
      {"the lookup finds nothing", FixedLookup(std::vector<std::string>{}).lookup()},
      {"the lookup finds no address", FixedLookup({"not-an-address"}).lookup()},
  };
  for (const Case& c : cases) {
    const Descriptors before = open_descriptors();
    ConnectOptions options;
    options.lookup = c.lookup;
    EXPECT_EQ(run(runtime, first_bytes(connect_direct("service.test", closed, options), 0)),
              kUnavailable)
        << c.name;
    EXPECT_TRUE(descriptors_settle_to(before)) << c.name;
  }
}

TEST(ConnectDirect, AddressLiteralsAreNotLookedUp) {
  kit::Runtime runtime(test_runtime());
  test_support::GreetingTarget target("hello");
  FixedLookup lookup({"192.0.2.1"});
  // The IPv4-mapped form reaches the IPv4 listener through an IPv6 socket.
  for (const char* literal : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(
        run(runtime, first_bytes(connect_direct(literal, target.port(), lookup.options()), 5)),
        "ok: hello")
        << literal;
  }
  EXPECT_TRUE(lookup.names().empty());
}

// A connect attempt to a listener that never completes it, run on the runtime until the test
// drops it; constructed once the attempt's socket is open and hangs on the listener.
class HangingAttempt {
 public:
  HangingAttempt(kit::Runtime& runtime, const test_support::FullListener& listener) {
    auto [drop, dropped] = kit::make_oneshot<bool>();
    drop_ = std::move(drop);
    auto outcome = std::make_shared<std::promise<std::string>>();
    outcome_ = outcome->get_future();
    runtime.spawn(droppable(first_bytes(connect_direct("127.0.0.1", listener.port()), 0),
                            std::move(dropped)),
                  [outcome](kit::Expected<std::string, kit::TaskError> ended) {
                    outcome->set_value(ended ? *ended : std::string("the attempt failed"));
                  });
    opened_ = listener.wait_hanging_attempts(1);
  }

  // A test that stopped early still ends the attempt, which would otherwise outlive it.
  ~HangingAttempt() { drop(); }
  HangingAttempt(const HangingAttempt&) = delete;
  HangingAttempt& operator=(const HangingAttempt&) = delete;

  bool opened() const { return opened_; }
  // Drops the attempt and answers its outcome, or why there is none.
  std::string drop() {
    if (!drop_sent_) {
      drop_sent_ = true;
      drop_.send(true);
    }
    if (!outcome_.valid()) {
      return "already dropped";
    }
    if (outcome_.wait_for(kPatience) != std::future_status::ready) {
      return "the attempt did not end when dropped";
    }
    return outcome_.get();
  }

 private:
  kit::OneShotSender<bool> drop_;
  bool drop_sent_ = false;
  std::future<std::string> outcome_;
  bool opened_ = false;
};

TEST(ConnectDirect, DroppedWhileAnAttemptHangsClosesItsSocket) {
  kit::Runtime runtime(test_runtime());
  open_reactor(runtime);
  test_support::FullListener hanging;
  const Descriptors before = open_descriptors();
  HangingAttempt attempt(runtime, hanging);
  ASSERT_TRUE(attempt.opened());
  EXPECT_EQ(attempt.drop(), "dropped");
  EXPECT_TRUE(hanging.wait_hanging_attempts(0)) << "the attempt's socket stays open";
  EXPECT_TRUE(descriptors_settle_to(before));
}

// ---- ByteStream ----

// A connected stream to a target that greets with `greeting`.
ByteStream connected(kit::Runtime& runtime, const test_support::GreetingTarget& target) {
  auto stream = run(runtime, connect_direct("127.0.0.1", target.port()));
  if (!stream) {
    throw std::runtime_error("cannot connect to the test target");
  }
  return std::move(*stream);
}

// The sockets of this process that a started program would inherit (not close-on-exec).
std::vector<int> inheritable_sockets() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with("socket:")) {
      continue;
    }
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      found.push_back(fd);
    }
  }
  return found;
}

// The web view's processes and every helper are started from this process: a connection they
// inherited would outlive its close here, and reach them.
TEST(ConnectDirect, ItsSocketsAreNotInheritedByStartedPrograms) {
  kit::Runtime runtime(test_runtime());
  open_reactor(runtime);
  const std::vector<int> before = inheritable_sockets();
  test_support::GreetingTarget target("hello");
  ByteStream stream = connected(runtime, target);
  EXPECT_EQ(inheritable_sockets(), before) << "a connected stream";

  test_support::FullListener hanging;
  HangingAttempt attempt(runtime, hanging);
  ASSERT_TRUE(attempt.opened());
  EXPECT_EQ(inheritable_sockets(), before) << "an attempt in flight";
  EXPECT_EQ(attempt.drop(), "dropped");
}

TEST(ByteStream, SomeOperationsUseTheFirstNonEmptyBuffer) {
  kit::Runtime runtime(test_runtime());
  test_support::GreetingTarget target("hello");
  ByteStream stream = connected(runtime, target);
  auto exchange = [&stream]() -> kit::Task<std::string> {
    std::array<char, 8> unused{};
    std::array<char, 5> wanted{};
    const std::array<asio::mutable_buffer, 3> reads = {asio::buffer(unused.data(), 0),
                                                       asio::buffer(wanted), asio::buffer(unused)};
    std::size_t got = 0;
    while (got < wanted.size()) {
      auto reading = stream.async_read_some(
          std::array<asio::mutable_buffer, 3>{reads[0], reads[1] + got, reads[2]}, kAwait);
      const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
      if (std::get<0>(read)) {
        co_return "read failed";
      }
      got += std::get<1>(read);
    }
    const std::string ping = "ping";
    const std::array<asio::const_buffer, 2> writes = {asio::buffer(ping.data(), 0),
                                                      asio::buffer(ping)};
    auto writing = stream.async_write_some(writes, kAwait);
    const std::tuple<error_code, std::size_t> written = co_await std::move(writing);
    co_return std::string(wanted.data(), wanted.size()) + " " +
        std::to_string(std::get<1>(written)) + " " + std::string(unused.data(), 1);
  };
  EXPECT_EQ(run(runtime, exchange()), std::string("hello 4 ") + '\0');
  ASSERT_TRUE(target.wait_received(0, 4));
  EXPECT_EQ(target.received()[0], "ping");
}

TEST(ByteStream, ACancelledReadReachesTheSocketAndLeavesTheStreamUsable) {
  kit::Runtime runtime(test_runtime());
  test_support::GreetingTarget silent("");
  ByteStream stream = connected(runtime, silent);
  auto read_forever = [&stream]() -> kit::Task<std::string> {
    char byte = 0;
    auto reading = stream.async_read_some(asio::buffer(&byte, 1), kAwait);
    const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
    co_return std::get<0>(read) == asio::error::operation_aborted ? "aborted" : "not aborted";
  };
  auto [drop, dropped] = kit::make_oneshot<bool>();
  drop.send(true);
  // The read can only end (and the race with it) when the cancellation reached the socket's own
  // operation through the type-erased handler; its answer, a value, wins the race.
  EXPECT_EQ(run(runtime, droppable(read_forever(), std::move(dropped))), "aborted");
  auto write_after = [&stream]() -> kit::Task<bool> {
    auto writing = asio::async_write(stream, asio::buffer(std::string_view("after")), kAwait);
    const std::tuple<error_code, std::size_t> written = co_await std::move(writing);
    co_return !std::get<0>(written);
  };
  EXPECT_TRUE(run(runtime, write_after()));
  ASSERT_TRUE(silent.wait_received(0, 5));
  EXPECT_EQ(silent.received()[0], "after");
}

TEST(ByteStream, BeastTeardownReadsToTheEndAndCloses) {
  kit::Runtime runtime(test_runtime());
  open_reactor(runtime);
  // A peer that says goodbye and closes, as a websocket server does after the closing exchange.
  auto [listen_fd, port] = test_support::listen_on("127.0.0.1", 0, 1);
  std::thread peer([fd = listen_fd] {
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      (void)::send(connection, "bye", 3, MSG_NOSIGNAL);
      ::close(connection);
    }
  });
  const Descriptors before = open_descriptors();
  auto stream = run(runtime, connect_direct("127.0.0.1", port));
  ASSERT_TRUE(stream);
  auto tear_down = [&stream]() -> kit::Task<std::string> {
    // Beast hands the hook a completion handler; a coroutine gets one through async_initiate.
    auto tearing = asio::async_initiate<decltype(kAwait), void(error_code)>(
        [&stream](auto handler) {
          client::network::async_teardown(boost::beast::role_type::client, *stream,
                                          std::move(handler));
        },
        kAwait);
    const std::tuple<error_code> done = co_await std::move(tearing);
    co_return std::get<0>(done) ? std::get<0>(done).message() : "clean";
  };
  EXPECT_EQ(run(runtime, tear_down()), "clean");
  EXPECT_TRUE(descriptors_settle_to(before)) << "the stream is closed";
  peer.join();
  ::close(listen_fd);
}

}  // namespace
