// websocket_connect: route, connection, then the handshake.
#include "network/websocket/websocket_connect.h"

#include <algorithm>
#include <string_view>

#include "network/http/http_token.h"
#include "network/policy/target_url.h"
#include "network/tunnel/connect_via_proxy.h"
#include "network/tunnel/dropped.h"
#include "network/tunnel/url_host.h"

namespace client::network {

// Each name must pass is_http_token, and each value must hold none of CR, LF or NUL; an empty
// header list passes.
bool upgrade_headers_acceptable(const WebSocketRequest& request) {
  return std::all_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    // The explicit length 3 keeps the NUL in the set; a string_view built from the literal alone
    // would stop at the NUL and search only CR and LF.
    return is_http_token(header.first) &&
           header.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  });
}

WebSocketNetwork bind_websocket_network(ProxySelection& selection, ConnectOptions options) {
  WebSocketNetwork network;
  // The selection is captured by reference, so it must outlive every route call made through this
  // network.
  network.route = [&selection](common::ParsedUrl target) {
    return selection.resolve_proxy_async(std::move(target));
  };
  // Options are captured by copy, so each connect keeps them after bind_websocket_network returns.
  network.connect_direct = [options](std::string host, std::uint16_t port) {
    return client::network::connect_direct(std::move(host), port, options);
  };
  network.connect_via_proxy = [options](common::ParsedUrl proxy, std::string host,
                                        std::uint16_t port) {
    return client::network::connect_via_proxy(std::move(proxy), std::move(host), port, options);
  };
  return network;
}

namespace {

void report(const WebSocketOptions& options, WebSocketProgress step) {
  if (options.progress) {
    options.progress(step);
  }
}

kit::Task<WebSocketOutcome> unavailable() {
  co_await tunnel_detail::throw_if_dropped();
  co_return common::fail(network_unavailable_error());
}

}  // namespace

kit::Task<WebSocketOutcome> websocket_connect(WebSocketRequest request, WebSocketLimits limits,
                                              WebSocketOptions options) {
  // The header check runs before the network is bound and before any progress report, so a
  // malformed request reports no step and opens nothing.
  if (!upgrade_headers_acceptable(request)) {
    WebSocketError malformed;
    malformed.kind = WebSocketError::Kind::http_format;
    co_return common::fail(std::move(malformed));
  }
  const WebSocketNetwork network =
      options.network ? std::move(*options.network) : bind_websocket_network();

  report(options, WebSocketProgress::route);
  const common::Expected<common::ParsedUrl, common::UrlError> parsed =
      common::ParsedUrl::parse(request.uri);
  // A hostless URI fails here, before any lookup; so does a scheme the lookup does not route.
  if (!parsed || !normalize_target_url(*parsed)) {
    // Every failure before the handshake ends here, with network_unavailable_error() as the
    // result, whatever the lookup or connection returned.
    co_return co_await unavailable();
  }
  kit::Task<common::Expected<Route, common::Code>> routing = network.route(*parsed);
  const common::Expected<Route, common::Code> route = co_await std::move(routing);
  if (!route) {
    co_return co_await unavailable();
  }

  report(options, WebSocketProgress::connect);
  std::string host = url_host(*parsed).name;
  const std::uint16_t port = parsed->port().value_or(parsed->scheme() == "wss" ? 443 : 80);
  // A Route that tests true holds the proxy URL (**route) and connects through it; one that tests
  // false connects directly. Only one branch runs, so host is moved once.
  kit::Task<common::Expected<ByteStream, common::Code>> connecting =
      *route ? network.connect_via_proxy(**route, std::move(host), port)
             : network.connect_direct(std::move(host), port);
  common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
  if (!stream) {
    co_return co_await unavailable();
  }

  report(options, WebSocketProgress::handshake);
  // The request is moved into the handshake, which then owns the stream and closes it on failure;
  // the options' TLS context is only borrowed.
  kit::Task<WebSocketOutcome> handshaking =
      websocket_handshake(std::move(*stream), std::move(request), limits, options.tls,
                          std::move(options.executor));
  co_return co_await std::move(handshaking);
}

}  // namespace client::network
