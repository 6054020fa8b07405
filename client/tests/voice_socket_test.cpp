// The voice socket against the service double's voice routes: the request's headers, header
// values refused before any connection, the response-header switches, refused upgrades, how a
// socket ends through the two code tables, the connection phases and drops through the network
// seam, ports, and the media probe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <gtest/gtest.h>

#include "api/auth/auth_state.h"
#include "api/voice_events/open_voice_socket.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_media_probe.h"
#include "api/voice_events/voice_socket_codes.h"
#include "held_write_stream.h"
#include "neighbour_test_support.h"
#include "peer_process.h"
#include "realtime_test_support.h"
#include "voice_routes.h"
#include "websocket_test_support.h"

namespace {

using namespace websocket_test;
using namespace std::chrono_literals;
using client::voice_events::open_voice_socket;
using client::voice_events::VoiceSession;
using client::voice_events::VoiceSocket;
using nlohmann::json;
using test_support::VoiceRoutes;
namespace asio = boost::asio;
namespace voice = client::voice_events;

const std::string kSession = "5d7e9f10-2a3b-4c5d-8e6f-000000000001";
const std::string kMeeting = "012345678901";
const std::string kBearer = "tok_0123456789";

using Connecting = kit::Task<common::Expected<ByteStream, common::Code>>;

// "open receipts=1 uplink=0", or the code.
std::string describe(const common::Expected<VoiceSocket>& opened) {
  if (!opened) {
    return std::string(opened.error().text());
  }
  return "open receipts=" + std::to_string(opened->mic_receipts) +
         " uplink=" + std::to_string(opened->mic_uplink);
}

// The code a socket ends with, as its session reads it: a close by its status, an end without
// one as the transport failing, an error by its kind.
kit::Task<std::string> ending(VoiceSocket opened) {
  for (;;) {
    const WebSocketEvent event = co_await opened.socket.next();
    switch (event.kind) {
      case WebSocketEvent::Kind::close:
        co_return std::string(voice::voice_close_code(event.close_code).text());
      case WebSocketEvent::Kind::end:
        co_return std::string(voice::kVoiceEventsSocketFailed.text());
      case WebSocketEvent::Kind::error:
        co_return std::string(voice::voice_socket_error_code(*event.error).text());
      default:
        break;
    }
  }
}

// An awaitable that never answers until it is cancelled.
template <class T>
kit::Task<T> never() {
  co_await kit::sleep_for(24h);
  throw std::logic_error("a day went by");
}

class VoiceSocketTest : public WebSocketFixture {
 protected:
  std::shared_ptr<VoiceSession> new_session() {
    return std::make_shared<VoiceSession>(
        realtime_test::voice_request(1, 1), kit::make_watch(false).first,
        voice::make_voice_session_channels(runtime_.executor()).first);
  }

  std::uint8_t phase() const { return session_->connect_phase.load(); }

  std::string wss_base() { return "wss://127.0.0.1:" + std::to_string(listeners_.wss_port()); }

  kit::Task<common::Expected<VoiceSocket>> opening(std::string base, std::string path,
                                                   std::optional<std::string> channel,
                                                   WebSocketOptions transport) {
    return open_voice_socket(std::move(base), std::move(path), bearer_, std::move(channel),
                             session_, std::move(transport));
  }

  common::Expected<VoiceSocket> open_voice(const std::string& path,
                                           std::optional<std::string> channel = std::nullopt) {
    return run(runtime_, opening(wss_base(), path, std::move(channel), options()));
  }

  // Opens, drops the open once the session reached `phase`, and answers how the open ended.
  std::string drop_in_phase(std::string base, std::uint8_t wanted, WebSocketOptions transport) {
    auto [drop, dropped] = kit::make_oneshot<bool>();
    auto described = [](kit::Task<common::Expected<VoiceSocket>> task) -> kit::Task<std::string> {
      const common::Expected<VoiceSocket> opened = co_await std::move(task);
      co_return describe(opened);
    };
    auto dropping = droppable(
        described(opening(std::move(base), direct_path_, std::nullopt, std::move(transport))),
        std::move(dropped));
    auto done = std::async(std::launch::async, [&] { return run(runtime_, std::move(dropping)); });
    const bool reached = eventually([&] { return phase() == wanted; });
    // Held there: the phase has not moved on meanwhile.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(phase(), wanted);
    drop.send(true);
    EXPECT_TRUE(reached) << "phase " << int(phase());
    return done.get();
  }

  const std::string direct_path_ = VoiceRoutes::direct_events(realtime_test::kAgent, kSession);
  VoiceRoutes routes_{double_};
  std::string bearer_ = kBearer;
  std::shared_ptr<VoiceSession> session_ = new_session();
};

// The request's headers in order, after the websocket client's own: with a voice channel, without
// one, and with an empty one (which still sends both).
TEST_F(VoiceSocketTest, RequestHeadersInOrder) {
  struct Case {
    std::string path;
    std::optional<std::string> channel;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"Authorization", "Bearer " + kBearer}, {"X-Character-Auth-Provider", "marlect-bearer-v1"}};
  const Case cases[] = {
      {direct_path_,
       "3f2b8c1e-9d4a-4f6b-8e2c-000000000001",
       {{"X-Character-Voice-Channel", "3f2b8c1e-9d4a-4f6b-8e2c-000000000001"},
        {"X-Character-Mic-Uplink", "1"}}},
      {VoiceRoutes::meeting_events(kMeeting, realtime_test::kAgent), std::nullopt, {}},
      {direct_path_, "", {{"X-Character-Voice-Channel", ""}, {"X-Character-Mic-Uplink", "1"}}},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    common::Expected<VoiceSocket> opened = open_voice(c.path, c.channel);
    ASSERT_EQ(describe(opened), "open receipts=0 uplink=0") << c.path;
    const auto connection = listeners_.connections().at(index++);
    EXPECT_EQ(connection.path, c.path);
    std::vector<std::string> names;
    for (const auto& header : connection.headers) {
      names.push_back(header.first);
    }
    ASSERT_EQ(names.size(), 5 + bearer.size() + c.extra.size()) << c.path;
    // Host, Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version come first.
    EXPECT_EQ(names.at(0), "Host");
    std::vector<std::pair<std::string, std::string>> ours(connection.headers.begin() + 5,
                                                          connection.headers.end());
    std::vector<std::pair<std::string, std::string>> expected = bearer;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(ours, expected) << c.path;
    // The phase stays at the handshake until the session task says it streams.
    EXPECT_EQ(phase(), 3);
  }
}

// Values that no header may carry, and URLs without a host, are refused before anything else: the
// phase stays 0 and nothing connects. A tab passes.
TEST_F(VoiceSocketTest, UnsendableValuesAreRejectedBeforeAnyConnection) {
  struct Case {
    std::string base;
    std::string path;
    std::string bearer;
    std::optional<std::string> channel;
    std::string outcome;
  };
  const std::string rejected(voice::kVoiceEventsRejected.text());
  const Case cases[] = {
      {wss_base(), direct_path_, "tok\nen", std::nullopt, rejected},
      {wss_base(), direct_path_,
       "tok\x7f"
       "en",
       std::nullopt, rejected},
      {wss_base(), direct_path_, "tok\ren", "c", rejected},
      {wss_base(), direct_path_, kBearer, "chan\x01nel", rejected},
      {wss_base(), direct_path_, kBearer, std::string("chan\0nel", 8), rejected},
      {"wss://", direct_path_, kBearer, std::nullopt, rejected},
      {"wss:", "//:443/x", kBearer, std::nullopt, rejected},
      {"no url", "/x", kBearer, std::nullopt, rejected},
      {wss_base(), direct_path_, "tok\ten", "chan\tnel", "open receipts=0 uplink=0"},
  };
  for (const Case& c : cases) {
    session_ = new_session();
    bearer_ = c.bearer;
    const bool opens = c.outcome != rejected;
    EXPECT_EQ(describe(run(runtime_, opening(c.base, c.path, c.channel, options()))), c.outcome)
        << c.base << c.path;
    EXPECT_EQ(phase(), opens ? 3 : 0) << c.base << c.path;
    EXPECT_EQ(listeners_.connections().size(), opens ? 1u : 0u) << c.base << c.path;
  }
}

// The two switches of the upgrade's answer. A refused answer closes the socket just opened.
TEST_F(VoiceSocketTest, ResponseHeaderSwitches) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string outcome;
  };
  const std::string invalid(voice::kVoiceEventsInvalidFrame.text());
  const std::string receipts = "X-Character-Mic-Receipts";
  const std::string uplink = "X-Character-Mic-Uplink";
  const Case cases[] = {
      {{}, "open receipts=0 uplink=0"},
      {{{receipts, "1"}}, "open receipts=1 uplink=0"},
      {{{receipts, "1"}, {uplink, "1"}}, "open receipts=1 uplink=1"},
      {{{"x-character-mic-uplink", "1"}, {"X-CHARACTER-MIC-RECEIPTS", "1"}},
       "open receipts=1 uplink=1"},
      // Only the first value counts.
      {{{receipts, "1"}, {receipts, "0"}}, "open receipts=1 uplink=0"},
      {{{receipts, "0"}, {receipts, "1"}}, invalid},
      {{{uplink, "1"}}, invalid},
      {{{receipts, "11"}}, invalid},
      {{{receipts, "0"}}, invalid},
      {{{receipts, ""}}, invalid},
      {{{receipts, "1"}, {uplink, "11"}}, invalid},
      {{{receipts, "1"}, {uplink, "0"}}, invalid},
      {{{receipts, "1"}, {uplink, ""}}, invalid},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    json headers = json::array();
    for (const auto& [name, value] : c.headers) {
      headers.push_back(json::array({name, value}));
    }
    routes_.script(VoiceRoutes::direct_session(realtime_test::kAgent, kSession),
                   {{"events", {{"headers", headers}}}});
    common::Expected<VoiceSocket> opened = open_voice(direct_path_, "c");
    EXPECT_EQ(describe(opened), c.outcome) << headers.dump();
    if (!opened) {
      // Closed by the client right away, without a close frame.
      ASSERT_TRUE(listeners_.wait_ended(index));
      EXPECT_TRUE(listeners_.connections().at(index).abrupt) << headers.dump();
    }
    ++index;
  }
}

// Upgrades refused with a status, each leaving no socket open.
TEST_F(VoiceSocketTest, RefusedUpgrades) {
  const std::pair<int, common::Code> cases[] = {
      {401, voice::kVoiceEventsNotAuthenticated},
      {403, voice::kVoiceEventsPermissionDenied},
      {404, voice::kVoiceEventsRequestFailed},
      {500, voice::kVoiceEventsRequestFailed},
  };
  const Descriptors before = open_descriptors();
  const std::string meeting = VoiceRoutes::meeting_session(kMeeting, realtime_test::kAgent);
  for (const auto& [status, code] : cases) {
    routes_.script(meeting, {{"events", {{"refuse", {{"status", status}}}}}});
    EXPECT_EQ(describe(open_voice(VoiceRoutes::meeting_events(kMeeting, realtime_test::kAgent))),
              code.text())
        << status;
    EXPECT_TRUE(descriptors_settle_to(before)) << status;
  }
}

// How an open socket ends, through the two code tables, over TLS.
TEST_F(VoiceSocketTest, EndingsOfAnOpenSocket) {
  struct Case {
    json action;
    common::Code code;
  };
  const Case cases[] = {
      {{{"text", 65537}}, voice::kVoiceEventsInvalidFrame},
      {{{"text_hex", "61c328"}}, voice::kVoiceEventsInvalidFrame},
      {{{"close", 1000}}, voice::kVoiceEventsClosed},
      {{{"close", 1001}}, voice::kVoiceEventsClosed},
      {{{"close_raw", ""}}, voice::kVoiceEventsClosed},
      {{{"close", 1002}}, voice::kVoiceEventsInvalidFrame},
      {{{"close", 1008}}, voice::kVoiceEventsRequestFailed},
      {{{"close", 4000}}, voice::kVoiceEventsSocketFailed},
      // The websocket client refuses a reserved status as a protocol violation.
      {{{"close_raw", "03ed"}}, voice::kVoiceEventsInvalidFrame},
      {{{"abort", true}}, voice::kVoiceEventsSocketFailed},
  };
  const std::string session = VoiceRoutes::direct_session(realtime_test::kAgent, kSession);
  for (const Case& c : cases) {
    routes_.script(
        session, {{"events", {{"actions", json::array({json::object({{"text", 3}}), c.action})}}}});
    common::Expected<VoiceSocket> opened = open_voice(direct_path_, "c");
    ASSERT_TRUE(opened) << describe(opened);
    EXPECT_EQ(run(runtime_, ending(std::move(*opened))), c.code.text()) << c.action.dump();
  }
}

// A server certificate that the context does not trust: the process-wide context never trusts
// the test CA.
TEST_F(VoiceSocketTest, UntrustedCertificateIsTlsFailed) {
  WebSocketOptions transport = options();
  transport.tls = nullptr;
  EXPECT_EQ(describe(run(runtime_, opening(wss_base(), direct_path_, std::nullopt, transport))),
            voice::kVoiceEventsTlsFailed.text());
}

// The route lookup and the connect through the seam fail as the transport failing.
TEST_F(VoiceSocketTest, RouteAndConnectFailuresAreSocketFailed) {
  WebSocketOptions no_route = options();
  no_route.network->route =
      [](common::ParsedUrl) -> kit::Task<common::Expected<Route, common::Code>> {
    co_return common::fail(client::network::kNetworkProxyUnavailable);
  };
  EXPECT_EQ(describe(run(runtime_, opening(wss_base(), direct_path_, std::nullopt, no_route))),
            voice::kVoiceEventsSocketFailed.text());
  EXPECT_EQ(phase(), 1);
  // Nothing listens on the port: one reserved and closed again.
  const std::string refused =
      "wss://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  EXPECT_EQ(describe(run(runtime_, opening(refused, direct_path_, std::nullopt, options()))),
            voice::kVoiceEventsSocketFailed.text());
  EXPECT_EQ(phase(), 2);
}

// Each phase held by what never answers there, and the open dropped in it: nothing stays open,
// and a connection that was made ends in the double's records.
TEST_F(VoiceSocketTest, PhasesHeldAndDropped) {
  const Descriptors before = open_descriptors();

  // 1: a route lookup that never answers.
  WebSocketOptions lookup = options();
  lookup.network->route = [](common::ParsedUrl) {
    return never<common::Expected<Route, common::Code>>();
  };
  EXPECT_EQ(drop_in_phase(wss_base(), 1, lookup), "dropped");
  EXPECT_TRUE(listeners_.connections().empty());

  // 2: a connect that reaches the silent listener and never answers.
  const std::uint16_t silent = listeners_.silent_port();
  WebSocketOptions connect = options();
  connect.network->connect_direct = [silent](std::string, std::uint16_t) -> Connecting {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), silent);
    co_await socket.async_connect(target, asio::use_awaitable_t<kit::Executor>{});
    co_return co_await never<common::Expected<ByteStream, common::Code>>();
  };
  EXPECT_EQ(drop_in_phase(wss_base(), 2, connect), "dropped");
  ASSERT_TRUE(listeners_.wait_ended(0));

  // 3: the silent listener, which never answers the TLS handshake.
  const std::string silent_base = "wss://127.0.0.1:" + std::to_string(silent);
  EXPECT_EQ(drop_in_phase(silent_base, 3, options()), "dropped");
  ASSERT_TRUE(listeners_.wait_ended(1));

  // 3 again, with the handshake's first write held in the test's own stream.
  auto hold = std::make_shared<held_write_test::WriteHold>();
  WebSocketOptions held = options();
  held.network->connect_direct = [silent, hold](std::string, std::uint16_t) {
    return held_write_test::held_write_stream(silent, hold);
  };
  EXPECT_EQ(drop_in_phase(silent_base, 3, held), "dropped");
  EXPECT_EQ(hold->held(), 1u);
  ASSERT_TRUE(listeners_.wait_ended(2));

  EXPECT_EQ(listeners_.connections().size(), 3u);
  EXPECT_TRUE(descriptors_settle_to(before));
}

// A write held in the test's stream goes out once released: the open completes.
TEST_F(VoiceSocketTest, HeldWritesGoOutWhenReleased) {
  auto hold = std::make_shared<held_write_test::WriteHold>();
  WebSocketOptions held = options();
  held.network->connect_direct = [port = listeners_.wss_port(), hold](std::string, std::uint16_t) {
    return held_write_test::held_write_stream(port, hold);
  };
  auto done = std::async(std::launch::async, [&] {
    return describe(run(runtime_, opening(wss_base(), direct_path_, std::nullopt, held)));
  });
  ASSERT_TRUE(eventually([&] { return hold->held() == 1; }));
  EXPECT_EQ(phase(), 3);
  hold->release();
  EXPECT_EQ(done.get(), "open receipts=0 uplink=0");
}

// The port: the explicit one, else 443 for exactly "wss", else 80. Nothing is looked up.
TEST_F(VoiceSocketTest, Ports) {
  struct Case {
    std::string base;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"wss://service.test", "service.test", 443},
      {"ws://service.test", "service.test", 80},
      {"wss://service.test:8443", "service.test", 8443},
      {"ws://service.test:443", "service.test", 443},
      {"wss://[::1]:9443", "::1", 9443},
  };
  for (const Case& c : cases) {
    auto reached = std::make_shared<std::vector<std::pair<std::string, std::uint16_t>>>();
    WebSocketOptions recording = options();
    recording.network->route =
        [](common::ParsedUrl) -> kit::Task<common::Expected<Route, common::Code>> {
      co_return Route{};
    };
    recording.network->connect_direct = [reached](std::string host,
                                                  std::uint16_t port) -> Connecting {
      reached->emplace_back(std::move(host), port);
      co_return common::fail(client::network::kNetworkProxyUnavailable);
    };
    EXPECT_EQ(describe(run(runtime_, opening(c.base, "/api/x", std::nullopt, recording))),
              voice::kVoiceEventsSocketFailed.text());
    EXPECT_EQ(*reached, (std::vector<std::pair<std::string, std::uint16_t>>{{c.host, c.port}}))
        << c.base;
  }
  EXPECT_TRUE(names_.names().empty());
  EXPECT_EQ(fakes_.resolver->lookups(), 0u);
}

// The two code tables on their own, for the rows no peer can produce.
TEST(VoiceSocketCodes, EveryKindAndStatusHasItsCode) {
  using Kind = WebSocketError::Kind;
  const std::pair<Kind, common::Code> kinds[] = {
      {Kind::io, voice::kVoiceEventsSocketFailed},
      {Kind::tls, voice::kVoiceEventsTlsFailed},
      {Kind::capacity, voice::kVoiceEventsInvalidFrame},
      {Kind::protocol, voice::kVoiceEventsInvalidFrame},
      {Kind::utf8, voice::kVoiceEventsInvalidFrame},
      {Kind::write_buffer_full, voice::kVoiceEventsBackpressure},
      {Kind::closed, voice::kVoiceEventsClosed},
      {Kind::already_closed, voice::kVoiceEventsClosed},
      {Kind::url, voice::kVoiceEventsRequestFailed},
      {Kind::http_format, voice::kVoiceEventsRequestFailed},
      // An answer without its response is no status the table names.
      {Kind::http_response, voice::kVoiceEventsRequestFailed},
      {static_cast<Kind>(200), voice::kVoiceEventsSocketFailed},
  };
  for (const auto& [kind, code] : kinds) {
    WebSocketError error;
    error.kind = kind;
    EXPECT_EQ(voice::voice_socket_error_code(error), code) << int(kind);
  }
  const std::pair<std::optional<std::uint16_t>, common::Code> statuses[] = {
      {std::nullopt, voice::kVoiceEventsClosed}, {1000, voice::kVoiceEventsClosed},
      {1001, voice::kVoiceEventsClosed},         {1002, voice::kVoiceEventsInvalidFrame},
      {1003, voice::kVoiceEventsInvalidFrame},   {1005, voice::kVoiceEventsSocketFailed},
      {1006, voice::kVoiceEventsSocketFailed},   {1007, voice::kVoiceEventsInvalidFrame},
      {1008, voice::kVoiceEventsRequestFailed},  {1009, voice::kVoiceEventsInvalidFrame},
      {1011, voice::kVoiceEventsSocketFailed},   {3000, voice::kVoiceEventsSocketFailed},
  };
  for (const auto& [status, code] : statuses) {
    EXPECT_EQ(voice::voice_close_code(status), code) << status.value_or(0);
  }
}

// The media probe over a session of epoch 1: the epoch, the closed flag, the state lock and the
// terminal code, strict and not.
TEST(VoiceMediaProbe, LiveForDeviceMedia) {
  using Change = std::function<void(client::auth::AuthState&, VoiceSession&)>;
  const auto ended = [](common::Code code) -> Change {
    return
        [code](client::auth::AuthState&, VoiceSession& s) { s.state.lock()->terminal_code = code; };
  };
  struct Case {
    std::string name;
    Change change;
    bool loose;
    bool strict;
  };
  const Case cases[] = {
      {"running", [](client::auth::AuthState&, VoiceSession&) {}, true, true},
      {"ended closed", ended(voice::kVoiceEventsClosed), true, false},
      {"ended stale", ended(voice::kVoiceEventsStale), false, false},
      {"ended socket failed", ended(voice::kVoiceEventsSocketFailed), false, false},
      {"closed flag", [](client::auth::AuthState&, VoiceSession& s) { s.closed.send(true); }, false,
       false},
      {"epoch moved",
       [](client::auth::AuthState& a, VoiceSession&) { (void)client::auth::rotate_auth_epoch(a); },
       false, false},
      {"state poisoned",
       [](client::auth::AuthState&, VoiceSession& s) { neighbour_test::poison(s.state); }, false,
       false},
  };
  kit::Runtime runtime(network_test::test_runtime());
  for (const Case& c : cases) {
    auto state = client::auth::new_auth_state();
    ASSERT_TRUE(state);
    ASSERT_EQ(client::auth::rotate_auth_epoch(**state).value(), 1u);
    auto session = std::make_shared<VoiceSession>(
        realtime_test::voice_request(1, 1), kit::make_watch(false).first,
        voice::make_voice_session_channels(runtime.executor()).first);
    const voice::VoiceMediaProbe loose(*state, session, 1, false);
    const voice::VoiceMediaProbe strict(*state, session, 1, true);
    c.change(**state, *session);
    EXPECT_EQ(loose.check(), c.loose) << c.name;
    EXPECT_EQ(strict.check(), c.strict) << c.name;
    // Repeatable.
    EXPECT_EQ(loose.check(), c.loose) << c.name;
  }
}

}  // namespace
