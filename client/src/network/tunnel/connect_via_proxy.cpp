// connect_via_proxy: the proxy's address, the connection, TLS to an https proxy and the
// handshake of the proxy's kind.
#include "network/tunnel/connect_via_proxy.h"

#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "network/policy/route.h"
#include "network/tunnel/dropped.h"
#include "network/tunnel/proxy_exchange.h"
#include "tls/verifying_context.h"

namespace client::network {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tunnel_detail::Socks5Request;

using TlsOverStream = asio::ssl::stream<ByteStream>;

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

  void close() override { stream_->next_layer().close(); }

 private:
  std::unique_ptr<TlsOverStream> stream_;
};

// The handshake to run once connected.
using Handshake = std::variant<std::string, Socks5Request>;

common::Expected<Handshake, common::Code> plan_handshake(const common::ParsedUrl& proxy,
                                                         std::string_view host,
                                                         std::uint16_t port) {
  const std::string_view scheme = proxy.scheme();
  if (scheme == "http" || scheme == "https") {
    auto request = tunnel_detail::connect_request(proxy, host, port);
    if (!request) {
      return common::fail(request.error());
    }
    return Handshake(std::move(*request));
  }
  if (scheme == "socks5" || scheme == "socks5h") {
    auto request = tunnel_detail::socks5_request(proxy, host, port);
    if (!request) {
      return common::fail(request.error());
    }
    return Handshake(std::move(*request));
  }
  return common::fail(kNetworkProxyUnavailable);
}

// The proxy's port: explicit, or the default of "http" and "https".
std::optional<std::uint16_t> proxy_port(const common::ParsedUrl& proxy) {
  if (proxy.port()) {
    return proxy.port();
  }
  if (proxy.scheme() == "http") {
    return 80;
  }
  if (proxy.scheme() == "https") {
    return 443;
  }
  return std::nullopt;
}

// TLS over the connection to an https proxy, bound to its server name or address.
kit::Task<common::Expected<ByteStream, common::Code>> tls_to_proxy(ByteStream tcp, std::string host,
                                                                   bool is_ip,
                                                                   std::string extra_trusted_pem) {
  auto made = common::tls::make_verifying_client_context(extra_trusted_pem);
  if (!made) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  // The stream keeps its own reference to the context.
  asio::ssl::context context(made->release());
  auto stream = std::make_unique<TlsOverStream>(std::move(tcp), context);
  if (!common::tls::expect_peer(stream->native_handle(), host, is_ip)) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  auto handshaking = stream->async_handshake(
      asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable_t<kit::Executor>{}));
  const std::tuple<error_code> handshake = co_await std::move(handshaking);
  if (std::get<0>(handshake)) {
    co_await tunnel_detail::throw_if_dropped();
    co_return common::fail(kNetworkProxyUnavailable);
  }
  co_return ByteStream(std::make_unique<TlsStream>(std::move(stream)));
}

}  // namespace

kit::Task<common::Expected<ByteStream, common::Code>> connect_via_proxy(common::ParsedUrl proxy,
                                                                        std::string host,
                                                                        std::uint16_t port,
                                                                        ConnectOptions options) {
  const std::optional<std::uint16_t> proxy_at = proxy_port(proxy);
  if (!proxy.has_host() || !proxy_at) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  common::Expected<Handshake, common::Code> handshake = plan_handshake(proxy, host, port);
  if (!handshake) {
    co_return common::fail(kNetworkProxyUnavailable);
  }

  // An IPv6 proxy host keeps its brackets in the URL; this layer takes it without.
  std::string proxy_host(proxy.host());
  const bool proxy_is_ip = proxy.host_kind() == common::UrlHostKind::Ipv4 ||
                           proxy.host_kind() == common::UrlHostKind::Ipv6;
  if (proxy.host_kind() == common::UrlHostKind::Ipv6) {
    proxy_host = proxy_host.substr(1, proxy_host.size() - 2);
  }
  // The name an https proxy must prove, without the final dot of a fully qualified name (a
  // server name is sent and checked without it).
  std::string server_name = proxy_host;
  if (proxy.scheme() == "https" && !proxy_is_ip) {
    if (!common::tls::is_valid_server_name(server_name)) {
      co_return common::fail(kNetworkProxyUnavailable);
    }
    if (server_name.ends_with('.')) {
      server_name.pop_back();
    }
  }
  std::string extra_trusted_pem = std::move(options.extra_trusted_pem);
  kit::Task<common::Expected<ByteStream, common::Code>> connecting =
      connect_direct(proxy_host, *proxy_at, std::move(options));
  common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
  if (!stream) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  if (proxy.scheme() == "https") {
    kit::Task<common::Expected<ByteStream, common::Code>> securing = tls_to_proxy(
        std::move(*stream), std::move(server_name), proxy_is_ip, std::move(extra_trusted_pem));
    stream = co_await std::move(securing);
    if (!stream) {
      co_return common::fail(kNetworkProxyUnavailable);
    }
  }

  common::Expected<void, common::Code> done;
  if (auto* request = std::get_if<std::string>(&*handshake)) {
    kit::Task<common::Expected<void, common::Code>> exchange =
        tunnel_detail::http_connect(*stream, std::move(*request));
    done = co_await std::move(exchange);
  } else {
    kit::Task<common::Expected<void, common::Code>> exchange =
        tunnel_detail::socks5_handshake(*stream, std::move(std::get<Socks5Request>(*handshake)));
    done = co_await std::move(exchange);
  }
  if (!done) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  co_return std::move(*stream);
}

}  // namespace client::network
