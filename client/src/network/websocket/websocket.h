// WebSocket: one open client websocket (over a plain stream or TLS), with its events queue and
// its send queue. Beast stays in websocket.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "kit/asio.h"
#include "kit/notifier.h"
#include "network/websocket/websocket_error.h"

namespace client::network {

// One thing that happened on the connection, in the order it happened.
struct WebSocketEvent {
  enum class Kind : std::uint8_t {
    text,    // a text message (valid UTF-8) in `data`
    binary,  // a binary message in `data`
    ping,    // a ping from the server, its payload in `data`; it has already been answered
    pong,    // a pong, its payload in `data`
    close,   // the server's close: `close_code` (absent when it sent no status) and its reason
             // in `data`; the end follows
    end,     // the connection is over without an error: after a close, or a transport that
             // ended cleanly without one (no close frame)
    error,   // the connection failed: `error`
  };

  Kind kind = Kind::end;
  std::string data;
  std::optional<std::uint16_t> close_code;
  std::optional<WebSocketError> error;
};

namespace websocket_detail {
class SocketCore;
}

// An open websocket. Its reader task, its writes and its events run on the executor given when
// it was opened (inside a strand of their own), so its members may be called from any thread.
//
// Events: one reader task reads the connection and waits while an event is queued, so that the
// service's pace stays in the connection rather than in memory. The control frames that Beast
// handles inside one read (it answers pings itself) are queued as they come; a burst beyond a few
// dozen during one read is answered but not reported. After the last event (end or error) every
// next() answers the already_closed error at once.
//
// Sends: send_text, send_binary and ping queue a message for the one writer task. The queued
// bytes count until written, the one being written included; a message that would raise them
// above the limit's write_backlog_limit is refused whole (write_buffer_full) and the socket
// stays usable. A failed write fails everything queued, and every later send and flush.
//
// Dropping the socket closes the transport at once, without a close frame.
class WebSocket {
 public:
  // An empty socket (awaitable results must be default-constructible): only assignment,
  // destruction and the test below are valid on it.
  WebSocket();
  explicit WebSocket(std::shared_ptr<websocket_detail::SocketCore> core);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  explicit operator bool() const { return core_ != nullptr; }

  // Takes the next event, waiting for one.
  kit::Task<WebSocketEvent> next();
  // Whether next() would answer at once (an event waits, or the connection is over); takes
  // nothing.
  bool ready() const;
  // Notified whenever an event arrives: arm it, look at ready(), then wait.
  const kit::Notifier& arrivals() const;

  common::Expected<void, WebSocketError> send_text(std::string message);
  common::Expected<void, WebSocketError> send_binary(std::string message);
  // A ping through the same queue (so that flush covers it); at most 125 bytes of payload, else
  // the protocol kind.
  common::Expected<void, WebSocketError> ping(std::string payload = {});
  // Waits until everything queued so far is written; the write's failure, if one failed.
  kit::Task<common::Expected<void, WebSocketError>> flush();
  // Queues the close frame behind what is queued: the closing handshake's end shows as the close
  // and end events.
  common::Expected<void, WebSocketError> close(std::uint16_t code);

 private:
  std::shared_ptr<websocket_detail::SocketCore> core_;
};

}  // namespace client::network
