// connect_direct: the host lookup, a ranged parallel group of connect attempts, and the TCP
// socket behind a ByteStream.
#include "network/tunnel/connect_direct.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/dns/lookup_host_ordered.h"
#include "network/policy/route.h"
#include "network/tunnel/dropped.h"

namespace client::network {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class TcpStream final : public ByteStream::Impl {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  ByteStream::executor_type get_executor() override { return socket_.get_executor(); }

  void read_some(asio::mutable_buffer buffer, ByteStream::Handler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }

  void write_some(asio::const_buffer buffer, ByteStream::Handler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }

  void close() override {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

// A socket for `protocol`, opened close-on-exec (Asio opens its own without): the web view's
// processes and the helpers are started from this process, and a connection they inherited would
// stay open after it is closed here. Not open when the system refuses a socket.
tcp::socket open_close_on_exec(const kit::Executor& executor, const tcp& protocol) {
  tcp::socket socket(executor);
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    return socket;
  }
  error_code error;
  socket.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
  }
  return socket;
}

}  // namespace

kit::Task<common::Expected<ByteStream, common::Code>> connect_direct(std::string host,
                                                                     std::uint16_t port,
                                                                     ConnectOptions options) {
  kit::Task<common::Expected<HostAddresses, std::string>> lookup =
      lookup_host_ordered(std::move(host), std::move(options.lookup));
  const common::Expected<HostAddresses, std::string> addresses = co_await std::move(lookup);
  if (!addresses) {
    co_return common::fail(kNetworkProxyUnavailable);
  }

  const kit::Executor executor = co_await asio::this_coro::executor;
  // Reserved up front: each attempt holds a reference to its socket.
  std::vector<tcp::socket> sockets;
  sockets.reserve(addresses->size());
  using Attempt = decltype(std::declval<tcp::socket&>().async_connect(
      std::declval<const tcp::endpoint&>(), asio::deferred));
  std::vector<Attempt> attempts;
  attempts.reserve(addresses->size());
  for (const asio::ip::address& address : *addresses) {
    const tcp::endpoint endpoint(address, port);
    tcp::socket socket = open_close_on_exec(executor, endpoint.protocol());
    if (!socket.is_open()) {
      continue;
    }
    sockets.push_back(std::move(socket));
    attempts.push_back(sockets.back().async_connect(endpoint, asio::deferred));
  }
  if (attempts.empty()) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  // Every attempt has ended when the group completes: the first success cancelled the others,
  // and a cancellation of this task reaches each attempt.
  auto group = asio::experimental::make_parallel_group(std::move(attempts));
  auto waiting = group.async_wait(asio::experimental::wait_for_one_success(),
                                  asio::use_awaitable_t<kit::Executor>{});
  const std::tuple<std::vector<std::size_t>, std::vector<error_code>> outcome =
      co_await std::move(waiting);
  const std::vector<std::size_t>& order = std::get<0>(outcome);
  const std::vector<error_code>& errors = std::get<1>(outcome);
  if (order.empty() || errors[order.front()]) {
    co_await tunnel_detail::throw_if_dropped();
    co_return common::fail(kNetworkProxyUnavailable);
  }
  tcp::socket winner = std::move(sockets[order.front()]);
  // The losers close here, before the stream is handed out.
  sockets.clear();
  error_code no_delay_error;
  winner.set_option(tcp::no_delay(true), no_delay_error);
  if (no_delay_error) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  co_return ByteStream(std::make_unique<TcpStream>(std::move(winner)));
}

}  // namespace client::network
