// connect_via_proxy: the proxy's address, the connection, TLS to an https proxy and the
// handshake of the proxy's kind.
#include "network/tunnel/connect_via_proxy.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "network/policy/route.h"
#include "network/tunnel/proxy_exchange.h"
#include "network/tunnel/tls_stream.h"
#include "network/tunnel/url_host.h"
#include "tls/verifying_context.h"

namespace client::network {

namespace {

using tunnel_detail::Socks5Request;

// The handshake to run once connected.
using Handshake = std::variant<std::string, Socks5Request>;

// Builds the handshake before any connection is made. Bad credentials or an overlong SOCKS5 field
// therefore fail without sending a byte. http and https both get a CONNECT request string; socks5
// and socks5h get the same Socks5Request. Any other scheme fails.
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
  // An explicit port wins for every scheme, socks5 included. A socks5 URL without a port gives
  // nullopt, and proxy_endpoint turns that into a failure.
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

// Where a proxy URL's stream goes and how it is secured, decided before connecting.
struct ProxyEndpoint {
  // This is passed to connect_direct as it is, and connect_direct takes an IP literal without a
  // lookup.
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  // True for an IP literal. start_tls then gets an address to check instead of a name.
  bool is_ip = false;
  // For an "https" proxy: the name or address it must prove.
  std::optional<std::string> tls_peer;
};

// Brings together the host, the port and, for https, the TLS peer, all before connecting. If any
// of them is missing, the call fails.
common::Expected<ProxyEndpoint, common::Code> proxy_endpoint(const common::ParsedUrl& proxy) {
  const std::optional<std::uint16_t> port = proxy_port(proxy);
  if (!proxy.has_host() || !port) {
    return common::fail(kNetworkProxyUnavailable);
  }
  ProxyEndpoint endpoint;
  const UrlHost host = url_host(proxy);
  endpoint.host = host.name;
  endpoint.port = *port;
  endpoint.is_ip = host.is_ip;
  // Only an https proxy needs a peer identity. When tls_peer yields none for the host, the call
  // fails here, before any socket is opened.
  if (proxy.scheme() == "https") {
    endpoint.tls_peer = tls_peer(host);
    if (!endpoint.tls_peer) {
      return common::fail(kNetworkProxyUnavailable);
    }
  }
  return endpoint;
}

kit::Task<common::Expected<ByteStream, common::Code>> connect_to_endpoint(ProxyEndpoint endpoint,
                                                                          ConnectOptions options) {
  // The PEM is taken out before options is moved into connect_direct, because the TLS context
  // needs it afterwards.
  std::string extra_trusted_pem = std::move(options.extra_trusted_pem);
  kit::Task<common::Expected<ByteStream, common::Code>> connecting =
      connect_direct(endpoint.host, endpoint.port, std::move(options));
  common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
  // A failed connection is returned as it stands, and so is a proxy without tls_peer (http or
  // socks). Only https goes on to TLS.
  if (!stream || !endpoint.tls_peer) {
    co_return stream;
  }
  auto context = common::tls::make_verifying_client_context(extra_trusted_pem);
  // The connected stream is destroyed with this frame, and destroying a ByteStream closes the
  // socket beneath it.
  if (!context) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  kit::Task<common::Expected<ByteStream, common::Code>> securing =
      start_tls(std::move(*stream), context->get(), std::move(*endpoint.tls_peer), endpoint.is_ip);
  co_return co_await std::move(securing);
}

}  // namespace

kit::Task<common::Expected<ByteStream, common::Code>> connect_to_proxy(common::ParsedUrl proxy,
                                                                       ConnectOptions options) {
  // proxy_endpoint accepts a socks5 URL that has an explicit port, so the scheme test is what
  // rejects it here.
  common::Expected<ProxyEndpoint, common::Code> endpoint = proxy_endpoint(proxy);
  if (!endpoint || (proxy.scheme() != "http" && proxy.scheme() != "https")) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  kit::Task<common::Expected<ByteStream, common::Code>> connecting =
      connect_to_endpoint(std::move(*endpoint), std::move(options));
  co_return co_await std::move(connecting);
}

kit::Task<common::Expected<ByteStream, common::Code>> connect_via_proxy(common::ParsedUrl proxy,
                                                                        std::string host,
                                                                        std::uint16_t port,
                                                                        ConnectOptions options) {
  // The endpoint and the handshake are both planned before connecting, so a URL bound to fail
  // opens no socket.
  common::Expected<ProxyEndpoint, common::Code> endpoint = proxy_endpoint(proxy);
  if (!endpoint) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  common::Expected<Handshake, common::Code> handshake = plan_handshake(proxy, host, port);
  if (!handshake) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  kit::Task<common::Expected<ByteStream, common::Code>> connecting =
      connect_to_endpoint(std::move(*endpoint), std::move(options));
  common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
  if (!stream) {
    co_return common::fail(kNetworkProxyUnavailable);
  }

  common::Expected<void, common::Code> done;
  // The variant's alternative picks the exchange: a string means an HTTP CONNECT over the stream
  // (TCP or TLS), and a Socks5Request means SOCKS5.
  if (auto* request = std::get_if<std::string>(&*handshake)) {
    kit::Task<common::Expected<void, common::Code>> exchange =
        tunnel_detail::http_connect(*stream, std::move(*request));
    done = co_await std::move(exchange);
  } else {
    kit::Task<common::Expected<void, common::Code>> exchange =
        tunnel_detail::socks5_handshake(*stream, std::move(std::get<Socks5Request>(*handshake)));
    done = co_await std::move(exchange);
  }
  // On a failed handshake the stream is destroyed here, which closes the connection to the proxy.
  if (!done) {
    co_return common::fail(kNetworkProxyUnavailable);
  }
  co_return std::move(*stream);
}

}  // namespace client::network
