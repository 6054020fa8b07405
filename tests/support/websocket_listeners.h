// The C++ side of the service double's websocket listeners (tests/service_double/
// websocket_listeners.py): per-path scripts and the records of every connection, over the same
// control channel as the double's core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "service_double.h"

namespace test_support {

// A script action that sends this text, written as hex so that any bytes reach the socket as they
// are.
inline nlohmann::json send_text_action(const std::string& text) {
  return {{"text_hex",
           common::to_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})}};
}

class WebSocketListeners {
 public:
  struct Message {
    std::string type;  // "text", "binary", "pong" or "ping" (one the client sent)
    std::size_t size = 0;
    std::string head;  // the first 64 bytes
    std::string text;  // the whole of a text message of at most 4096 bytes
  };
  struct Connection {
    std::string listener;  // "ws", "wss" or "silent"
    std::string path;      // the request target as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::optional<std::string> sni;
    std::vector<Message> messages;
    bool ended = false;
    bool abrupt = false;  // ended without a close frame from the client
    std::optional<std::uint16_t> close_code;
  };

  // The listeners of this double (it must outlive them).
  explicit WebSocketListeners(ServiceDouble& service);

  std::uint16_t ws_port() const { return ws_port_; }
  std::uint16_t wss_port() const { return wss_port_; }
  // Accepts TCP and never answers.
  std::uint16_t silent_port() const { return silent_port_; }

  // Upgrades for this path follow `script` from now on (see the Python module).
  void script(const std::string& path, const nlohmann::json& script);

  std::vector<Connection> connections();
  // False when the double's patience ran out first.
  bool wait_connections(std::size_t count);
  bool wait_ended(std::size_t index);
  bool wait_messages(std::size_t index, std::size_t count);

 private:
  bool wait(nlohmann::json command);

  ServiceDouble& service_;
  std::uint16_t ws_port_ = 0;
  std::uint16_t wss_port_ = 0;
  std::uint16_t silent_port_ = 0;
};

}  // namespace test_support
