// ByteStream: the one stream type of the client's connections, whatever lies beneath (a TCP
// socket, TLS to an https proxy, a test's own stream). Asio only: Beast's hooks for it are in
// byte_stream_beast.h, for the few sources that compile Beast.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace client::network {

// A connected, bidirectional byte stream with Asio's asynchronous stream interface, so that
// asio::async_read and async_write, asio::ssl::stream, beast::ssl_stream and Beast's HTTP and
// websocket streams run over it. Like a socket it is not thread-safe: one read and one write may
// be outstanding at a time, started from its executor. Destroying or closing it closes what lies
// beneath, and outstanding operations complete with operation_aborted.
//
// Each operation's completion handler keeps its associated executor and cancellation slot
// through the type erasure, so a per-operation cancellation (a lost race, a dropped coroutine)
// reaches the socket beneath.
class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // The stream is its own lowest layer: what lies beneath is hidden on purpose.
  using lowest_layer_type = ByteStream;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // What a stream is made of. The product has two (TCP, and TLS over TCP to an https proxy);
  // tests add their own.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    // Read or write at most the buffer's size, at least one byte unless it is empty, and complete
    // the handler as an Asio stream would.
    virtual void read_some(boost::asio::mutable_buffer buffer, Handler handler) = 0;
    virtual void write_some(boost::asio::const_buffer buffer, Handler handler) = 0;
    // Closes at once (no orderly shutdown); never fails.
    virtual void close() = 0;
  };

  // An empty stream: only assignment, destruction and the test below are valid on it. (Asio's
  // coroutines need results that can be default-constructed.)
  ByteStream() = default;
  explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;
  ~ByteStream() = default;

  // False for an empty (or moved-from) stream.
  explicit operator bool() const { return impl_ != nullptr; }

  executor_type get_executor() { return impl_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // The _some operations move at most one buffer: the first non-empty one of the sequence (an
  // empty sequence reads or writes nothing), as a stream may.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::mutable_buffer buffer) {
          impl->read_some(buffer, Handler(std::move(handler)));
        },
        token, impl_.get(), first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::const_buffer buffer) {
          impl->write_some(buffer, Handler(std::move(handler)));
        },
        token, impl_.get(), first_buffer<boost::asio::const_buffer>(buffers));
  }

  // Closes what lies beneath; an empty stream stays empty.
  void close() {
    if (impl_) {
      impl_->close();
    }
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) {
        return buffer;
      }
    }
    return Buffer();
  }

  std::unique_ptr<Impl> impl_;
};

// Beast's hook for closing the socket beneath a stream when a Beast operation fails.
void beast_close_socket(ByteStream& stream);

}  // namespace client::network
