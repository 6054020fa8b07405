// websocket_connect: one client websocket for a prepared upgrade request, from the route to the
// handshake; and websocket_handshake, its last step, over a stream the caller connected.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "network/policy/proxy_selection.h"
#include "network/policy/route.h"
#include "network/tunnel/byte_stream.h"
#include "network/tunnel/connect_direct.h"
#include "network/websocket/websocket.h"
#include "network/websocket/websocket_error.h"
#include "network/websocket/websocket_limits.h"

namespace client::network {

// The upgrade request as the caller prepared it. The websocket client writes Host (with the port
// when it is not the scheme's default), Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version, and no User-Agent; `headers` follow in their order. A header name that
// is no HTTP token, or a value holding CR, LF or NUL, makes the request malformed (http_format)
// before anything is connected. No extension is offered (no permessage-deflate).
struct WebSocketRequest {
  // "ws" or "wss", host, optional port, path and query.
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Whether every header name is an HTTP token and no value holds CR, LF or NUL.
bool upgrade_headers_acceptable(const WebSocketRequest& request);

// The server's answer to the upgrade.
struct WebSocketHandshake {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
};

struct OpenWebSocket {
  WebSocket socket;
  WebSocketHandshake handshake;
};

// Where websocket_connect stands, reported before each step.
enum class WebSocketProgress : std::uint8_t {
  route = 1,      // before the route lookup
  connect = 2,    // before the direct or proxied connection
  handshake = 3,  // before TLS (wss) and the upgrade
};

// The network beneath websocket_connect: the route lookup and the two ways to connect. Each
// operation honours cancellation (a dropped call returns at once and leaves nothing open). A
// failure it returns becomes the io error "network_proxy_unavailable"; an exception it throws
// passes through websocket_connect unchanged.
struct WebSocketNetwork {
  std::function<kit::Task<common::Expected<Route, common::Code>>(common::ParsedUrl target)> route;
  std::function<kit::Task<common::Expected<ByteStream, common::Code>>(std::string host,
                                                                      std::uint16_t port)>
      connect_direct;
  std::function<kit::Task<common::Expected<ByteStream, common::Code>>(
      common::ParsedUrl proxy, std::string host, std::uint16_t port)>
      connect_via_proxy;
};

// The network of a selection (the process-wide one in production) and the two connects of the
// tunnel module with `options` (tests: their name lookup and CA for an https proxy). The
// selection must outlive every call that uses the network.
WebSocketNetwork bind_websocket_network(ProxySelection& selection = global_proxy_selection(),
                                        ConnectOptions options = {});

struct WebSocketOptions {
  // Absent: bind_websocket_network() on the process-wide selection.
  std::optional<WebSocketNetwork> network;
  // Called on the caller's task before each step.
  std::function<void(WebSocketProgress)> progress;
  // The TLS context for wss, borrowed for the call (the connection keeps its own reference).
  // Null: the process-wide verifying context (the platform's roots), built on first use.
  SSL_CTX* tls = nullptr;
  // Where the open socket runs; absent: the executor of the calling task.
  std::optional<kit::Executor> executor;
};

using WebSocketOutcome = common::Expected<OpenWebSocket, WebSocketError>;

// Steps: the URI is parsed; its route looked up (a ws or wss URI as http or https); the target
// is the URI's host (an IPv6 literal without brackets) and its explicit port, else 443 for the
// scheme "wss" and 80 for any other; connected directly or through the route's proxy; then
// websocket_handshake. A request whose headers cannot be written is http_format before anything
// else. Every failure before the handshake is the io error
// "network_proxy_unavailable": a URI that does not parse or has no host, a scheme that the route
// lookup refuses (anything but ws, wss, http and https), a failed lookup or connection. An http
// or https URI is routed and connected, then refused by the handshake (url) and closed.
//
// No time limit of its own: the caller bounds it and may drop it at any await point, which
// closes whatever it opened.
kit::Task<WebSocketOutcome> websocket_connect(WebSocketRequest request, WebSocketLimits limits,
                                              WebSocketOptions options = {});

// TLS for a "wss" request (the request's host as server name, SNI and a name check, or for an
// IP literal an address check without SNI, verified by `tls` or the process-wide context), the
// stream unchanged for "ws"; any other scheme is the url error. Then the upgrade. The socket
// runs on `executor`, absent: the calling task's. The stream is closed on every failure and
// when the call is dropped.
kit::Task<WebSocketOutcome> websocket_handshake(ByteStream stream, WebSocketRequest request,
                                                WebSocketLimits limits, SSL_CTX* tls = nullptr,
                                                std::optional<kit::Executor> executor = {});

}  // namespace client::network
