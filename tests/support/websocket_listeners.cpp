// The service double's websocket listeners, from the test's side.
#include "websocket_listeners.h"

#include "eventually.h"
#include "proxy_double.h"

namespace test_support {

WebSocketListeners::WebSocketListeners(ServiceDouble& service) : service_(service) {
  // All three ports are read once; a missing key makes at() throw, and construction fails.
  const nlohmann::json ports = service_.command({{"op", "ports"}}).at("ports");
  ws_port_ = ports.at("ws").get<std::uint16_t>();
  wss_port_ = ports.at("wss").get<std::uint16_t>();
  silent_port_ = ports.at("silent").get<std::uint16_t>();
}

void WebSocketListeners::script(const std::string& path, const nlohmann::json& script) {
  service_.command({{"op", "ws_script"}, {"path", path}, {"script", script}});
}

std::vector<WebSocketListeners::Connection> WebSocketListeners::connections() {
  std::vector<Connection> out;
  const nlohmann::json answer = service_.command({{"op", "ws_connections"}});
  for (const nlohmann::json& record : answer.at("connections")) {
    Connection connection;
    connection.listener = record.at("listener").get<std::string>();
    // A null path or sni leaves the field empty or nullopt.
    if (!record.at("path").is_null()) {
      connection.path = record.at("path").get<std::string>();
    }
    for (const nlohmann::json& header : record.at("headers")) {
      connection.headers.emplace_back(header.at(0).get<std::string>(),
                                      header.at(1).get<std::string>());
    }
    if (!record.at("sni").is_null()) {
      connection.sni = record.at("sni").get<std::string>();
    }
    for (const nlohmann::json& message : record.at("messages")) {
      // The head arrives as hex and is decoded. value() gives an empty text when the record has no
      // "text" key.
      connection.messages.push_back({message.at("type").get<std::string>(),
                                     message.at("size").get<std::size_t>(),
                                     unhex(message.at("hex").get<std::string>()),
                                     message.value("text", std::string())});
    }
    const nlohmann::json& end = record.at("end");
    // A null end means the connection is still open. abrupt depends only on whether the key is
    // present, not on its value.
    connection.ended = !end.is_null();
    if (connection.ended) {
      connection.abrupt = end.contains("abrupt");
      // close_code is set only when the key is present and not null.
      if (end.contains("close_code") && !end.at("close_code").is_null()) {
        connection.close_code = end.at("close_code").get<std::uint16_t>();
      }
    }
    out.push_back(std::move(connection));
  }
  return out;
}

bool WebSocketListeners::wait(nlohmann::json command) {
  // Sets op and timeout on the caller's object, overwriting any such keys it already has.
  command["op"] = "ws_wait";
  command["timeout"] = kPatience.count();
  // The reply is read for longer than the double waits, so running out of patience comes back as
  // "ok": false instead of an exception.
  return service_.command(command, kPatience + kPeerAnswerMargin).at("ok").get<bool>();
}

bool WebSocketListeners::wait_connections(std::size_t count) {
  return wait({{"connections", count}});
}

bool WebSocketListeners::wait_ended(std::size_t index) {
  return wait({{"ended", index}});
}

bool WebSocketListeners::wait_messages(std::size_t index, std::size_t count) {
  // The double receives the index and the count as a two-element array.
  return wait({{"messages", {index, count}}});
}

}  // namespace test_support
