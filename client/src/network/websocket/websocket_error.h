// WebSocketError: why opening or using a websocket failed, as the realtime clients tell it apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "network/http/http_response.h"

namespace client::network {

struct WebSocketError {
  enum class Kind : std::uint8_t {
    io,                 // the transport failed; routing and connecting: "network_proxy_unavailable"
    tls,                // the TLS set-up or handshake, or a TLS failure of an open socket
    capacity,           // an incoming message or frame over the limit
    protocol,           // a frame or close violation, a masked server frame, a handshake answer
                        // that contradicts the request (a wrong Sec-WebSocket-Accept, say)
    utf8,               // a text message that is not UTF-8
    write_buffer_full,  // a send beyond write_backlog_limit
    closed,             // the connection closed normally
    already_closed,     // use of a connection that is over
    url,                // a URI that cannot be opened: no websocket scheme, no usable host
    http_response,      // the server refused the upgrade: `response` holds its answer
    http_format,        // a malformed HTTP request or answer
  };

  // The answer that refused the upgrade.
  struct Response {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;
    std::string body;
  };

  Kind kind = Kind::io;
  // For io: "network_proxy_unavailable" when routing or connecting failed, otherwise the
  // transport's own text. Empty for the other kinds.
  std::string message;
  // For http_response only.
  std::optional<Response> response;

  // The kind's name, such as "write_buffer_full", for logs and tests.
  std::string_view kind_name() const;
};

// The one table from Beast's, TLS's and the transport's errors to the kinds. An error of the
// closing handshake's teardown never reaches it (see the TLS teardown); operation_aborted is the
// transport closed under an operation: already_closed.
WebSocketError websocket_error_from(const boost::system::error_code& ec);

// The io error of every routing and connection failure.
WebSocketError network_unavailable_error();

}  // namespace client::network
