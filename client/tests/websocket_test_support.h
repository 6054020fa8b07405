// Test support for the websockets: the text stream's limits, events and outcomes as comparable
// texts, and a fixture with the service double's websocket listeners, a selection built from
// fakes and a TLS context that trusts the test CA.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "network/websocket/websocket_connect.h"
#include "service_double.h"
#include "temp_folder.h"
#include "test_pki.h"
#include "tls/verifying_context.h"
#include "tunnel_test_support.h"
#include "websocket_listeners.h"

namespace websocket_test {

using namespace tunnel_test;
using client::network::OpenWebSocket;
using client::network::WebSocket;
using client::network::WebSocketError;
using client::network::WebSocketEvent;
using client::network::WebSocketLimits;
using client::network::WebSocketNetwork;
using client::network::WebSocketOptions;
using client::network::WebSocketOutcome;
using client::network::WebSocketProgress;
using client::network::WebSocketRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The text stream's limits.
inline WebSocketLimits text_limits() {
  return WebSocketLimits{20000, 20000, 4096, 0, 4096, false};
}

// "text 5: hello" (the first 16 bytes), "binary 3: abc", "ping: abc", "pong: abc", "close 1000",
// "close", "end", "error: capacity".
inline std::string describe(const WebSocketEvent& event) {
  using Kind = WebSocketEvent::Kind;
  switch (event.kind) {
    case Kind::text:
    case Kind::binary:
      return std::string(event.kind == Kind::text ? "text " : "binary ") +
             std::to_string(event.data.size()) + ": " + event.data.substr(0, 16);
    case Kind::ping:
      return "ping: " + event.data;
    case Kind::pong:
      return "pong: " + event.data;
    case Kind::close:
      return event.close_code ? "close " + std::to_string(*event.close_code) : "close";
    case Kind::end:
      return "end";
    case Kind::error:
      return "error: " + std::string(event.error->kind_name());
  }
  return "?";
}

// "open", "error: io: network_proxy_unavailable", "error: http_response 401", "error: tls".
inline std::string describe(const WebSocketError& error) {
  std::string out = "error: " + std::string(error.kind_name());
  if (!error.message.empty()) {
    out += ": " + error.message;
  }
  if (error.response) {
    out += " " + std::to_string(error.response->status);
  }
  return out;
}

inline std::string describe(const WebSocketOutcome& outcome) {
  return outcome ? "open" : describe(outcome.error());
}

// A TLS client context that trusts the test CA besides the platform's roots.
inline common::tls::SslCtxPtr test_tls() {
  auto context = common::tls::make_verifying_client_context(test_support::test_pki().ca_cert);
  if (!context) {
    throw std::runtime_error("no TLS context");
  }
  return std::move(*context);
}

class WebSocketFixture : public ::testing::Test {
 protected:
  void SetUp() override { open_reactor(runtime_); }

  std::string ws(const std::string& path, const std::string& host = "127.0.0.1") {
    return "ws://" + host + ":" + std::to_string(listeners_.ws_port()) + path;
  }
  std::string wss(const std::string& path, const std::string& host = "127.0.0.1") {
    return "wss://" + host + ":" + std::to_string(listeners_.wss_port()) + path;
  }

  // The network of the selection built from fakes, names looked up by `names_`.
  WebSocketOptions options() {
    WebSocketOptions options;
    options.network = client::network::bind_websocket_network(*selection_, names_.options());
    options.tls = tls_.get();
    return options;
  }

  WebSocketOutcome open(const std::string& uri, Headers headers = {},
                        WebSocketLimits limits = text_limits()) {
    return open_with(uri, options(), std::move(headers), limits);
  }

  WebSocketOutcome open_with(const std::string& uri, WebSocketOptions options, Headers headers = {},
                             WebSocketLimits limits = text_limits()) {
    return run(runtime_, client::network::websocket_connect(
                             WebSocketRequest{uri, std::move(headers)}, limits, std::move(options)));
  }

  // The open socket; fails the test otherwise.
  WebSocket socket(const std::string& uri, Headers headers = {}) {
    WebSocketOutcome outcome = open(uri, std::move(headers));
    if (!outcome) {
      ADD_FAILURE() << uri << ": " << describe(outcome);
      return WebSocket();
    }
    return std::move(outcome->socket);
  }

  std::string next(WebSocket& socket) { return describe(run(runtime_, socket.next())); }

  // Every event up to and including the first end or error.
  std::vector<std::string> rest(WebSocket& socket) {
    std::vector<std::string> out;
    for (;;) {
      const WebSocketEvent event = run(runtime_, socket.next());
      out.push_back(describe(event));
      if (event.kind == WebSocketEvent::Kind::end || event.kind == WebSocketEvent::Kind::error) {
        return out;
      }
    }
  }

  kit::Runtime runtime_{test_runtime()};
  test_support::TempFolder folder_;
  test_support::ServiceDouble double_{folder_.path()};
  test_support::WebSocketListeners listeners_{double_};
  network_test::Fixture fakes_;
  std::unique_ptr<ProxySelection> selection_ = fakes_.selection();
  FixedLookup names_;
  common::tls::SslCtxPtr tls_ = test_tls();
};

}  // namespace websocket_test
