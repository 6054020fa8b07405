// The voice session task behind real opens (voice_events_open) against the service double's voice
// routes over wss, with shortened timings: the paths, connect expiry by phase, the keepalive, the
// lifetime, the select's order, microphone frames, ends of turns, interrupts with the double's
// reactive answers, typed turns and delivery acknowledgements. Commands go straight into the
// session's channels with one-shot replies.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "api/auth/auth_state.h"
#include "api/voice_events/voice_events_client.h"
#include "api/voice_events/voice_events_codes.h"
#include "eventually.h"
#include "held_write_stream.h"
#include "neighbour_test_support.h"
#include "realtime_test_support.h"
#include "voice_routes.h"
#include "voice_uplink_test_support.h"
#include "websocket_test_support.h"

namespace {

using namespace websocket_test;
using namespace std::chrono_literals;
using client::realtime::CommandReplyReceiver;
using client::voice_events::DeliveryAck;
using client::voice_events::InterruptCommand;
using client::voice_events::MicEndCommand;
using client::voice_events::MicFrameCommand;
using client::voice_events::TextTurnCommand;
using client::voice_events::VoiceCommand;
using client::voice_events::VoiceEventsOpenRequest;
using client::voice_events::VoiceSession;
using nlohmann::json;
using test_support::eventually;
using test_support::VoiceRoutes;
using uplink_test::kSession;
using uplink_test::reply_of;
namespace asio = boost::asio;
namespace auth = client::auth;
namespace voice = client::voice_events;

const std::string kMeeting = "012345678901";
const std::string kOtherModel = "gpt-realtime-2.1";
const std::string kRealtime = "doubao-realtime";
const std::string kTurn = "7a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

using Connecting = kit::Task<common::Expected<ByteStream, common::Code>>;

// An awaitable that never answers until it is cancelled.
template <class T>
kit::Task<T> never() {
  co_await kit::sleep_for(24h);
  throw std::logic_error("a day went by");
}

// A websocket script action that sends this text.
json send(const std::string& text) {
  return test_support::send_text_action(text);
}

// The upgrade's answer announcing the receipts socket, and the uplink on it when asked.
json receipts_headers(bool uplink) {
  json headers = json::array({json::array({"X-Character-Mic-Receipts", "1"})});
  if (uplink) {
    headers.push_back(json::array({"X-Character-Mic-Uplink", "1"}));
  }
  return headers;
}

std::string created(const std::string& id) {
  return R"({"type":"response.created","response":{"id":")" + id + R"("}})";
}

struct Reply {
  voice::CommandReply sender;
  CommandReplyReceiver receiver;
};

Reply new_reply() {
  auto [sender, receiver] = kit::make_oneshot<std::optional<common::Code>>();
  return {std::move(sender), std::move(receiver)};
}

// The "type" of a recorded text message ("ping" for a ping).
std::string type_of(const test_support::WebSocketListeners::Message& message) {
  if (message.type != "text") {
    return message.type;
  }
  json parsed = json::parse(message.text, nullptr, false);
  return parsed.is_object() ? parsed.value("type", std::string("?")) : std::string("?");
}

class VoiceSessionTest : public WebSocketFixture {
 protected:
  VoiceSessionTest() {
    auto built = auth::new_auth_state();
    if (!built) {
      throw std::runtime_error("new_auth_state failed");
    }
    state_ = *built;
    epoch_ = auth::rotate_auth_epoch(*state_).value();
    neighbour_test::sign_in(state_, epoch_);
  }
  ~VoiceSessionTest() override { runtime_.shutdown(); }

  // A short keepalive; each socket's open and each write bounded by the test's patience, so that
  // only a fault runs them out. A test of those bounds sets its own.
  voice::VoiceEventsOptions short_options() {
    voice::VoiceEventsOptions o;
    o.connect_timeout = test_support::kPatience;
    o.keepalive_interval = kKeepalive;
    o.write_timeout = test_support::kPatience;
    o.short_write_timeout = test_support::kPatience;
    o.socket = options();
    return o;
  }
  static constexpr std::chrono::milliseconds kKeepalive{400};
  // The connect timeout of a test of that bound: short enough to wait out, and the phases before
  // the one that expires still have seconds to spare.
  static constexpr std::chrono::seconds kTestedConnectTimeout{5};
  // The keepalive period of the test of that period: longer than a loaded machine's stall, so
  // that a keepalive written too early cannot pass for one written a period after ready.
  static constexpr std::chrono::seconds kTestedKeepalive{2};

  // Without keepalives to get in the way.
  voice::VoiceEventsOptions quiet_options() {
    voice::VoiceEventsOptions o = short_options();
    o.keepalive_interval = 1h;
    return o;
  }

  // The sockets' writes pass through the hold.
  void hold_writes(voice::VoiceEventsOptions& o, std::shared_ptr<held_write_test::WriteHold> hold) {
    const std::uint16_t port = listeners_.wss_port();
    o.socket.network->connect_direct = [port, hold](std::string, std::uint16_t) {
      return held_write_test::held_write_stream(port, hold);
    };
  }

  void make_client(voice::VoiceEventsOptions o) {
    client_ = std::make_shared<voice::VoiceEventsClient>(
        "wss://127.0.0.1:" + std::to_string(listeners_.wss_port()), state_, std::move(o));
  }

  client::api::StartTask starter() {
    return {[this] { return runtime_.executor(); },
            [this](kit::Task<void> task) { runtime_.spawn(std::move(task), [](const auto&) {}); }};
  }

  VoiceEventsOpenRequest direct(const std::string& model = kOtherModel) {
    VoiceEventsOpenRequest r = realtime_test::voice_request(1, epoch_);
    r.meeting_number.reset();
    r.session_id = kSession;
    r.model_id = model;
    return r;
  }
  VoiceEventsOpenRequest meeting() { return realtime_test::voice_request(1, epoch_); }

  // Opens through the real open; the session, or a failed test.
  std::shared_ptr<VoiceSession> open(const VoiceEventsOpenRequest& request) {
    if (!client_) {
      make_client(short_options());
    }
    request_ = request;
    auto opened = voice::voice_events_open_impl(client_, request, starter());
    EXPECT_TRUE(opened.has_value());
    auto map = client_->sessions().lock();
    auto it = map->find(voice::VoiceSessionKey{request.auth_epoch, request.request_id});
    return it == map->end() ? nullptr : it->second;
  }

  bool ready(VoiceSession& session) {
    return eventually([&] { return session.connect_phase.load() == voice::kConnectPhaseReady; });
  }

  // Opened and ready; none (and a failure) otherwise.
  std::shared_ptr<VoiceSession> open_ready(const VoiceEventsOpenRequest& request) {
    std::shared_ptr<VoiceSession> session = open(request);
    if (!session || !ready(*session)) {
      ADD_FAILURE() << "not ready: "
                    << (session ? realtime_test::terminal(*session).value_or("open") : "no session");
      return nullptr;
    }
    return session;
  }

  // The terminal code, once the session has one; "none" when none came.
  std::string ended(VoiceSession& session) {
    eventually([&] { return realtime_test::terminal(session).has_value(); });
    return realtime_test::terminal(session).value_or("none");
  }

  bool close() {
    return voice::voice_events_close_impl(*client_, {request_.request_id, request_.auth_epoch})
        .has_value();
  }

  bool registered() {
    auto map = client_->sessions().lock();
    return map->contains(voice::VoiceSessionKey{request_.auth_epoch, request_.request_id});
  }

  CommandReplyReceiver frame(VoiceSession& session, std::uint64_t sequence,
                             std::uint64_t offset = UINT64_MAX) {
    Reply r = new_reply();
    MicFrameCommand item{"AAAA", sequence, offset == UINT64_MAX ? sequence * 2400 : offset,
                         std::move(r.sender)};
    EXPECT_TRUE(session.commands.try_send(VoiceCommand(std::move(item))).has_value());
    return std::move(r.receiver);
  }
  CommandReplyReceiver mic_end(VoiceSession& session, std::uint64_t sequence) {
    Reply r = new_reply();
    EXPECT_TRUE(session.commands
                    .try_send(VoiceCommand(MicEndCommand{sequence, std::move(r.sender)}))
                    .has_value());
    return std::move(r.receiver);
  }
  CommandReplyReceiver interrupt(VoiceSession& session) {
    Reply r = new_reply();
    EXPECT_TRUE(
        session.commands.try_send(VoiceCommand(InterruptCommand{std::move(r.sender)})).has_value());
    return std::move(r.receiver);
  }
  CommandReplyReceiver text_turn(VoiceSession& session, const std::string& text = "hi") {
    Reply r = new_reply();
    EXPECT_TRUE(
        session.text_turns.try_send(TextTurnCommand{kTurn, text, std::move(r.sender)}).has_value());
    return std::move(r.receiver);
  }

  // Waits until the reply is answered or dropped, and takes the answer.
  std::string answer(CommandReplyReceiver& reply) {
    std::string got = "waiting";
    eventually([&] {
      got = reply_of(reply);
      return got != "waiting";
    });
    return got;
  }

  std::string direct_path() const { return VoiceRoutes::direct_session(realtime_test::kAgent, kSession); }
  std::string meeting_path() const { return VoiceRoutes::meeting_session(kMeeting, realtime_test::kAgent); }

  // The text messages' types and pings recorded on connection `index`.
  std::vector<std::string> recorded(std::size_t index) {
    std::vector<std::string> out;
    const auto connections = listeners_.connections();
    for (const auto& message : connections.at(index).messages) {
      out.push_back(type_of(message));
    }
    return out;
  }
  std::vector<std::string> texts(std::size_t index) {
    std::vector<std::string> out;
    const auto connections = listeners_.connections();
    for (const auto& message : connections.at(index).messages) {
      if (message.type == "text") {
        out.push_back(message.text);
      }
    }
    return out;
  }

  std::shared_ptr<auth::AuthState> state_;
  std::uint32_t epoch_ = 0;
  VoiceRoutes routes_{double_};
  std::shared_ptr<voice::VoiceEventsClient> client_;
  VoiceEventsOpenRequest request_;
};

// The direct, meeting and receipts paths in the double's records; receipts announced to a meeting
// session end it.
TEST_F(VoiceSessionTest, PathsReachTheDouble) {
  routes_.script(direct_path(),
                 {{"events", {{"headers", receipts_headers(true)}}}});
  auto session = open_ready(direct());
  ASSERT_TRUE(session);
  ASSERT_TRUE(listeners_.wait_connections(2));
  EXPECT_EQ(listeners_.connections().at(0).path,
            VoiceRoutes::direct_events(realtime_test::kAgent, kSession));
  EXPECT_EQ(listeners_.connections().at(1).path,
            VoiceRoutes::direct_receipts(realtime_test::kAgent, kSession));
  ASSERT_TRUE(close());
  EXPECT_EQ(ended(*session), "voice_events_cancelled");
  ASSERT_TRUE(listeners_.wait_ended(0));
  ASSERT_TRUE(listeners_.wait_ended(1));
  EXPECT_TRUE(listeners_.connections().at(0).abrupt);

  routes_.script(meeting_path(), {{"events", {{"headers", receipts_headers(false)}}}});
  VoiceEventsOpenRequest m = meeting();
  m.request_id = realtime_test::request_id(2);
  auto meeting_session = open(m);
  ASSERT_TRUE(meeting_session);
  EXPECT_EQ(ended(*meeting_session), "voice_events_invalid_frame");
  EXPECT_EQ(listeners_.connections().at(2).path,
            VoiceRoutes::meeting_events(kMeeting, realtime_test::kAgent));
  EXPECT_EQ(listeners_.connections().size(), 3u);
}

// A connect that expires is named by the phase it had reached; a close or a sign-in change while
// connecting wins over the open, the sign-in change over the close. The bound leaves the phases
// before the one that expires (a fake lookup, a loopback connect) seconds to spare, so that a
// stalled machine cannot let it expire in an earlier phase.
TEST_F(VoiceSessionTest, ConnectExpiryByPhase) {
  const std::uint16_t silent = listeners_.silent_port();
  struct Case {
    std::string name;
    std::function<void(WebSocketOptions&)> bend;
    std::string base;
    int ending = 0;  // 0 the bound, 1 a close, 2 a sign-in change with a close
    std::string code;
  };
  auto lookup_never = [](WebSocketOptions& o) {
    o.network->route = [](common::ParsedUrl) {
      return never<common::Expected<client::network::Route, common::Code>>();
    };
  };
  auto connect_never = [silent](WebSocketOptions& o) {
    o.network->connect_direct = [silent](std::string, std::uint16_t) -> Connecting {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), silent);
      co_await socket.async_connect(target, asio::use_awaitable_t<kit::Executor>{});
      co_return co_await never<common::Expected<ByteStream, common::Code>>();
    };
  };
  const std::string silent_base = "wss://127.0.0.1:" + std::to_string(silent);
  const Case cases[] = {
      {"lookup", lookup_never, "", 0, "voice_events_dns_timeout"},
      {"connect", connect_never, "", 0, "voice_events_socket_timeout"},
      {"handshake", [](WebSocketOptions&) {}, silent_base, 0, "voice_events_handshake_timeout"},
      {"closed", lookup_never, "", 1, "voice_events_cancelled"},
      {"sign-in and close", connect_never, "", 2, "voice_events_stale"},
  };
  int n = 10;
  for (const Case& c : cases) {
    voice::VoiceEventsOptions o = short_options();
    o.connect_timeout = c.ending == 0 ? kTestedConnectTimeout : test_support::kPatience;
    c.bend(o.socket);
    client_ = std::make_shared<voice::VoiceEventsClient>(
        c.base.empty() ? "wss://127.0.0.1:" + std::to_string(listeners_.wss_port()) : c.base,
        state_, std::move(o));
    VoiceEventsOpenRequest r = direct();
    r.request_id = realtime_test::request_id(n++);
    r.auth_epoch = epoch_;
    auto session = open(r);
    ASSERT_TRUE(session) << c.name;
    if (c.ending != 0) {
      ASSERT_TRUE(eventually([&] { return session->connect_phase.load() >= 1; }));
      if (c.ending == 2) {
        epoch_ = auth::rotate_auth_epoch(*state_).value();
        neighbour_test::sign_in(state_, epoch_);
      }
      session->closed.send(true);
    }
    EXPECT_EQ(ended(*session), c.code) << c.name;
  }
}

// A route lookup that throws ends the session through the actor's guard, named by its phase.
TEST_F(VoiceSessionTest, ThrowingLookupIsADnsPanic) {
  voice::VoiceEventsOptions o = short_options();
  o.socket.network->route = [](common::ParsedUrl) -> kit::Task<common::Expected<client::network::Route, common::Code>> {
    throw std::runtime_error("lookup broke");
    co_return common::fail(common::Code{"never"});
  };
  make_client(std::move(o));
  auto session = open(direct());
  ASSERT_TRUE(session);
  EXPECT_EQ(ended(*session), "voice_events_actor_dns_panic");
}

// Another model's direct session writes one "session.update" per period, the first one period after
// ready; with a receipts socket an empty ping follows each. A meeting session writes none.
TEST_F(VoiceSessionTest, KeepaliveOfAnotherModel) {
  voice::VoiceEventsOptions o = short_options();
  o.keepalive_interval = kTestedKeepalive;
  make_client(std::move(o));
  routes_.script(direct_path(),
                 {{"events", {{"headers", receipts_headers(false)}}}});
  // The last moment the session was still seen connecting: it became ready after it, however
  // late the test notices.
  auto connecting_at = std::chrono::steady_clock::now();
  auto session = open(direct());
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] {
    const auto now = std::chrono::steady_clock::now();
    if (session->connect_phase.load() == voice::kConnectPhaseReady) {
      return true;
    }
    connecting_at = now;
    return false;
  }));
  ASSERT_TRUE(listeners_.wait_messages(0, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - connecting_at, kTestedKeepalive);
  ASSERT_TRUE(listeners_.wait_messages(0, 3));
  ASSERT_TRUE(listeners_.wait_messages(1, 3));
  ASSERT_TRUE(close());
  EXPECT_EQ(ended(*session), "voice_events_cancelled");
  for (const std::string& type : recorded(0)) {
    EXPECT_EQ(type, "session.update");
  }
  for (const std::string& type : recorded(1)) {
    EXPECT_EQ(type, "ping");
  }
  EXPECT_EQ(listeners_.connections().at(1).messages.at(0).size, 0u);

  VoiceEventsOpenRequest m = meeting();
  m.request_id = realtime_test::request_id(3);
  auto meeting_session = open_ready(m);
  ASSERT_TRUE(meeting_session);
  // A direct session opened once the meeting session is ready marks the time: by its second
  // keepalive the meeting session has been ready for two periods, on the same runtime.
  routes_.script(direct_path(), json::object());
  VoiceEventsOpenRequest witness = direct();
  witness.request_id = realtime_test::request_id(4);
  ASSERT_TRUE(open_ready(witness));
  ASSERT_TRUE(listeners_.wait_messages(3, 2));
  EXPECT_EQ(listeners_.connections().at(3).path,
            VoiceRoutes::direct_events(realtime_test::kAgent, kSession));
  EXPECT_TRUE(listeners_.connections().at(2).messages.empty());
}

// The realtime model writes its initial mute commit, then empty pings while muted and silent.
TEST_F(VoiceSessionTest, KeepaliveOfTheRealtimeModel) {
  auto session = open_ready(direct(kRealtime));
  ASSERT_TRUE(session);
  ASSERT_TRUE(listeners_.wait_messages(0, 3));
  const std::vector<std::string> seen = recorded(0);
  EXPECT_EQ(seen.at(0), "input_audio_mute.commit");
  EXPECT_EQ(seen.at(1), "ping");
  EXPECT_EQ(seen.at(2), "ping");
}

// A session still open after its lifetime ends "voice_events_closed" and leaves the map at once.
// The lifetime leaves the open before it a loaded machine's margin.
TEST_F(VoiceSessionTest, LifetimeEndsTheSession) {
  voice::VoiceEventsOptions o = short_options();
  o.session_lifetime = 5s;
  o.keepalive_interval = 1h;
  make_client(std::move(o));
  auto session = open_ready(direct());
  ASSERT_TRUE(session);
  EXPECT_EQ(ended(*session), "voice_events_closed");
  EXPECT_TRUE(eventually([&] { return !registered(); }));
}

// A sign-in change and a queued control item at one wake-up: the task is held in an interrupt's
// cancel (a write not raced with the watches) while a second interrupt is queued and the epoch
// moves; once the write completes, the sign-in change wins and neither reply is answered.
TEST_F(VoiceSessionTest, SignInChangeBeatsAQueuedControlItem) {
  auto hold = std::make_shared<held_write_test::WriteHold>(false);
  routes_.script(direct_path(), {{"events", {{"actions", {send(created("r1"))}}}}});
  voice::VoiceEventsOptions o = quiet_options();
  hold_writes(o, hold);
  make_client(std::move(o));
  auto session = open_ready(direct());
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return !session->state.lock()->events.empty(); }));
  hold->hold();
  CommandReplyReceiver first = interrupt(*session);
  ASSERT_TRUE(eventually([&] { return hold->held() >= 1; }));
  CommandReplyReceiver second = interrupt(*session);
  auth::rotate_auth_epoch(*state_).value();
  hold->release();
  EXPECT_EQ(ended(*session), "voice_events_stale");
  EXPECT_EQ(answer(first), "dropped");
  EXPECT_EQ(answer(second), "dropped");
}

// Frames handed over out of order reach the double in sequence order; a released frame whose
// offset is out of line, or any frame of a meeting session, is rejected.
TEST_F(VoiceSessionTest, FramesInSequenceOrder) {
  routes_.script(direct_path(), {{"receipt_rule", json::object()}});
  make_client(quiet_options());
  auto session = open_ready(direct());
  ASSERT_TRUE(session);
  CommandReplyReceiver r0 = frame(*session, 0);
  CommandReplyReceiver r2 = frame(*session, 2);
  CommandReplyReceiver r1 = frame(*session, 1);
  EXPECT_EQ(answer(r0), "success");
  EXPECT_EQ(answer(r1), "success");
  EXPECT_EQ(answer(r2), "success");
  std::vector<std::uint64_t> sequences;
  for (const std::string& text : texts(0)) {
    sequences.push_back(json::parse(text).at("sequence").get<std::uint64_t>());
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(session->uplinked_frames.load(), 3u);
  EXPECT_TRUE(session->input_sent.load());

  // Sequence 5 released after five frames, with an offset one too high: the admission refuses it.
  CommandReplyReceiver r3 = frame(*session, 3);
  CommandReplyReceiver r4 = frame(*session, 4);
  EXPECT_EQ(answer(r3), "success");
  EXPECT_EQ(answer(r4), "success");
  CommandReplyReceiver bad = frame(*session, 5, 12001);
  EXPECT_EQ(answer(bad), "voice_events_rejected");
  EXPECT_EQ(ended(*session), "voice_events_rejected");

  VoiceEventsOpenRequest m = meeting();
  m.request_id = realtime_test::request_id(4);
  auto meeting_session = open_ready(m);
  ASSERT_TRUE(meeting_session);
  CommandReplyReceiver refused = frame(*meeting_session, 0);
  EXPECT_EQ(answer(refused), "voice_events_rejected");
  EXPECT_EQ(ended(*meeting_session), "voice_events_rejected");
}

// Ends of turns: a wrong count is refused and the session goes on; another model answers at once
// with nothing written; a second end while one is pending ends the session.
TEST_F(VoiceSessionTest, EndOfTurnOfAnotherModel) {
  routes_.script(direct_path(), {{"receipt_rule", json::object()}});
  make_client(quiet_options());
  auto session = open_ready(direct());
  ASSERT_TRUE(session);
  CommandReplyReceiver r0 = frame(*session, 0);
  EXPECT_EQ(answer(r0), "success");

  struct Case {
    std::uint64_t sequence;
    std::string reply;
  };
  for (const Case& c : {Case{0, "voice_events_rejected"}, Case{2, "voice_events_rejected"},
                        Case{1, "success"}}) {
    CommandReplyReceiver reply = mic_end(*session, c.sequence);
    EXPECT_EQ(answer(reply), c.reply) << c.sequence;
  }
  EXPECT_EQ(recorded(0), (std::vector<std::string>{"vq.direct.mic"}));
  EXPECT_FALSE(realtime_test::terminal(*session).has_value());

  // Frame 2 stays queued behind the missing frame 1, which keeps the control arm open: the first
  // end waits as the pending command and the second one finds it there.
  CommandReplyReceiver waiting = frame(*session, 2);
  CommandReplyReceiver first = mic_end(*session, 3);
  CommandReplyReceiver second = mic_end(*session, 3);
  EXPECT_EQ(ended(*session), "voice_events_rejected");
  EXPECT_EQ(answer(second), "dropped");
  EXPECT_EQ(answer(first), "dropped");
  EXPECT_EQ(answer(waiting), "dropped");
}

// The realtime model: the end's commit is written and its reply parked; the double's speech frames
// lead to the mute commit, and then to the reply.
TEST_F(VoiceSessionTest, EndOfTurnOfTheRealtimeModel) {
  routes_.script(direct_path(), {{"receipt_rule", json::object()},
                                 {"commit_rule", {{"item", "item_1"}}}});
  make_client(quiet_options());
  auto session = open_ready(direct(kRealtime));
  ASSERT_TRUE(session);
  CommandReplyReceiver r0 = frame(*session, 0);
  EXPECT_EQ(answer(r0), "success");
  CommandReplyReceiver end = mic_end(*session, 1);
  EXPECT_EQ(answer(end), "success");
  // The mute after the commit may still be on its way when the end is answered.
  ASSERT_TRUE(listeners_.wait_messages(0, 5));
  EXPECT_EQ(recorded(0),
            (std::vector<std::string>{"input_audio_mute.commit", "input_audio_unmute.commit",
                                      "vq.direct.mic", "input_audio_buffer.commit",
                                      "input_audio_mute.commit"}));
  EXPECT_FALSE(realtime_test::terminal(*session).has_value());
}

// Interrupts: with no response nothing is written; with "r1" active the cancel is written and the
// double's "response.done" answers it; one late error is swallowed, a second is queued; a
// "failed" status ends the session.
TEST_F(VoiceSessionTest, Interrupts) {
  make_client(quiet_options());
  {
    auto session = open_ready(direct());
    ASSERT_TRUE(session);
    CommandReplyReceiver reply = interrupt(*session);
    EXPECT_EQ(answer(reply), "success");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(listeners_.connections().at(0).messages.empty());
    ASSERT_TRUE(close());
  }
  struct Case {
    std::string status;
    int late_errors;
    std::string reply;
    std::vector<std::string> queued;  // after "response.created", "response.done"
    std::string code;                 // the session's, "none" while open
  };
  const Case cases[] = {
      {"cancelled", 1, "success", {}, "none"},
      {"cancelled", 2, "success", {"error"}, "none"},
      {"failed", 0, "voice_events_invalid_frame", {}, "voice_events_invalid_frame"},
  };
  int n = 20;
  std::size_t connection = 1;
  for (const Case& c : cases) {
    routes_.script(direct_path(),
                   {{"events", {{"actions", {send(created("r1"))}}}},
                    {"cancel_rule",
                     {{"response", "r1"}, {"status", c.status}, {"late_errors", c.late_errors}}}});
    VoiceEventsOpenRequest r = direct();
    r.request_id = realtime_test::request_id(n++);
    auto session = open_ready(r);
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return !session->state.lock()->events.empty(); }));
    CommandReplyReceiver reply = interrupt(*session);
    EXPECT_EQ(answer(reply), c.reply) << c.status;
    ASSERT_TRUE(listeners_.wait_messages(connection, 1));
    const std::vector<std::string> written = texts(connection);
    ASSERT_EQ(written.size(), 1u);
    const json cancel = json::parse(written[0]);
    EXPECT_EQ(cancel.at("type"), "response.cancel");
    EXPECT_EQ(cancel.at("event_id").get<std::string>().rfind("cancel-", 0), 0u);
    if (c.code == "none") {
      std::vector<std::string> expected = {"response.created", "response.done"};
      expected.insert(expected.end(), c.queued.begin(), c.queued.end());
      EXPECT_TRUE(eventually([&] {
        return session->state.lock()->events.size() == expected.size();
      })) << c.late_errors;
      std::this_thread::sleep_for(100ms);
      std::vector<std::string> queued;
      for (const auto& event : session->state.lock()->events) {
        queued.push_back(event.frame.value("type", std::string()));
      }
      EXPECT_EQ(queued, expected) << c.late_errors;
      EXPECT_FALSE(realtime_test::terminal(*session).has_value());
      ASSERT_TRUE(close());
    } else {
      EXPECT_EQ(ended(*session), c.code);
    }
    ++connection;
  }
}

// A typed turn writes the unmute commit (realtime model), the item and the response events with
// their exact bytes, in order; a meeting session refuses it and ends.
TEST_F(VoiceSessionTest, TypedTurns) {
  make_client(quiet_options());
  auto session = open_ready(direct(kRealtime));
  ASSERT_TRUE(session);
  CommandReplyReceiver reply = text_turn(*session, "hello");
  EXPECT_EQ(answer(reply), "success");
  EXPECT_TRUE(session->input_sent.load());
  ASSERT_TRUE(listeners_.wait_messages(0, 4));
  const std::vector<std::string> written = texts(0);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(json::parse(written[0]).at("type"), "input_audio_mute.commit");
  EXPECT_EQ(json::parse(written[1]).at("type"), "input_audio_unmute.commit");
  EXPECT_EQ(written[2], R"({"event_id":"item-)" + kTurn +
                            R"(","item":{"content":[{"text":"hello","type":"input_text"}],"id":")" +
                            kTurn + R"(","role":"user","type":"message"},"type":"conversation.item.create"})");
  EXPECT_EQ(written[3], R"({"event_id":"response-)" + kTurn + R"(","type":"response.create"})");

  VoiceEventsOpenRequest m = meeting();
  m.request_id = realtime_test::request_id(5);
  auto meeting_session = open_ready(m);
  ASSERT_TRUE(meeting_session);
  CommandReplyReceiver refused = text_turn(*meeting_session);
  EXPECT_EQ(answer(refused), "voice_events_rejected");
  EXPECT_EQ(ended(*meeting_session), "voice_events_rejected");
}

// Writes that the test's stream holds: the typed turn's bound expires, its reply is dropped and
// the session ends with the timeout.
TEST_F(VoiceSessionTest, HeldTypedTurnTimesOut) {
  auto hold = std::make_shared<held_write_test::WriteHold>(false);
  voice::VoiceEventsOptions o = quiet_options();
  o.write_timeout = 300ms;
  hold_writes(o, hold);
  make_client(std::move(o));
  auto session = open_ready(direct());
  ASSERT_TRUE(session);
  hold->hold();
  CommandReplyReceiver reply = text_turn(*session);
  EXPECT_EQ(ended(*session), "voice_events_timeout");
  EXPECT_EQ(answer(reply), "dropped");
  hold->release();
}

// A delivery acknowledgement writes "vq.direct.audio.accepted" with its id.
TEST_F(VoiceSessionTest, DeliveryAcknowledgement) {
  make_client(quiet_options());
  auto session = open_ready(direct());
  ASSERT_TRUE(session);
  const std::string id = "delivery-" + realtime_test::request_id(77);
  ASSERT_TRUE(session->delivery_acks.try_send(DeliveryAck{id}).has_value());
  ASSERT_TRUE(listeners_.wait_messages(0, 1));
  const json written = json::parse(texts(0).at(0));
  EXPECT_EQ(written, (json{{"delivery_id", id}, {"type", "vq.direct.audio.accepted"}}));
}

}  // namespace
