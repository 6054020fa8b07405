// The kinds of websocket errors: one table from Beast's, TLS's and the transport's errors.
#include "network/websocket/websocket_error.h"

#include <array>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "network/policy/route.h"

namespace client::network {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using Kind = WebSocketError::Kind;

// Beast's websocket errors that are not protocol violations; every other websocket error is
// (a frame or close violation, a masked frame, an answer that contradicts the request).
constexpr std::array<std::pair<ws::error, Kind>, 5> kWebsocketKinds{{
    {ws::error::closed, Kind::closed},
    {ws::error::message_too_big, Kind::capacity},
    {ws::error::buffer_overflow, Kind::capacity},
    // Beast uses it for text that is not UTF-8 and for nothing else.
    {ws::error::bad_frame_payload, Kind::utf8},
    {ws::error::upgrade_declined, Kind::http_response},
}};

constexpr std::array<std::string_view, 11> kKindNames{
    "io",       "tls",    "capacity", "protocol",      "utf8",       "write_buffer_full",
    "closed",   "already_closed", "url", "http_response", "http_format"};

}  // namespace

std::string_view WebSocketError::kind_name() const {
  return kKindNames.at(static_cast<std::size_t>(kind));
}

WebSocketError websocket_error_from(const boost::system::error_code& ec) {
  WebSocketError error;
  if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
    error.kind = Kind::protocol;
    for (const auto& [code, kind] : kWebsocketKinds) {
      if (ec == code) {
        error.kind = kind;
      }
    }
    return error;
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) {
    // An answer cut short is the transport's end, not a malformed answer.
    const bool cut_short = ec == beast::http::error::end_of_stream ||
                           ec == beast::http::error::partial_message;
    error.kind = cut_short ? Kind::io : Kind::http_format;
  } else if (ec.category() == asio::error::get_ssl_category() ||
             ec.category() == asio::ssl::error::get_stream_category()) {
    error.kind = Kind::tls;
  } else if (ec == asio::error::operation_aborted) {
    error.kind = Kind::already_closed;
  } else {
    error.kind = Kind::io;
  }
  if (error.kind == Kind::io) {
    error.message = ec.message();
  }
  return error;
}

WebSocketError network_unavailable_error() {
  return WebSocketError{Kind::io, std::string(kNetworkProxyUnavailable.text()), std::nullopt};
}

}  // namespace client::network
