// A test stream for the websocket network seam: a TCP connection whose writes the test holds.
// While writes are held, a write waits with its bytes unsent until the test releases it, the
// write is cancelled (its operation's cancellation slot: a dropped open or a lost race) or the
// stream is closed; the last two complete it with operation_aborted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"
#include "kit/asio.h"
#include "network/policy/route.h"
#include "network/tunnel/byte_stream.h"

namespace held_write_test {

namespace asio = boost::asio;
using client::network::ByteStream;
using Socket = asio::ip::tcp::socket;

class HeldWriteStream;

// The test's hold on the writes of one stream at a time.
class WriteHold : public std::enable_shared_from_this<WriteHold> {
 public:
  explicit WriteHold(bool holding = true) : holding_(holding) {}

  // Writes from now on wait.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Writes from now on pass; the one waiting goes out.
  void release() {
    std::optional<Parked> parked;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      parked = std::exchange(parked_, std::nullopt);
    }
    if (parked) {
      Socket& socket = *parked->socket;
      asio::post(socket.get_executor(), [parked = std::move(*parked)]() mutable {
        parked.socket->async_write_some(parked.buffer, std::move(parked.handler));
      });
    }
  }
  // How many writes have waited so far (the one waiting now included).
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

  // The stream's side: its writes, and the end of the waiting one when it closes.
 private:
  friend class HeldWriteStream;

  void write(const std::shared_ptr<Socket>& socket, asio::const_buffer buffer,
             ByteStream::Handler handler) {
    {
      std::lock_guard lock(mu_);
      if (holding_ && !parked_) {
        ++held_;
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([hold = weak_from_this()](asio::cancellation_type) {
            if (auto self = hold.lock()) {
              self->abort(false);
            }
          });
        }
        parked_.emplace(Parked{socket, buffer, std::move(handler)});
        return;
      }
    }
    socket->async_write_some(buffer, std::move(handler));
  }
  // Completes the waiting write with operation_aborted. `clear_slot`: not from inside the
  // slot's own handler, which clearing would destroy while it runs.
  void abort(bool clear_slot) {
    std::optional<Parked> parked;
    {
      std::lock_guard lock(mu_);
      parked = std::exchange(parked_, std::nullopt);
    }
    if (parked) {
      if (clear_slot) {
        asio::get_associated_cancellation_slot(parked->handler).clear();
      }
      asio::post(
          parked->socket->get_executor(),
          asio::append(std::move(parked->handler),
                       boost::system::error_code(asio::error::operation_aborted), std::size_t{0}));
    }
  }

  struct Parked {
    std::shared_ptr<Socket> socket;
    asio::const_buffer buffer;
    ByteStream::Handler handler;
  };

  mutable std::mutex mu_;
  bool holding_;
  std::size_t held_ = 0;
  std::optional<Parked> parked_;
};

class HeldWriteStream final : public ByteStream::Impl {
 public:
  HeldWriteStream(Socket socket, std::shared_ptr<WriteHold> hold)
      : socket_(std::make_shared<Socket>(std::move(socket))), hold_(std::move(hold)) {}
  ~HeldWriteStream() override { close(); }

  ByteStream::executor_type get_executor() override { return socket_->get_executor(); }
  void read_some(asio::mutable_buffer buffer, ByteStream::Handler handler) override {
    socket_->async_read_some(buffer, std::move(handler));
  }
  void write_some(asio::const_buffer buffer, ByteStream::Handler handler) override {
    hold_->write(socket_, buffer, std::move(handler));
  }
  void close() override {
    hold_->abort(true);
    boost::system::error_code ignored;
    socket_->close(ignored);
  }

 private:
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<WriteHold> hold_;
};

// A connection to 127.0.0.1:port whose writes `hold` governs; a failed connect is
// "network_proxy_unavailable", as the tunnel's own connects answer.
inline kit::Task<common::Expected<ByteStream, common::Code>> held_write_stream(
    std::uint16_t port, std::shared_ptr<WriteHold> hold) {
  Socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  boost::system::error_code failed;
  co_await socket.async_connect(
      target, asio::redirect_error(asio::use_awaitable_t<kit::Executor>{}, failed));
  if (failed) {
    co_return common::fail(client::network::kNetworkProxyUnavailable);
  }
  co_return ByteStream(std::make_unique<HeldWriteStream>(std::move(socket), std::move(hold)));
}

}  // namespace held_write_test
