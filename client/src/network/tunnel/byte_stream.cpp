// ByteStream's hooks for Beast: closing the socket beneath, and the websocket teardown.
#include "network/tunnel/byte_stream.h"

#include <array>
#include <memory>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "network/tunnel/byte_stream_beast.h"

namespace client::network {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Reads until the stream ends, then closes it.
struct DrainThenClose {
  ByteStream& stream;
  // On the heap: the operation moves between its steps, the buffer must not.
  std::unique_ptr<std::array<char, 2048>> buffer = std::make_unique<std::array<char, 2048>>();
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (started && (ec || n == 0)) {
      stream.close();
      const bool clean = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      self.complete(clean ? error_code() : ec);
      return;
    }
    started = true;
    stream.async_read_some(asio::buffer(*buffer), std::move(self));
  }
};

}  // namespace

void beast_close_socket(ByteStream& stream) {
  stream.close();
}

void async_teardown_stream(ByteStream& stream,
                           asio::any_completion_handler<void(error_code)> handler) {
  asio::async_compose<asio::any_completion_handler<void(error_code)>, void(error_code)>(
      DrainThenClose{stream}, handler, stream);
}

void teardown(boost::beast::role_type /*role*/, ByteStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

}  // namespace client::network
