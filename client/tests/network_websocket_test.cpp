// websocket_connect and the open socket against the service double's websocket listeners,
// directly: echo over ws and wss, the handshake's headers, the text stream's limits, the events
// of a server's pings, closes and abrupt ends, refused upgrades, bad input, drops, and the seam
// beneath (route lookup, connects, progress, a test's own stream).
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "websocket_test_support.h"

namespace {

using namespace websocket_test;
using nlohmann::json;
using Kind = WebSocketError::Kind;
namespace asio = boost::asio;

// Both schemes, for the rows that must hold over TLS too.
class WebSocketDirect : public WebSocketFixture,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  std::string uri(const std::string& path) {
    return std::string(GetParam()) == "wss" ? wss(path) : ws(path);
  }
};

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketDirect, ::testing::Values("ws", "wss"));

// A loopback target goes direct: the resolver is never asked and the address never looked up.
TEST_P(WebSocketDirect, EchoesWithoutAskingTheResolver) {
  listeners_.script("/echo", {{"echo", true}});
  WebSocket socket = this->socket(uri("/echo"));
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket.send_text("hello"));
  EXPECT_EQ(next(socket), "text 5: hello");
  ASSERT_TRUE(socket.send_binary(std::string("\0\1\2", 3)));
  EXPECT_EQ(next(socket), std::string("binary 3: \0\1\2", 13));
  EXPECT_EQ(fakes_.resolver->lookups(), 0u);
  EXPECT_TRUE(names_.names().empty());
  ASSERT_TRUE(listeners_.wait_messages(0, 2));
  const auto connection = listeners_.connections().at(0);
  EXPECT_EQ(connection.listener, GetParam());
  // An address is checked against the certificate, never sent as a server name.
  EXPECT_FALSE(connection.sni);
}

// The text stream's limits: 20000 bytes arrive, 20001 end the socket with the capacity kind
// (over TLS as well: the teardown does not replace it), text that is not UTF-8 is refused, and
// a send beyond the backlog is refused whole while the socket stays usable.
TEST_P(WebSocketDirect, TextStreamLimits) {
  listeners_.script("/limit", {{"actions", json::array({{{"text", 20000}}, {{"text", 20001}}})}});
  listeners_.script("/utf8", {{"actions", json::array({{{"text_hex", "61c328"}}})}});

  WebSocket limited = socket(uri("/limit"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(next(limited), "text 20000: tttttttttttttttt");
  EXPECT_EQ(rest(limited), std::vector<std::string>{"error: capacity"});
  EXPECT_EQ(next(limited), "error: already_closed");
  ASSERT_TRUE(listeners_.wait_ended(0));
  EXPECT_EQ(listeners_.connections().at(0).close_code, 1009);

  WebSocket utf8 = socket(uri("/utf8"));
  ASSERT_TRUE(utf8);
  EXPECT_EQ(rest(utf8), std::vector<std::string>{"error: utf8"});

  listeners_.script("/sends", json::object());
  WebSocket sends = socket(uri("/sends"));
  ASSERT_TRUE(sends);
  const auto refused = sends.send_text(std::string(5000, 's'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::write_buffer_full);
  ASSERT_TRUE(sends.send_text(std::string(100, 's')));
  EXPECT_TRUE(run(runtime_, sends.flush()));
  ASSERT_TRUE(listeners_.wait_messages(2, 1));
  const auto messages = listeners_.connections().at(2).messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size, 100u);
}

// What the server does, as the events show it.
TEST_P(WebSocketDirect, ServerEvents) {
  struct Case {
    const char* path;
    json actions;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"/ping", json::array({{{"ping", "abc"}}, {{"close", 1000}}}),
       {"ping: abc", "close 1000", "end"}},
      {"/close-going", json::array({{{"close", 1001}, {"reason", "bye"}}}),
       {"close 1001", "end"}},
      {"/close-no-status", json::array({{{"close_raw", ""}}}), {"close", "end"}},
      {"/close-own-code", json::array({{{"close_raw", "0fa0"}}}), {"close 4000", "end"}},
      // 999 is no close code anyone may send.
      {"/close-bad-code", json::array({{{"close_raw", "03e7"}}}), {"error: protocol"}},
      {"/abort", json::array({{{"text", 3}}, {{"abort", true}}}), {"text 3: ttt", "end"}},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    listeners_.script(c.path, {{"actions", c.actions}});
    WebSocket socket = this->socket(uri(c.path));
    ASSERT_TRUE(socket) << c.path;
    EXPECT_EQ(rest(socket), c.events) << c.path;
    EXPECT_EQ(next(socket), "error: already_closed") << c.path;
    ASSERT_TRUE(listeners_.wait_ended(index)) << c.path;
    ++index;
  }
  // The ping was answered with its payload.
  const auto pinged = listeners_.connections().at(0).messages;
  ASSERT_EQ(pinged.size(), 1u);
  EXPECT_EQ(pinged[0].type, "pong");
  EXPECT_EQ(pinged[0].head, "abc");
}

// Our own closing handshake, and pings through the send queue.
TEST_P(WebSocketDirect, ClientPingAndClose) {
  listeners_.script("/client-close", json::object());
  WebSocket socket = this->socket(uri("/client-close"));
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket.ping("keep"));
  EXPECT_EQ(next(socket), "pong: keep");
  EXPECT_EQ(socket.ping(std::string(126, 'p')).error().kind, Kind::protocol);
  ASSERT_TRUE(socket.close(1000));
  EXPECT_EQ(socket.send_text("late").error().kind, Kind::already_closed);
  EXPECT_EQ(rest(socket), (std::vector<std::string>{"close 1000", "end"}));
  ASSERT_TRUE(listeners_.wait_ended(0));
  EXPECT_EQ(listeners_.connections().at(0).close_code, 1000);
}

// Dropping an open socket ends the transport without a close frame.
TEST_P(WebSocketDirect, DroppedSocketSendsNoCloseFrame) {
  listeners_.script("/drop", json::object());
  const Descriptors before = open_descriptors();
  {
    WebSocket socket = this->socket(uri("/drop"));
    ASSERT_TRUE(socket);
  }
  ASSERT_TRUE(listeners_.wait_ended(0));
  EXPECT_TRUE(listeners_.connections().at(0).abrupt);
  EXPECT_TRUE(descriptors_settle_to(before));
}

// Refused upgrades carry the server's answer.
TEST_P(WebSocketDirect, RefusedUpgrades) {
  for (int status : {401, 403, 404}) {
    const std::string path = "/refused-" + std::to_string(status);
    listeners_.script(path, {{"refuse",
                              {{"status", status},
                               {"headers", json::array({json::array({"X-Why", "because"})})},
                               {"body", "no"}}}});
    const WebSocketOutcome outcome = open(uri(path));
    ASSERT_FALSE(outcome) << path;
    EXPECT_EQ(describe(outcome), "error: http_response " + std::to_string(status));
    const auto& response = *outcome.error().response;
    EXPECT_EQ(response.body, "no");
    bool why = false;
    for (const auto& header : response.headers) {
      why = why || (header.name == "X-Why" && header.value == "because");
    }
    EXPECT_TRUE(why) << path;
  }
}

TEST_F(WebSocketFixture, HandshakeHeadersInTheCallersOrder) {
  listeners_.script("/headers", {{"headers", json::array({json::array({"X-Answer", "1"})})}});
  const WebSocketOutcome outcome =
      open(ws("/headers?x=1"), {{"Authorization", "Bearer t"},
                                {"X-Character-Auth-Provider", "marlect-bearer-v1"},
                                {"X-B", "2"},
                                {"X-A", "1"}});
  ASSERT_TRUE(outcome) << describe(outcome);
  EXPECT_EQ(outcome->handshake.status, 101);
  bool answer = false;
  for (const auto& header : outcome->handshake.headers) {
    answer = answer || (header.name == "X-Answer" && header.value == "1");
  }
  EXPECT_TRUE(answer);

  ASSERT_TRUE(listeners_.wait_connections(1));
  const auto connection = listeners_.connections().at(0);
  EXPECT_EQ(connection.path, "/headers?x=1");
  std::vector<std::string> names;
  std::string host;
  for (const auto& [name, value] : connection.headers) {
    names.push_back(name);
    if (name == "Host") {
      host = value;
    }
  }
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(listeners_.ws_port()));
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Authorization",
                                             "X-Character-Auth-Provider", "X-B", "X-A"}));
}

// A named target: looked up through the injected lookup, its name sent as SNI and checked.
TEST_F(WebSocketFixture, NamedTargetOverTls) {
  listeners_.script("/named", {{"echo", true}});
  WebSocket socket = this->socket(wss("/named", "service.test"));
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket.send_text("x"));
  EXPECT_EQ(next(socket), "text 1: x");
  EXPECT_EQ(names_.names(), std::vector<std::string>{"service.test"});
  EXPECT_EQ(listeners_.connections().at(0).sni, "service.test");
}

// The events wait in a queue of one: readiness can be asked without taking anything.
TEST_F(WebSocketFixture, ReadyDoesNotConsume) {
  listeners_.script("/two", {{"actions", json::array({{{"text", 1}}, {{"text", 2}}})}});
  WebSocket socket = this->socket(ws("/two"));
  ASSERT_TRUE(socket);
  ASSERT_TRUE(eventually([&] { return socket.ready(); }));
  EXPECT_TRUE(socket.ready());
  EXPECT_TRUE(socket.ready());
  EXPECT_EQ(next(socket), "text 1: t");
  EXPECT_EQ(next(socket), "text 2: tt");
}

// Nothing reaches the target before the handshake when the request cannot be routed, and every
// failure leaves nothing open.
TEST_F(WebSocketFixture, BadInput) {
  const std::string ws_port = std::to_string(listeners_.ws_port());
  const std::string refused_port = std::to_string(test_support::free_loopback_port());
  struct Case {
    std::string uri;
    Headers headers;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"ws:///no-host", {}, "error: io: network_proxy_unavailable"},
      {"not a uri", {}, "error: io: network_proxy_unavailable"},
      {"ftp://127.0.0.1:" + ws_port + "/", {}, "error: io: network_proxy_unavailable"},
      {"ws://127.0.0.1:" + refused_port + "/", {}, "error: io: network_proxy_unavailable"},
      // Routed and connected, then refused by the websocket client.
      {"https://127.0.0.1:" + ws_port + "/", {}, "error: url"},
      {"http://127.0.0.1:" + ws_port + "/", {}, "error: url"},
      {"ws://127.0.0.1:" + ws_port + "/", {{"X-A", "1\r\nX-B: 2"}}, "error: http_format"},
      {"ws://127.0.0.1:" + ws_port + "/", {{"X A", "1"}}, "error: http_format"},
  };
  const Descriptors before = open_descriptors();
  for (const Case& c : cases) {
    EXPECT_EQ(describe(open(c.uri, c.headers)), c.outcome) << c.uri;
    EXPECT_TRUE(descriptors_settle_to(before)) << c.uri;
  }
  EXPECT_TRUE(listeners_.connections().empty());

  // The route lookup refuses: nothing is connected.
  fakes_.resolver->set_answer(network_test::answer("PROXY"));
  EXPECT_EQ(describe(open(ws("/x", "service.test"))), "error: io: network_proxy_unavailable");
  EXPECT_TRUE(names_.names().empty());
}

// TLS failures: a certificate no one trusts here (the process-wide context has no test CA).
TEST_F(WebSocketFixture, UntrustedCertificateIsTls) {
  WebSocketOptions options = this->options();
  options.tls = nullptr;
  EXPECT_EQ(describe(open_with(wss("/x"), std::move(options))), "error: tls");
  EXPECT_TRUE(listeners_.connections().empty());
}

// A call dropped while the listener stalls before its TLS handshake closes its socket.
TEST_F(WebSocketFixture, DroppedConnectClosesTheSocket) {
  const Descriptors before = open_descriptors();
  auto [drop, dropped] = kit::make_oneshot<bool>();
  const WebSocketRequest request{
      "wss://127.0.0.1:" + std::to_string(listeners_.silent_port()) + "/", {}};
  auto connecting = [](kit::Task<WebSocketOutcome> task) -> kit::Task<std::string> {
    const WebSocketOutcome outcome = co_await std::move(task);
    co_return describe(outcome);
  };
  auto dropping = droppable(
      connecting(client::network::websocket_connect(request, text_limits(), options())),
      std::move(dropped));
  auto done = std::async(std::launch::async, [&] { return run(runtime_, std::move(dropping)); });
  ASSERT_TRUE(listeners_.wait_connections(1));
  drop.send(true);
  EXPECT_EQ(done.get(), "dropped");
  ASSERT_TRUE(listeners_.wait_ended(0));
  EXPECT_EQ(listeners_.connections().at(0).listener, "silent");
  EXPECT_TRUE(descriptors_settle_to(before));
}

// A stream of the test's own: a TCP connection whose bytes it counts.
class CountingStream final : public client::network::ByteStream::Impl {
 public:
  CountingStream(asio::ip::tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> written)
      : socket_(std::move(socket)), written_(std::move(written)) {}
  client::network::ByteStream::executor_type get_executor() override {
    return socket_.get_executor();
  }
  void read_some(asio::mutable_buffer buffer, client::network::ByteStream::Handler h) override {
    socket_.async_read_some(buffer, std::move(h));
  }
  void write_some(asio::const_buffer buffer, client::network::ByteStream::Handler h) override {
    socket_.async_write_some(
        buffer, [written = written_, h = std::move(h)](boost::system::error_code ec,
                                                       std::size_t n) mutable {
          *written += n;
          std::move(h)(ec, n);
        });
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<std::atomic<std::size_t>> written_;
};

kit::Task<common::Expected<ByteStream, common::Code>> counting_stream(
    std::uint16_t port, std::shared_ptr<std::atomic<std::size_t>> written) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(target, asio::use_awaitable_t<kit::Executor>{});
  co_return ByteStream(std::make_unique<CountingStream>(std::move(socket), std::move(written)));
}

kit::Task<std::string> echo_once(kit::Task<WebSocketOutcome> opening) {
  WebSocketOutcome open = co_await std::move(opening);
  if (!open) {
    co_return describe(open);
  }
  if (!open->socket.send_text("over the test stream")) {
    co_return "refused";
  }
  const WebSocketEvent event = co_await open->socket.next();
  co_return describe(event);
}

// websocket_handshake over a stream the caller made, for plain and TLS.
TEST_P(WebSocketDirect, HandshakeOverTheCallersStream) {
  listeners_.script("/own", {{"echo", true}});
  const bool secure = std::string(GetParam()) == "wss";
  const std::uint16_t port = secure ? listeners_.wss_port() : listeners_.ws_port();
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  auto handshake = [&]() -> kit::Task<std::string> {
    common::Expected<ByteStream, common::Code> stream = co_await counting_stream(port, written);
    kit::Task<WebSocketOutcome> opening = client::network::websocket_handshake(
        std::move(*stream), WebSocketRequest{uri("/own"), {}}, text_limits(), tls_.get());
    co_return co_await echo_once(std::move(opening));
  };
  EXPECT_EQ(run(runtime_, handshake()), "text 20: over the test st");
  EXPECT_GT(written->load(), 0u);
}

// The seam: progress before each step, a lookup that fails after step 1, a connect that throws,
// and a connect that hands the test's own stream.
TEST_F(WebSocketFixture, SeamAndProgress) {
  listeners_.script("/seam", {{"echo", true}});
  auto steps = std::make_shared<std::vector<int>>();
  WebSocketOptions options = this->options();
  options.progress = [steps](WebSocketProgress step) { steps->push_back(static_cast<int>(step)); };
  EXPECT_EQ(describe(open_with(ws("/seam"), options)), "open");
  EXPECT_EQ(*steps, (std::vector<int>{1, 2, 3}));

  steps->clear();
  WebSocketOptions failing = options;
  failing.network->route = [](common::ParsedUrl) -> kit::Task<common::Expected<Route, common::Code>> {
    co_return common::fail(client::network::kNetworkProxyUnavailable);
  };
  EXPECT_EQ(describe(open_with(ws("/seam"), failing)), "error: io: network_proxy_unavailable");
  EXPECT_EQ(*steps, std::vector<int>{1});

  WebSocketOptions throwing = options;
  throwing.network->connect_direct =
      [](std::string, std::uint16_t) -> kit::Task<common::Expected<ByteStream, common::Code>> {
    throw std::logic_error("connect phase");
    co_return common::fail(client::network::kNetworkProxyUnavailable);
  };
  auto caught = [&]() -> kit::Task<std::string> {
    try {
      kit::Task<WebSocketOutcome> opening = client::network::websocket_connect(
          WebSocketRequest{ws("/seam"), {}}, text_limits(), throwing);
      const WebSocketOutcome outcome = co_await std::move(opening);
      co_return describe(outcome);
    } catch (const std::logic_error& e) {
      co_return std::string("threw: ") + e.what();
    }
  };
  EXPECT_EQ(run(runtime_, caught()), "threw: connect phase");

  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  WebSocketOptions own = options;
  own.network->connect_direct = [port = listeners_.ws_port(), written](std::string, std::uint16_t) {
    return counting_stream(port, written);
  };
  EXPECT_EQ(run(runtime_, echo_once(client::network::websocket_connect(
                              WebSocketRequest{ws("/seam"), {}}, text_limits(), own))),
            "text 20: over the test st");
  EXPECT_GT(written->load(), 0u);
}

}  // namespace
