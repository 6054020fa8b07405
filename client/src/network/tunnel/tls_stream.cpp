// TLS over a ByteStream: Asio's TLS stream behind the ByteStream interface.
#include "network/tunnel/tls_stream.h"

#include <memory>
#include <tuple>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "network/policy/route.h"
#include "network/tunnel/dropped.h"
#include "tls/verifying_context.h"

namespace client::network {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

using TlsOverStream = asio::ssl::stream<ByteStream>;

// Adapts the Asio TLS stream to ByteStream::Impl, so callers see one interface with or without TLS
// in between; each operation forwards to the owned stream.
class TlsStream final : public ByteStream::Impl {
 public:
  explicit TlsStream(std::unique_ptr<TlsOverStream> stream) : stream_(std::move(stream)) {}

  ByteStream::executor_type get_executor() override { return stream_->get_executor(); }

  void read_some(asio::mutable_buffer buffer, ByteStream::Handler handler) override {
    stream_->async_read_some(buffer, std::move(handler));
  }

  void write_some(asio::const_buffer buffer, ByteStream::Handler handler) override {
    stream_->async_write_some(buffer, std::move(handler));
  }

  // Closes the inner ByteStream directly; no TLS shutdown is exchanged first.
  void close() override { stream_->next_layer().close(); }

 private:
  std::unique_ptr<TlsOverStream> stream_;
};

}  // namespace

// Validates first, then strips exactly one trailing dot: "a.b." becomes "a.b". A host that fails
// is_valid_server_name yields nullopt untrimmed.
std::optional<std::string> tls_server_name(std::string_view host) {
  if (!common::tls::is_valid_server_name(host)) {
    return std::nullopt;
  }
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  return std::string(host);
}

kit::Task<common::Expected<ByteStream, common::Code>> start_tls(ByteStream stream, SSL_CTX* context,
                                                                std::string host, bool host_is_ip) {
  // Asio's context takes one reference of its own and releases it when it goes; the stream's
  // connection holds another.
  SSL_CTX_up_ref(context);
  // The adopting context releases one reference when `shared` goes out of scope; the up_ref above
  // pays for it, so the caller's reference survives.
  asio::ssl::context shared(context);
  // The TLS stream takes ownership of the inner ByteStream and is heap-held so TlsStream can own
  // it by pointer.
  auto tls = std::make_unique<TlsOverStream>(std::move(stream), shared);
  // The expected peer is bound before the handshake, so a refusal here happens before any byte is
  // sent.
  if (!common::tls::expect_peer(tls->native_handle(), host, host_is_ip)) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  auto handshaking = tls->async_handshake(asio::ssl::stream_base::client,
                                          asio::as_tuple(asio::use_awaitable_t<kit::Executor>{}));
  // as_tuple delivers the handshake error as a value rather than an exception.
  const std::tuple<error_code> handshake = co_await std::move(handshaking);
  if (std::get<0>(handshake)) {
    // throw_if_dropped gets its turn before the ordinary failure is returned.
    co_await tunnel_detail::throw_if_dropped();
    co_return common::fail(kNetworkProxyUnavailable);
  }
  // The returned ByteStream owns the whole chain: TlsStream, the TLS stream, and the original
  // stream inside it.
  co_return ByteStream(std::make_unique<TlsStream>(std::move(tls)));
}

}  // namespace client::network
