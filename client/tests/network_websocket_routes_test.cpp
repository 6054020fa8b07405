// websocket_connect through proxies: echo through tinyproxy and microsocks to a loopback target
// reached as [::ffff:127.0.0.1], wss inside the scripted SOCKS5 double's tunnel to a named
// target, the default ports a proxy is asked for, and a proxy that refuses the CONNECT.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy_double.h"
#include "proxy_peers.h"
#include "websocket_test_support.h"

namespace {

using namespace websocket_test;
using nlohmann::json;
using test_support::hex;

class WebSocketRoutes : public WebSocketFixture {
 protected:
  std::string peer_folder(const std::string& name) {
    const std::string path = folder_.path() + "/" + name;
    std::filesystem::create_directory(path);
    return path;
  }

  // Every target goes to this proxy (a PAC answer such as "PROXY 127.0.0.1:3128").
  void route_through(const std::string& pac_answer) {
    fakes_.resolver->set_answer(network_test::answer(pac_answer));
  }

  // Echo of one message over ws and wss to the mapped loopback address; the listeners' records
  // from `first` on show both connections.
  void echo_both(std::size_t first) {
    listeners_.script("/echo", {{"echo", true}});
    for (const std::string& uri : {ws("/echo", "[::ffff:127.0.0.1]"),
                                  wss("/echo", "[::ffff:127.0.0.1]")}) {
      const Descriptors before = open_descriptors();
      {
        WebSocket socket = this->socket(uri);
        ASSERT_TRUE(socket) << uri;
        ASSERT_TRUE(socket.send_text("through"));
        EXPECT_EQ(next(socket), "text 7: through") << uri;
      }
      EXPECT_TRUE(descriptors_settle_to(before)) << uri;
    }
    ASSERT_TRUE(listeners_.wait_connections(first + 2));
    const auto connections = listeners_.connections();
    EXPECT_EQ(connections.at(first).listener, "ws");
    EXPECT_EQ(connections.at(first + 1).listener, "wss");
  }
};

TEST_F(WebSocketRoutes, ThroughRealProxies) {
  test_support::Tinyproxy tinyproxy(peer_folder("tinyproxy"));
  route_through("PROXY 127.0.0.1:" + std::to_string(tinyproxy.port()));
  echo_both(0);

  test_support::Microsocks microsocks(peer_folder("microsocks"));
  route_through("SOCKS5 127.0.0.1:" + std::to_string(microsocks.port()));
  echo_both(2);
  EXPECT_TRUE(names_.names().empty()) << "the proxies were reached by address";
}

// TLS runs inside the tunnel to the target's name: the SOCKS5 proxy is asked for that name and
// the listener sees it as the server name.
TEST_F(WebSocketRoutes, WssInsideSocksToANamedTarget) {
  test_support::ProxyDouble socks(folder_.path());
  socks.script({{"mode", "socks5"},
                {"method", hex(std::string("\x05\x00", 2))},
                {"reply", hex(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))},
                {"relay", listeners_.wss_port()}});
  route_through("SOCKS5 127.0.0.1:" + std::to_string(socks.port()));
  listeners_.script("/named", {{"echo", true}});
  WebSocket socket = this->socket(wss("/named", "service.test"));
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket.send_text("named"));
  EXPECT_EQ(next(socket), "text 5: named");
  EXPECT_EQ(socks.connections().at(0).target,
            "service.test:" + std::to_string(listeners_.wss_port()));
  EXPECT_EQ(listeners_.connections().at(0).sni, "service.test");
  EXPECT_TRUE(names_.names().empty()) << "the proxy resolves the name";
}

// The port a proxy is asked for: the URI's own, else 443 for wss and 80 for ws. The double
// closes after the request, so each open fails as an unroutable request.
TEST_F(WebSocketRoutes, DefaultPorts) {
  test_support::ProxyDouble proxy(folder_.path());
  proxy.script({{"mode", "connect"}});
  route_through("PROXY 127.0.0.1:" + std::to_string(proxy.port()));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://service.test/", "service.test:443"},
      {"ws://service.test/", "service.test:80"},
      {"wss://service.test:8443/", "service.test:8443"},
      {"ws://service.test:8080/x", "service.test:8080"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(describe(open(cases[i].first)), "error: io: network_proxy_unavailable");
    ASSERT_TRUE(proxy.wait(i, 1)) << cases[i].first;
    EXPECT_EQ(proxy.connections().at(i).target, cases[i].second);
  }
}

// A proxy that wants credentials the route does not carry: the one io error, and the target
// never hears of it.
TEST_F(WebSocketRoutes, RefusedConnect) {
  test_support::Tinyproxy guarded(peer_folder("guarded"),
                                  test_support::ProxyCredentials{"user", "secret"});
  route_through("PROXY 127.0.0.1:" + std::to_string(guarded.port()));
  const Descriptors before = open_descriptors();
  EXPECT_EQ(describe(open(ws("/x", "[::ffff:127.0.0.1]"))), "error: io: network_proxy_unavailable");
  EXPECT_TRUE(descriptors_settle_to(before));
  EXPECT_TRUE(listeners_.connections().empty());
}

}  // namespace
