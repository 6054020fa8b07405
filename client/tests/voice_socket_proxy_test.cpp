// The voice socket on the program's own road: the process-wide proxy selection over the real
// resolver, which takes https_proxy from the environment (a tinyproxy of this test, set before the
// resolver is first built), to the service double's wss listener at
// "wss://[::ffff:127.0.0.1]:PORT", a target that is no loopback target and so goes through the
// resolver. The client writes the address in its shortest form, [::ffff:7f00:1].
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/voice_events/open_voice_socket.h"
#include "network_test_support.h"
#include "proxy_peers.h"
#include "realtime_test_support.h"
#include "service_double.h"
#include "temp_folder.h"
#include "test_pki.h"
#include "tls/verifying_context.h"
#include "voice_routes.h"
#include "websocket_listeners.h"

namespace {

namespace voice = client::voice_events;

TEST(VoiceSocketThroughTinyproxy, OpensThroughTheResolvedProxy) {
  test_support::TempFolder folder;
  // The double's certificate files and tinyproxy's configuration and log share the folder.
  test_support::ServiceDouble service(folder.path());
  test_support::WebSocketListeners listeners(service);
  test_support::Tinyproxy tinyproxy(folder.path());
  // The only proxy variable of this private environment; the resolver reads it when it is built.
  ASSERT_EQ(std::getenv("https_proxy"), nullptr);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tinyproxy.port());
  ASSERT_EQ(::setenv("https_proxy", proxy.c_str(), 1), 0);

  auto tls = common::tls::make_verifying_client_context(test_support::test_pki().ca_cert);
  ASSERT_TRUE(tls);
  client::network::WebSocketOptions transport;
  transport.tls = tls->get();
  kit::Runtime runtime(network_test::test_runtime());
  auto session = std::make_shared<voice::VoiceSession>(
      realtime_test::voice_request(1, 1), kit::make_watch(false).first,
      voice::make_voice_session_channels(runtime.executor()).first);
  const std::string base = "wss://[::ffff:127.0.0.1]:" + std::to_string(listeners.wss_port());
  const std::string path =
      test_support::VoiceRoutes::meeting_events("012345678901", realtime_test::kAgent);
  const std::string bearer = "tok_0123456789";
  common::Expected<voice::VoiceSocket> opened = network_test::run(
      runtime, voice::open_voice_socket(base, path, bearer, std::nullopt, session, transport));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->mic_receipts);

  const std::string log = tinyproxy.log();
  EXPECT_NE(
      log.find("CONNECT [::ffff:7f00:1]:" + std::to_string(listeners.wss_port()) + " HTTP/1.1"),
      std::string::npos)
      << log;
  ASSERT_TRUE(listeners.wait_connections(1));
  const auto connection = listeners.connections().at(0);
  EXPECT_EQ(connection.listener, "wss");
  EXPECT_EQ(connection.path, path);
}

}  // namespace
