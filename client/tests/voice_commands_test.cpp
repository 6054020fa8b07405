// The six voice commands that follow and drive a session (ready, next, text, mic, mic end,
// interrupt) through the dispatcher, as the page calls them, against the service double's voice
// routes over wss with shortened timings, signed in as the double's user through the real
// exchange and its install step: the pull's waits and its acknowledgements, readiness by phase,
// typed turns, the microphone lane's gates, an answer sent faster than real time, and a whole
// conversation through the sign-in commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <variant>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "api/voice_events/voice_dispatch.h"
#include "api/voice_events/voice_events_client.h"
#include "client_test_support.h"
#include "common/base64.h"
#include "double_sign_in.h"
#include "eventually.h"
#include "held_write_stream.h"
#include "kit/time.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"
#include "realtime_test_support.h"
#include "voice_conversation.h"
#include "voice_routes.h"
#include "websocket_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using platform::shell::Reply;
using realtime_test::request_id;
using test_support::eventually;
using test_support::VoiceRoutes;
using voice_conversation::audio_chunk;
using voice_conversation::created;
using voice_conversation::kAgent;
using voice_conversation::kSessionId;
using voice_conversation::send_text;
namespace asio = boost::asio;
namespace voice = client::voice_events;

using Connecting = kit::Task<common::Expected<client::network::ByteStream, common::Code>>;
using Clock = std::chrono::steady_clock;

const std::string kTurn = "7a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

// The bare code of a refusal, "ok" for a null value, else the reply described.
std::string code_or_ok(const Reply& reply) {
  if (reply.kind == Reply::Kind::rejection) {
    return json::parse(reply.json).get<std::string>();
  }
  if (reply.kind == Reply::Kind::value && reply.json == "null") {
    return "ok";
  }
  return client_test::describe(reply);
}

// What a call answers on a session that a command closed: "voice_events_cancelled" while the
// session's actor still has it registered, "voice_events_closed" (nothing under the key) once the
// actor has seen the close and removed it.
auto closed_or_gone() {
  return ::testing::AnyOf(std::string("voice_events_cancelled"), std::string("voice_events_closed"));
}

// The upgrade's answer announcing the receipts socket.
json receipts_headers() {
  return json::array({json::array({"X-Character-Mic-Receipts", "1"})});
}

class VoiceCommands : public websocket_test::WebSocketFixture {
 protected:
  void SetUp() override {
    WebSocketFixture::SetUp();
    client::auth::AuthConfig config;
    config.endpoint = "https://127.0.0.1:" + std::to_string(double_.https_port());
    config.extra_trusted_pem = test_support::test_pki().ca_cert;
    test_ = client_test::make_test_app(client::client_builder(config));
    ASSERT_TRUE(test_.shell->create_window(app().context().config.windows.at(0)).has_value());
    clients_ = app().state<client::NativeServices>()->clients();
    epoch_ = sign_in_anew();
    use(shortened());
  }
  void TearDown() override { test_.app.reset(); }

  client::App& app() { return *test_.app; }

  // auth_begin rotates the epoch (closing the sessions of the old one), then the double's user
  // signs in under it.
  std::uint32_t sign_in_anew() {
    const Reply rotated = finish(start("auth_begin", ordered_json::object()));
    EXPECT_EQ(rotated.kind, Reply::Kind::value) << client_test::describe(rotated);
    const auto epoch = static_cast<std::uint32_t>(std::stoul(rotated.json));
    double_sign_in::sign_in_as_ann(app().runtime(), clients_->auth_state, epoch, *selection_);
    return epoch;
  }

  // The product's timings with no keepalives to get in the way, and bounds that only a fault runs
  // out: each socket's open and each write get the test's patience (ready then waits the patience
  // and 1 s, a command the patience and 5 s). A test of those bounds sets its own.
  voice::VoiceEventsOptions shortened() {
    voice::VoiceEventsOptions o;
    o.connect_timeout = test_support::kPatience;
    o.write_timeout = test_support::kPatience;
    o.short_write_timeout = test_support::kPatience;
    o.keepalive_interval = 1h;
    o.socket = options();
    return o;
  }
  // The connect timeout of a test of that bound or of the waits derived from it: short enough to
  // wait out, and what must happen before it expires (the sockets that open, the phases before
  // the one that expires) still has a loaded machine's margin.
  static constexpr std::chrono::seconds kTestedConnectTimeout{5};
  // The sockets' writes pass through the hold.
  voice::VoiceEventsOptions holding(std::shared_ptr<held_write_test::WriteHold> hold) {
    voice::VoiceEventsOptions o = shortened();
    const std::uint16_t port = listeners_.wss_port();
    o.socket.network->connect_direct = [port, hold](std::string, std::uint16_t) {
      return held_write_test::held_write_stream(port, hold);
    };
    return o;
  }

  // The voice client the commands use from now on, over the double's wss listener (or `base`).
  // Swapped only while no command runs.
  void use(voice::VoiceEventsOptions o, std::string base = "") {
    if (base.empty()) {
      base = "wss://127.0.0.1:" + std::to_string(listeners_.wss_port());
    }
    clients_->voice_events = std::make_shared<voice::VoiceEventsClient>(
        std::move(base), clients_->auth_state, std::move(o));
  }

  // The direct session's sockets follow `script` from now on.
  void script(const json& script) {
    routes_.script(VoiceRoutes::direct_session(kAgent, kSessionId), script);
  }
  static json events(json actions) { return {{"events", {{"actions", std::move(actions)}}}}; }

  // A command from the main window, answered later.
  std::future<Reply> start(const std::string& command, const ordered_json& args) {
    return client_test::start_call(app(), "main", command, client_test::json_payload(args.dump()));
  }
  static Reply finish(std::future<Reply> answer) {
    if (answer.wait_for(test_support::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return Reply::refused("no answer in time");
    }
    return answer.get();
  }
  static std::string outcome(std::future<Reply> answer) { return code_or_ok(finish(std::move(answer))); }

  ordered_json key(int n) const {
    return {{"request", {{"requestId", request_id(n)}, {"authEpoch", epoch_}}}};
  }

  enum class Form { direct, meeting, tessary };

  // Opens session n through the command; its session record.
  std::shared_ptr<voice::VoiceSession> open(int n, Form form = Form::direct) {
    ordered_json r{{"schemaVersion", 1}, {"requestId", request_id(n)}, {"authEpoch", epoch_}};
    if (form == Form::meeting) {
      r["meetingNumber"] = "012345678901";
      r["sessionId"] = nullptr;
      r["modelId"] = nullptr;
    } else {
      r["meetingNumber"] = nullptr;
      r["sessionId"] = kSessionId;
      r["modelId"] = voice_conversation::kModel;
    }
    r["agentUserId"] = kAgent;
    r["microphoneSource"] = form == Form::tessary ? "tessary" : "host";
    const Reply opened = finish(start("voice_events_open", {{"request", r}}));
    EXPECT_EQ(opened.kind, Reply::Kind::value) << client_test::describe(opened);
    return registered(n);
  }
  std::shared_ptr<voice::VoiceSession> open_ready(int n, Form form = Form::direct) {
    std::shared_ptr<voice::VoiceSession> session = open(n, form);
    EXPECT_EQ(ready(n), "ok");
    return session;
  }

  std::shared_ptr<voice::VoiceSession> registered(int n) {
    auto map = clients_->voice_events->sessions().lock();
    auto it = map->find(voice::VoiceSessionKey{epoch_, request_id(n)});
    return it == map->end() ? nullptr : it->second;
  }

  std::string ready(int n) {
    const Reply reply = finish(start("voice_events_ready", key(n)));
    if (reply.kind == Reply::Kind::value) {
      EXPECT_EQ(reply.json, R"({"schemaVersion":1,"requestId":")" + request_id(n) +
                                R"(","authEpoch":)" + std::to_string(epoch_) + "}");
      return "ok";
    }
    return code_or_ok(reply);
  }

  std::future<Reply> start_pull(int n) { return start("voice_events_next", key(n)); }

  // What a pull answered: its code, "none" for a null frame, else the frame's "type". The reply's
  // keys, their order, and the timing's presence (audio chunks only) are checked too.
  std::string pulled(int n, const Reply& reply) {
    if (reply.kind != Reply::Kind::value) {
      return code_or_ok(reply);
    }
    const ordered_json answer = ordered_json::parse(reply.json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) {
      keys.push_back(k);
    }
    const ordered_json& frame = answer.at("frame");
    const bool audio = frame.is_object() && frame.value("type", "") == "vq.direct.audio";
    std::vector<std::string> expected{"schemaVersion", "requestId", "authEpoch", "frame"};
    if (audio) {
      expected.push_back("timing");
      EXPECT_TRUE(answer["timing"]["queueMs"].is_number_unsigned());
      EXPECT_EQ(answer["timing"].size(), 2u);
    }
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(answer.at("schemaVersion"), 1);
    EXPECT_EQ(answer.at("requestId"), request_id(n));
    EXPECT_EQ(answer.at("authEpoch"), epoch_);
    if (frame.is_null()) {
      return "none";
    }
    last_frame_ = frame;
    return frame.value("type", "?");
  }
  std::string pull(int n) { return pulled(n, finish(start_pull(n))); }
  // Pulls again after a null frame, as the page does.
  std::string next_frame(int n) {
    std::string got;
    for (int i = 0; i < 20 && (got = pull(n)) == "none"; ++i) {
    }
    return got;
  }

  std::future<Reply> start_mic(int n, std::uint64_t sequence) {
    return start("voice_events_mic", {{"request",
                                       {{"schemaVersion", 1},
                                        {"requestId", request_id(n)},
                                        {"authEpoch", epoch_},
                                        {"sequence", sequence},
                                        {"sampleOffset", sequence * 2400},
                                        {"pcm16Base64", std::string(6400, 'A')}}}});
  }
  std::future<Reply> start_mic_end(int n, std::uint64_t sequence) {
    return start("voice_events_mic_end", {{"request",
                                           {{"schemaVersion", 1},
                                            {"requestId", request_id(n)},
                                            {"authEpoch", epoch_},
                                            {"sequence", sequence}}}});
  }
  std::future<Reply> start_interrupt(int n) { return start("voice_events_interrupt", key(n)); }
  std::future<Reply> start_text(int n, const std::string& text = "hello") {
    return start("voice_events_text", {{"request",
                                        {{"schemaVersion", 1},
                                         {"requestId", request_id(n)},
                                         {"authEpoch", epoch_},
                                         {"turnId", kTurn},
                                         {"text", text}}}});
  }

  // The "type"s of the text messages the service read on connection `index` ("mic" for a frame,
  // too long to be recorded whole).
  std::vector<std::string> service_read(std::size_t index) {
    std::vector<std::string> out;
    const auto connections = listeners_.connections();
    if (index >= connections.size()) {
      return out;
    }
    for (const auto& message : connections.at(index).messages) {
      if (message.type == "text") {
        const json parsed = json::parse(message.text, nullptr, false);
        out.push_back(parsed.is_object() ? parsed.value("type", "?") : std::string("mic"));
      }
    }
    return out;
  }
  // The delivery ids of the acknowledgements the service read on connection `index`, in order.
  // Whether the service has read `count` acks on the connection: the last ones go out after the
  // page's last pulls, behind whatever else the session writes.
  bool acks_arrive(std::size_t index, std::size_t count) {
    return eventually([&] { return acked_ids(index).size() >= count; }, 20s);
  }

  std::vector<std::string> acked_ids(std::size_t index) {
    std::vector<std::string> out;
    const auto connections = listeners_.connections();
    for (const auto& message : connections.at(index).messages) {
      const json parsed = json::parse(message.text, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "vq.direct.audio.accepted") {
        out.push_back(parsed.value("delivery_id", ""));
      }
    }
    return out;
  }
  std::size_t acks_read(std::size_t index) {
    std::size_t n = 0;
    for (const std::string& type : service_read(index)) {
      n += type == "vq.direct.audio.accepted" ? 1 : 0;
    }
    return n;
  }

  static bool settled(std::future<Reply>& answer, std::chrono::milliseconds within = 0ms) {
    return answer.wait_for(within) == std::future_status::ready;
  }
  // Nothing taken that a finished command should have given back.
  static void expect_gates_free(voice::VoiceSession& session) {
    EXPECT_EQ(session.mic_permits.available_permits(), voice::kMicPermits);
    EXPECT_FALSE(session.control_gate.is_held());
    EXPECT_TRUE(session.mic_send_lock.try_enter().has_value());
    EXPECT_FALSE(session.pull_in_progress.load());
  }

  // Goes before the fixture's double that its sessions reach.
  client_test::TestApp test_;
  std::shared_ptr<client::ServiceClients> clients_;
  std::uint32_t epoch_ = 0;
  VoiceRoutes routes_{double_};
  ordered_json last_frame_;
};

// A session task of the test's own through the client's seam: ready at once, it answers every
// typed turn and command with success after running `before_answer`, and ends with the session's
// end once it is no longer live.
kit::Task<std::optional<common::Code>> answering(voice::VoiceSessionTaskInputs in,
                                                 std::function<void()> before_answer) {
  in.session->connect_phase.store(voice::kConnectPhaseReady);
  in.session->changed.notify_waiters();
  for (;;) {
    if (!voice::voice_session_is_live(in.client, in.request.auth_epoch, *in.session)) {
      co_return voice::voice_session_end_code(in.client, in.request.auth_epoch);
    }
    if (auto turn = in.inbox.text_turns.try_receive(); turn && *turn) {
      before_answer();
      (*turn)->reply.send(std::nullopt);
    }
    if (auto command = in.inbox.commands.try_receive(); command && *command) {
      before_answer();
      std::visit([](auto& item) { item.reply.send(std::nullopt); }, **command);
    }
    co_await kit::sleep_for(5ms);
  }
}

voice::VoiceSessionBody answering_task(std::function<void()> before_answer) {
  return [before_answer](voice::VoiceSessionTaskInputs in) {
    return answering(std::move(in), before_answer);
  };
}

// Set by the test, once, from its own thread: what waits on it may go on.
using Release = std::shared_ptr<std::atomic<bool>>;

Release new_release() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Releases when it goes out of scope, also when a failed assertion leaves the test early.
struct ReleaseAtEnd {
  Release release;
  ~ReleaseAtEnd() { release->store(true); }
};

// A connect that reaches the silent listener and then hangs in phase 2: for good (`until` null),
// or, ignoring cancellation, until the test releases it (a bound that expires then waits for it
// to unwind).
Connecting hang_in_phase_2(std::uint16_t silent, Release until) {
  const kit::Executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), silent);
  co_await socket.async_connect(target, asio::use_awaitable_t<kit::Executor>{});
  if (!until) {
    asio::steady_timer timer(executor, 24h);
    co_await timer.async_wait(asio::use_awaitable_t<kit::Executor>{});
  } else {
    // Each wait is out of reach of the cancellation, and a cancellation must not end the loop at
    // its next wait either.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!until->load()) {
      asio::steady_timer timer(executor, 5ms);
      co_await timer.async_wait(asio::bind_cancellation_slot(
          asio::cancellation_slot(), asio::use_awaitable_t<kit::Executor>{}));
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  co_return common::fail(common::Code("network_proxy_unavailable"));
}

// The network's own connect, once the test releases it.
Connecting held_connect(decltype(client::network::WebSocketNetwork::connect_direct) straight,
                        Release go, std::string host, std::uint16_t port) {
  while (!go->load()) {
    co_await kit::sleep_for(5ms);
  }
  co_return co_await straight(std::move(host), port);
}

// ---- voice_events_next and voice_events_ready ----

// The long poll: an empty queue answers no frame after the pull wait; what ends the wait early
// (an event queued, a close, a sign-in change) ends it at once with its answer. The wait that runs
// out is a few seconds long, so that a pull answered early cannot pass for one that waited
// however long the machine stalls the test meanwhile.
TEST_F(VoiceCommands, APullWaitsForAnEventOrItsEnd) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // once the pull has claimed the session
    std::string answer;
    std::chrono::seconds pull_wait;
  };
  const Case cases[] = {
      {"nothing comes", [] {}, "none", 3s},
      // Longer than the test's patience, so that only a wake-up can answer these.
      {"an event is queued", [this] { double_.release("go 1"); }, "response.created", 60s},
      {"the page closes the session",
       [this] {
         EXPECT_EQ(code_or_ok(finish(start("voice_events_close", key(1)))), "ok");
       },
       "voice_events_cancelled", 60s},
      {"the sign-in changes", [this] { sign_in_anew(); }, "voice_events_stale", 60s},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hold = "go " + std::to_string(row++);
    voice::VoiceEventsOptions o = shortened();
    o.pull_wait = c.pull_wait;
    use(std::move(o));
    epoch_ = sign_in_anew();
    script(events({{{"hold", hold}}, send_text(created())}));
    auto session = open_ready(1);
    ASSERT_TRUE(session);
    const auto started = Clock::now();
    std::future<Reply> waiting = start_pull(1);
    // The pull has claimed the session (or, the short wait, is already over).
    ASSERT_TRUE(eventually([&] { return session->pull_in_progress.load() || settled(waiting); }));
    // Only a wait longer than the test's patience is sure to go on past this point however slowly
    // the test runs; the short one could be over by now, and its length is checked below instead.
    if (c.pull_wait > test_support::kPatience) {
      EXPECT_FALSE(settled(waiting)) << "answered before its wait was over";
    }
    c.meanwhile();
    EXPECT_EQ(pulled(1, finish(std::move(waiting))), c.answer);
    if (c.answer == "none") {
      EXPECT_GE(Clock::now() - started, c.pull_wait);
    }
    EXPECT_FALSE(session->pull_in_progress.load());
    double_.release(hold);
    finish(start("voice_events_close", key(1)));
  }
}

// An audio chunk is acknowledged to the task only for a string "delivery_id"; a number or no id is
// delivered unacknowledged. Such records cannot come from the wire, so they are queued directly.
TEST_F(VoiceCommands, OnlyAStringDeliveryIdIsAcknowledged) {
  script(json::object());
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  struct Case {
    const char* what;
    int chunk;
    std::function<void(json&)> bend;
    std::size_t acks;  // read by the service so far
  };
  const Case cases[] = {
      {"a string id", 0, [](json&) {}, 1},
      {"a numeric id", 1, [](json& f) { f["delivery_id"] = 7; }, 1},
      {"no id", 2, [](json& f) { f.erase("delivery_id"); }, 1},
      {"a second string id", 3, [](json&) {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json frame = json::parse(audio_chunk(c.chunk));
    c.bend(frame);
    {
      auto state = session->state.lock();
      state->events.push_back(
          voice::QueuedVoiceEvent{frame, 100, kit::SteadyClock::now(), false, 0, false, 0});
      state->queued_bytes += 100;
    }
    session->changed.notify_waiters();
    EXPECT_EQ(pull(1), "vq.direct.audio");
    EXPECT_EQ(last_frame_.dump(), frame.dump()) << "the frame goes out unchanged";
    // An acknowledgement that is due may still be on its way; one that is not is ruled out below.
    ASSERT_TRUE(acks_arrive(0, c.acks));
    EXPECT_EQ(acks_read(0), c.acks);
  }
  // The acknowledgements go out in the order the chunks were taken: with the last one read, none
  // for the chunks between can still be on its way.
  EXPECT_EQ(acked_ids(0), (std::vector<std::string>{voice_conversation::delivery_id(0),
                                                    voice_conversation::delivery_id(3)}));
  EXPECT_EQ(session->state.lock()->queued_bytes, 0u);
}

// One pull at a time: a second one is refused at once without disturbing the first, and the
// next one after it is taken. The first waits, however slowly the second comes, until the test
// lets the service send.
TEST_F(VoiceCommands, ASecondPullIsRefusedAtOnce) {
  voice::VoiceEventsOptions o = shortened();
  o.pull_wait = 60s;  // longer than the test's patience: only an event answers a pull
  use(std::move(o));
  const std::string delta =
      R"({"type":"response.output_audio_transcript.delta","response_id":"r1","item_id":"i1",)"
      R"("output_index":0,"content_index":0,"delta":"hi"})";
  script(events({{{"hold", "send"}}, send_text(created()), send_text(delta)}));
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  std::future<Reply> first = start_pull(1);
  ASSERT_TRUE(eventually([&] { return session->pull_in_progress.load(); }));
  EXPECT_EQ(pull(1), "voice_events_rejected");
  EXPECT_FALSE(settled(first));
  double_.release("send");
  EXPECT_EQ(pulled(1, finish(std::move(first))), "response.created");
  EXPECT_EQ(pull(1), "response.output_audio_transcript.delta");
  expect_gates_free(*session);
}

// A task that stops taking acknowledgements (its typed turn's write held by the test stream): the
// first chunk fills the one slot, the second waits 1 s and closes the session with
// backpressure, and every later call finds it closed.
TEST_F(VoiceCommands, AnAcknowledgementNobodyTakesClosesTheSession) {
  auto hold = std::make_shared<held_write_test::WriteHold>(false);
  use(holding(hold));
  script(events({send_text(created()), send_text(audio_chunk(0)), send_text(audio_chunk(1))}));
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return session->state.lock()->events.size() == 3; }));
  EXPECT_EQ(pull(1), "response.created");
  hold->hold();
  std::future<Reply> turn = start_text(1);
  ASSERT_TRUE(eventually([&] { return hold->held() > 0; }));
  EXPECT_EQ(pull(1), "vq.direct.audio");
  const auto started = Clock::now();
  EXPECT_EQ(pull(1), "voice_events_backpressure");
  EXPECT_GE(Clock::now() - started, 1s);
  EXPECT_TRUE(session->closed.borrow());
  EXPECT_THAT(pull(1), closed_or_gone());
  EXPECT_THAT(ready(1), closed_or_gone());
  EXPECT_THAT(outcome(std::move(turn)), closed_or_gone());
  hold->release();
}

// A session that ended normally keeps its queue for the page: the records come out in order, the
// audio chunks unacknowledged now that the task is gone, then the end.
TEST_F(VoiceCommands, ANormalEndDrainsTheQueueFirst) {
  script(events({send_text(created()), send_text(audio_chunk(0)), send_text(audio_chunk(1)),
                 {{"close", 1000}, {"reason", ""}}}));
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return realtime_test::terminal(*session).has_value(); }));
  EXPECT_EQ(realtime_test::terminal(*session), "voice_events_closed");
  EXPECT_EQ(pull(1), "response.created");
  EXPECT_EQ(pull(1), "vq.direct.audio");
  EXPECT_EQ(pull(1), "vq.direct.audio");
  EXPECT_EQ(pull(1), "voice_events_closed");
  EXPECT_EQ(ready(1), "voice_events_closed");
  EXPECT_EQ(acks_read(0), 0u);
  EXPECT_EQ(session->state.lock()->queued_bytes, 0u);
}

// Readiness by the connection's phase: ready's own deadline (the connect timeout and 1 s) in
// phase 2 closes the session with the phase's code; the task's shorter connect bound stores its
// code first, which ready answers at once, leaving the session open. Which of the two answered
// shows in what ready answers after it. Ready is asked once the main socket is open, and for the
// task's bound some way into the receipts socket's connect, so that the bound comes well before
// ready's own deadline, however slowly the task unwinds.
TEST_F(VoiceCommands, ReadyByPhase) {
  const std::uint16_t silent = listeners_.silent_port();
  struct Case {
    const char* what;
    bool heed_cancel;
    std::chrono::seconds ask_after;  // into the receipts socket's connect
    std::string answer;
    std::string later;
    std::chrono::seconds least;
  };
  const Case cases[] = {
      {"ready's own deadline in phase 2", false, 0s, "voice_events_socket_timeout",
       "voice_events_cancelled", kTestedConnectTimeout + 1s},
      {"the task's connect bound first", true, kTestedConnectTimeout / 2,
       "voice_events_socket_timeout", "voice_events_socket_timeout", kTestedConnectTimeout},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script({{"events", {{"headers", receipts_headers()}}}});
    voice::VoiceEventsOptions o = shortened();
    o.connect_timeout = kTestedConnectTimeout;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto straight = o.socket.network->connect_direct;
    // The hang that ignores cancellation lasts until ready has answered twice.
    const ReleaseAtEnd hang_ends{new_release()};
    const Release until = c.heed_cancel ? nullptr : hang_ends.release;
    o.socket.network->connect_direct = [=](std::string host, std::uint16_t port) {
      // The main socket connects; the receipts socket's connect hangs in phase 2.
      return calls->fetch_add(1) == 0 ? straight(std::move(host), port)
                                      : hang_in_phase_2(silent, until);
    };
    use(std::move(o));
    // Taken before the open: the receipts socket's connect, whose bound the second case waits
    // out, may begin before the open's answer reaches the test.
    const auto started = Clock::now();
    auto session = open(n);
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return calls->load() == 2; }));
    std::this_thread::sleep_for(c.ask_after);
    EXPECT_EQ(ready(n), c.answer);
    EXPECT_GE(Clock::now() - started, c.least);
    EXPECT_EQ(ready(n), c.later);
    EXPECT_EQ(calls->load(), 2);
    ++n;
  }
}

// ---- voice_events_text ----

// A typed turn's refusals and outcomes.
TEST_F(VoiceCommands, TypedTurns) {
  // Two turns while the session still connects (its connect held until one of them has its
  // answer): the channel holds one, the other is refused; the held one goes out once the session
  // is ready.
  {
    voice::VoiceEventsOptions o = shortened();
    auto straight = o.socket.network->connect_direct;
    const ReleaseAtEnd connect{new_release()};
    o.socket.network->connect_direct = [straight, go = connect.release](std::string host,
                                                                        std::uint16_t port) {
      return held_connect(straight, go, std::move(host), port);
    };
    use(std::move(o));
    script(json::object());
    open(1);
    std::future<Reply> first = start_text(1);
    std::future<Reply> second = start_text(1);
    EXPECT_TRUE(eventually([&] { return settled(first) || settled(second); }))
        << "neither turn was refused while the session connected";
    connect.release->store(true);
    std::vector<std::string> answers{outcome(std::move(first)), outcome(std::move(second))};
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "voice_events_backpressure"}));
    ASSERT_TRUE(listeners_.wait_messages(0, 2));
    EXPECT_EQ(service_read(0),
              (std::vector<std::string>{"conversation.item.create", "response.create"}));
  }
  // A turn held while connecting, then the handshake's expiry: the turn goes with the task.
  {
    voice::VoiceEventsOptions o = shortened();
    o.connect_timeout = kTestedConnectTimeout;
    use(std::move(o), "wss://127.0.0.1:" + std::to_string(listeners_.silent_port()));
    open(2);
    EXPECT_EQ(outcome(start_text(2)), "voice_events_handshake_timeout");
  }
  use(shortened());
  // A blank text is refused before any lookup (a lookup of this id would answer "closed").
  EXPECT_EQ(outcome(start_text(9, " \t ")), "voice_events_rejected");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    Form form;
    std::string text;
    std::string answer;
  };
  const Case cases[] = {
      {"a meeting session", [] {}, Form::meeting, "hello",
       "voice_events_rejected"},
      {"a task that ended normally",
       [this] {
         script(events({{{"close", 1000}, {"reason", ""}}}));
       },
       Form::direct, "hello", "voice_events_backpressure"},
  };
  int n = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t connections = listeners_.connections().size();
    script(json::object());
    c.prepare();
    auto session = open(n, c.form);
    ASSERT_TRUE(session);
    if (c.answer == "voice_events_backpressure") {
      ASSERT_TRUE(eventually([&] { return realtime_test::terminal(*session).has_value(); }));
    } else {
      EXPECT_EQ(ready(n), "ok");
    }
    EXPECT_EQ(outcome(start_text(n, c.text)), c.answer);
    if (c.form == Form::meeting) {
      EXPECT_TRUE(service_read(connections).empty()) << "nothing was sent";
    }
    ++n;
  }
}

// ---- voice_events_mic, voice_events_mic_end, voice_events_interrupt ----

// What every command refuses before handing anything over, the session left as it was; the
// interrupt alone takes a "tessary" session.
TEST_F(VoiceCommands, RefusalsBeforeTheHandOver) {
  script(json::object());
  auto direct = open_ready(1);
  auto tessary = open_ready(2, Form::tessary);
  auto meeting = open_ready(3, Form::meeting);
  ASSERT_TRUE(direct && tessary && meeting);
  struct Case {
    const char* what;
    std::function<std::future<Reply>()> call;
    std::string answer;
  };
  const Case cases[] = {
      {"mic on a tessary session", [this] { return start_mic(2, 0); },
       "voice_events_rejected"},
      {"mic end on a tessary session", [this] { return start_mic_end(2, 0); },
       "voice_events_rejected"},
      {"interrupt on a tessary session", [this] { return start_interrupt(2); },
       "ok"},
      {"mic on a meeting session", [this] { return start_mic(3, 0); },
       "voice_events_rejected"},
      {"mic end on a meeting session", [this] { return start_mic_end(3, 0); },
       "voice_events_rejected"},
      {"interrupt on a meeting session", [this] { return start_interrupt(3); },
       "voice_events_rejected"},
      {"mic 39000 on an unknown id, looked up first",
       [this] { return start_mic(9, 39000); }, "voice_events_closed"},
      {"mic 39000", [this] { return start_mic(1, 39000); },
       "voice_events_rejected"},
      {"mic end 3 with nothing written", [this] { return start_mic_end(1, 3); },
       "voice_events_rejected"},
      {"mic end beyond 39000", [this] { return start_mic_end(1, 39001); },
       "voice_events_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.call()), c.answer);
  }
  for (const auto& session : {direct, tessary, meeting}) {
    expect_gates_free(*session);
    EXPECT_FALSE(realtime_test::terminal(*session).has_value());
    EXPECT_FALSE(session->closed.borrow());
  }
}

// Permits and deadlines: with 24 frames waiting for receipts the 25th is refused at once and the
// session goes on; a receipt that never comes closes the session at the deadline (the connect
// timeout and 5 s).
TEST_F(VoiceCommands, OutstandingFramesAndTheirDeadline) {
  auto hold = std::make_shared<held_write_test::WriteHold>(false);
  voice::VoiceEventsOptions o = holding(hold);
  o.connect_timeout = kTestedConnectTimeout;
  use(std::move(o));
  script({{"receipt_rule", {{"withhold", {24}}}}});
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  // Held writes keep every receipt away while the 24 are outstanding.
  hold->hold();
  std::vector<std::future<Reply>> frames;
  for (std::uint64_t i = 0; i < 24; ++i) {
    frames.push_back(start_mic(1, i));
  }
  ASSERT_TRUE(eventually([&] { return session->mic_permits.available_permits() == 0; }));
  EXPECT_EQ(outcome(start_mic(1, 24)), "voice_events_backpressure");
  hold->release();
  for (auto& frame : frames) {
    EXPECT_EQ(outcome(std::move(frame)), "ok");
  }
  EXPECT_FALSE(session->closed.borrow());
  expect_gates_free(*session);

  const auto started = Clock::now();
  EXPECT_EQ(outcome(start_mic(1, 24)), "voice_events_timeout");
  EXPECT_GE(Clock::now() - started, kTestedConnectTimeout + 5s);
  EXPECT_TRUE(session->closed.borrow());
  EXPECT_THAT(outcome(start_mic(1, 25)), closed_or_gone());
  expect_gates_free(*session);
}

// The end of a spoken turn counts the frames written: it waits for their receipts, refuses a
// count that does not match (also while a frame is handed over but not yet written), holds off
// other ends, interrupts and new frames until it is answered.
TEST_F(VoiceCommands, AMicEndHoldsTheTurn) {
  auto hold = std::make_shared<held_write_test::WriteHold>(false);
  use(holding(hold));
  // Frame 3's receipt is held until the end's checks have all run.
  script({{"receipt_rule", {{"hold", json::array({json::array({3, "receipt 3"})})}}}});
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(outcome(start_mic(1, 0)), "ok");
  EXPECT_EQ(outcome(start_mic(1, 1)), "ok");
  EXPECT_EQ(outcome(start_mic(1, 2)), "ok");
  // Frame 3 handed over, its write held.
  hold->hold();
  std::future<Reply> fourth = start_mic(1, 3);
  ASSERT_TRUE(eventually([&] { return hold->held() > 0; }));
  EXPECT_EQ(outcome(start_mic_end(1, 4)), "voice_events_rejected");
  hold->release();
  ASSERT_TRUE(eventually([&] { return session->uplinked_frames.load() == 4; }));
  EXPECT_FALSE(settled(fourth)) << "its receipt is still on its way";
  EXPECT_EQ(outcome(start_mic_end(1, 3)), "voice_events_rejected");

  std::future<Reply> end = start_mic_end(1, 4);
  ASSERT_TRUE(eventually([&] { return session->control_gate.is_held(); }));
  EXPECT_EQ(outcome(start_mic_end(1, 4)), "voice_events_rejected");
  EXPECT_EQ(outcome(start_interrupt(1)), "voice_events_rejected");
  std::future<Reply> after = start_mic(1, 4);
  EXPECT_TRUE(eventually(
      [&] { return session->mic_permits.available_permits() == voice::kMicPermits - 2; }))
      << "frame 4 has its permit and waits for the send lock";
  EXPECT_FALSE(settled(end));
  EXPECT_EQ(session->uplinked_frames.load(), 4u) << "no frame goes out during the end";
  double_.release("receipt 3");
  EXPECT_EQ(outcome(std::move(fourth)), "ok");
  EXPECT_EQ(outcome(std::move(end)), "ok");
  EXPECT_EQ(outcome(std::move(after)), "ok");
  EXPECT_EQ(session->uplinked_frames.load(), 5u);
  expect_gates_free(*session);
}

// An interrupt waits behind the frames still waiting for receipts; with no answer in progress it
// writes nothing.
TEST_F(VoiceCommands, AnInterruptRunsAfterTheLastReceipt) {
  // Each receipt is held until the test lets it go.
  script({{"receipt_rule",
           {{"hold", json::array({json::array({0, "receipt 0"}), json::array({1, "receipt 1"})})}}}});
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  std::future<Reply> f0 = start_mic(1, 0);
  std::future<Reply> f1 = start_mic(1, 1);
  ASSERT_TRUE(eventually([&] { return session->uplinked_frames.load() == 2; }));
  std::future<Reply> interrupt = start_interrupt(1);
  EXPECT_FALSE(settled(interrupt, 200ms));
  double_.release("receipt 0");
  EXPECT_EQ(outcome(std::move(f0)), "ok");
  EXPECT_FALSE(settled(interrupt)) << "frame 1 still waits for its receipt";
  double_.release("receipt 1");
  EXPECT_EQ(outcome(std::move(f1)), "ok");
  EXPECT_EQ(outcome(std::move(interrupt)), "ok");
  for (const std::string& type : service_read(0)) {
    EXPECT_NE(type, "response.cancel");
  }
}

// A success answered after the session stopped being live is the session's end.
TEST_F(VoiceCommands, SuccessAfterTheEnd) {
  struct Case {
    const char* what;
    bool sign_in_change;
    std::string answer;
  };
  const Case cases[] = {
      {"closed meanwhile", false, "voice_events_cancelled"},
      {"signed in anew meanwhile", true, "voice_events_stale"},
  };
  using Start = std::function<std::future<Reply>(int)>;
  const std::pair<const char*, Start> commands[] = {
      {"text", [this](int n) { return start_text(n); }},
      {"mic", [this](int n) { return start_mic(n, 0); }},
      {"mic end", [this](int n) { return start_mic_end(n, 0); }},
      {"interrupt", [this](int n) { return start_interrupt(n); }},
  };
  int n = 1;
  for (const Case& c : cases) {
    for (const auto& [name, command] : commands) {
      SCOPED_TRACE(std::string(c.what) + ": " + name);
      epoch_ = sign_in_anew();
      voice::VoiceEventsOptions o = shortened();
      std::shared_ptr<client::auth::AuthState> auth = clients_->auth_state;
      auto session_of = std::make_shared<std::shared_ptr<voice::VoiceSession>>();
      o.run_session = answering_task([auth, session_of, sign_in = c.sign_in_change] {
        if (sign_in) {
          (void)client::auth::rotate_auth_epoch(*auth);
        } else {
          voice::close_voice_session(**session_of, voice::kVoiceEventsCancelled);
        }
      });
      use(std::move(o));
      *session_of = open_ready(n);
      ASSERT_TRUE(*session_of);
      EXPECT_EQ(outcome(command(n)), c.answer);
      ++n;
    }
  }
}

// A session whose socket failed: a frame handed over before the end answers the session's code
// (its reply went with the task); a frame sent after it finds the channel closed; the pull answers
// the code.
// The service aborts only once the task has written frame 0 and waits for its receipt. Aborting as
// soon as the frame arrives would race the write's own completion: when the reader met the end
// first, the websocket reported the finished write as a use of a closed connection, and the
// session ended "voice_events_closed" instead.
TEST_F(VoiceCommands, AfterTheSocketFailed) {
  script(events({{{"await", 1}}, {{"hold", "abort"}}, {{"abort", true}}}));
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  std::future<Reply> frame = start_mic(1, 0);
  ASSERT_TRUE(eventually([&] { return session->uplinked_frames.load() == 1; }));
  double_.release("abort");
  EXPECT_EQ(outcome(std::move(frame)), "voice_events_socket_failed");
  EXPECT_EQ(realtime_test::terminal(*session), "voice_events_socket_failed");
  EXPECT_EQ(outcome(start_mic(1, 1)), "voice_events_backpressure");
  EXPECT_EQ(outcome(start_interrupt(1)), "voice_events_backpressure");
  EXPECT_EQ(pull(1), "voice_events_socket_failed");
  EXPECT_FALSE(session->closed.borrow());
  expect_gates_free(*session);
}

// A broken state lock: the two commands that read the session's state answer "unavailable", and
// the pull gives its claim back.
TEST_F(VoiceCommands, ABrokenStateLock) {
  script(json::object());
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  neighbour_test::poison(session->state);
  EXPECT_EQ(ready(1), "voice_events_unavailable");
  EXPECT_EQ(pull(1), "voice_events_unavailable");
  EXPECT_FALSE(session->pull_in_progress.load());
}

// With the services failed at start-up, all six answer "auth_transport_unavailable" once their
// request has been read.
TEST(VoiceCommandsServices, FailedServicesAnswerAuthTransportUnavailable) {
  client::AppBuilder builder;
  builder.manage(std::make_shared<client::NativeServices>(
      client::NativeServices::failed(common::Code("auth_store_unavailable"))));
  builder.invoke_handler(client::native_api::dispatch_command);
  client_test::TestApp t = client_test::make_test_app(std::move(builder), false);
  ASSERT_TRUE(t.shell->create_window(t.app->context().config.windows.at(0)).has_value());
  const json key = {{"requestId", request_id(1)}, {"authEpoch", 1}};
  const auto with = [](json more) {
    more.update({{"schemaVersion", 1}, {"requestId", request_id(1)}, {"authEpoch", 1}});
    return more;
  };
  const std::pair<std::string, json> calls[] = {
      {"voice_events_ready", key},
      {"voice_events_next", key},
      {"voice_events_interrupt", key},
      {"voice_events_text", with({{"turnId", kTurn}, {"text", "hi"}})},
      {"voice_events_mic",
       with({{"sequence", 0}, {"sampleOffset", 0}, {"pcm16Base64", "AAAA"}})},
      {"voice_events_mic_end", with({{"sequence", 0}})},
  };
  for (const auto& [command, request] : calls) {
    SCOPED_TRACE(command);
    const Reply reply = client_test::call(*t.app, "main", command,
                                          client_test::json_payload(json{{"request", request}}.dump()));
    EXPECT_EQ(code_or_ok(reply), "auth_transport_unavailable");
  }
}

// ---- an answer sent faster than real time ----

// A spoken answer as a service that synthesises faster than playback sends it: all at once. Its
// start; for each chunk its transcript delta, then its audio (in groups of 10 chunks), every
// sample of chunk i holding i so that the audio shows the order too; then the audio's end and the
// answer's end.
struct FastAnswer {
  FastAnswer(std::size_t chunks, std::size_t chunk_samples) {
    const auto item = [](std::string type) {
      return ordered_json{{"type", std::move(type)}, {"response_id", "r1"}, {"item_id", "i1"},
                          {"output_index", 0},       {"content_index", 0}};
    };
    frames.push_back(
        R"({"type":"response.created","response":{"id":"r1","status":"in_progress"}})");
    for (std::size_t i = 0; i < chunks; ++i) {
      ordered_json delta = item("response.output_audio_transcript.delta");
      delta["delta"] = "第" + std::to_string(i) + "句，";
      frames.push_back(delta.dump());
      const std::vector<std::uint8_t> pcm(chunk_samples * 2, static_cast<std::uint8_t>(i % 251));
      const std::size_t first = i - i % 10;
      ordered_json audio{{"type", "vq.direct.audio"},
                         {"schema_version", 1},
                         {"session_id", kSessionId},
                         {"response_id", "r1"},
                         {"item_id", "i1"},
                         {"chunk_index", i - first},
                         {"chunk_count", std::min<std::size_t>(10, chunks - first)},
                         {"sample_offset", i * chunk_samples},
                         {"pcm16_base64", common::base64_encode(pcm)},
                         {"delivery_id", voice_conversation::delivery_id(static_cast<int>(i))}};
      frames.push_back(audio.dump());
      delivery_ids.push_back(audio["delivery_id"].get<std::string>());
      audio_bytes = frames.back().size();
    }
    frames.push_back(item("response.output_audio.done").dump());
    frames.push_back(R"({"type":"response.done","response":{"id":"r1","status":"completed"}})");
  }

  // The events socket's actions: every frame at once.
  json actions() const {
    json out = json::array();
    for (const std::string& frame : frames) {
      out.push_back(send_text(frame));
    }
    return out;
  }

  // Full: 32 records, or no room for one more chunk.
  bool fills(voice::VoiceSession& session) const {
    auto state = session.state.lock();
    return state->events.size() == voice::kMaxQueuedVoiceEvents ||
           state->queued_bytes + audio_bytes > voice::kMaxQueuedVoiceBytes;
  }

  std::vector<std::string> frames;  // in the order sent
  std::vector<std::string> delivery_ids;
  std::size_t audio_bytes = 0;  // the text of one audio chunk
};

// The most the session's queue held while it was watched, sampled beside the test.
class QueuePeaks {
 public:
  explicit QueuePeaks(std::shared_ptr<voice::VoiceSession> session)
      : sampler_([this, session](std::stop_token stop) {
          while (!stop.stop_requested()) {
            {
              auto state = session->state.lock();
              records_ = std::max(records_.load(), state->events.size());
              bytes_ = std::max(bytes_.load(), state->queued_bytes);
            }
            std::this_thread::sleep_for(200us);
          }
        }) {}
  std::size_t records() const { return records_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t> records_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::jthread sampler_;
};

// Thirty seconds of answer sent at once, faster than the queue takes it: the queue fills and the
// session goes on, the rest waiting in the connection; the page then pulls every frame in the
// order sent, each audio chunk is acknowledged once and in order, the queue never passes its
// bounds, and the session stays open. 100 ms chunks fill the queue's 32 records first, 500 ms
// chunks its 262144 bytes.
TEST_F(VoiceCommands, AnAnswerSentAllAtOnceReachesThePageWhole) {
  struct Case {
    const char* what;
    std::size_t chunks;
    std::size_t chunk_samples;
  };
  const Case cases[] = {
      {"100 ms chunks", 300, 2400},
      {"500 ms chunks", 60, 12000},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FastAnswer answer(c.chunks, c.chunk_samples);
    script(events(answer.actions()));
    const std::size_t connection = listeners_.connections().size();
    auto session = open_ready(n);
    ASSERT_TRUE(session);
    QueuePeaks peaks(session);
    ASSERT_TRUE(eventually([&] { return answer.fills(*session); }));
    // Where an overflowing queue used to end the session.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(realtime_test::terminal(*session).has_value());

    for (std::size_t i = 0; i < answer.frames.size(); ++i) {
      const json sent = json::parse(answer.frames[i]);
      ASSERT_EQ(next_frame(n), sent.value("type", "")) << "frame " << i;
      EXPECT_EQ(json::parse(last_frame_.dump()), sent) << "frame " << i;
    }
    EXPECT_EQ(pull(n), "none");
    ASSERT_TRUE(acks_arrive(connection, c.chunks));
    EXPECT_EQ(acked_ids(connection), answer.delivery_ids);
    EXPECT_LE(peaks.records(), voice::kMaxQueuedVoiceEvents);
    EXPECT_LE(peaks.bytes(), voice::kMaxQueuedVoiceBytes);
    EXPECT_FALSE(realtime_test::terminal(*session).has_value());
    EXPECT_FALSE(session->closed.borrow());
    EXPECT_EQ(code_or_ok(finish(start("voice_events_close", key(n)))), "ok");
    ++n;
  }
}

// While a frame waits for room the session goes on: its keepalives are written. What the service
// sent behind it, a ping among it, stays unread in the connection, and comes in order once the
// page pulls: the ping is answered then, and the frame after it follows the ones before.
TEST_F(VoiceCommands, WhileAFrameWaitsTheSessionGoesOnAndTheRestWaitsInOrder) {
  voice::VoiceEventsOptions o = shortened();
  o.keepalive_interval = 300ms;
  use(std::move(o));
  const FastAnswer answer(60, 2400);
  json actions = answer.actions();
  actions.insert(actions.end() - 1, json{{"ping", "behind"}});
  script(events(std::move(actions)));
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return answer.fills(*session); }));
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> read = service_read(0);
    return std::count(read.begin(), read.end(), "session.update") >= 3;
  }));
  EXPECT_FALSE(realtime_test::terminal(*session).has_value());
  const auto has_pong = [this] {
    const auto connections = listeners_.connections();
    const auto& messages = connections.at(0).messages;
    return std::any_of(messages.begin(), messages.end(),
                       [](const auto& m) { return m.type == "pong"; });
  };
  EXPECT_FALSE(has_pong()) << "the ping behind the held frames was read";

  for (std::size_t i = 0; i < answer.frames.size(); ++i) {
    ASSERT_EQ(next_frame(1), json::parse(answer.frames[i]).value("type", "")) << "frame " << i;
  }
  EXPECT_TRUE(eventually(has_pong));
  ASSERT_TRUE(acks_arrive(0, answer.delivery_ids.size()));
  EXPECT_EQ(acked_ids(0), answer.delivery_ids);
  EXPECT_FALSE(realtime_test::terminal(*session).has_value());
}

// A page that keeps pulling, however slowly, keeps the session open while the answer waits: the
// limit (5 s here) counts from its last pull, not from the first wait, also when that pull (the
// answer's start, a transcript delta) made too little room for the 500 ms chunk that waits. One
// that stops taking anything for longer ends the session with "voice_events_backpressure", which
// the page's next pull answers.
TEST_F(VoiceCommands, APageThatStopsPullingEndsTheSession) {
  constexpr auto kLimit = 5s;
  voice::VoiceEventsOptions o = shortened();
  o.queue_stall_limit = kLimit;
  use(std::move(o));
  const FastAnswer answer(60, 12000);
  script(events(answer.actions()));
  auto session = open_ready(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return answer.fills(*session); }));
  // Pulls 2 s apart: each well within the limit, the first frame to wait waits through three of
  // them (the answer's start, a delta, then the chunk that makes room), longer than it.
  Clock::time_point last_pull;
  for (std::size_t i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(2s);
    last_pull = Clock::now();
    ASSERT_EQ(next_frame(1), json::parse(answer.frames[i]).value("type", "")) << "frame " << i;
  }
  EXPECT_FALSE(realtime_test::terminal(*session).has_value()) << "ended while the page pulled";

  ASSERT_TRUE(eventually([&] { return realtime_test::terminal(*session).has_value(); }));
  EXPECT_EQ(realtime_test::terminal(*session), "voice_events_backpressure");
  // The task counts from the last pull's take, which came after the pull was asked for.
  EXPECT_GE(Clock::now() - last_pull, kLimit);
  EXPECT_EQ(pull(1), "voice_events_backpressure");
}

// ---- the whole conversation ----

TEST(VoiceConversation, ThroughTheSignInCommandsAndTheSixCommands) {
  voice_conversation::Conversation conversation([](const std::string&, const std::string&) {});
  EXPECT_EQ(conversation.run(), std::vector<std::string>{});
  std::vector<std::string> read = conversation.service_read();
  std::size_t mic = 0;
  std::vector<std::string> rest;
  for (const std::string& type : read) {
    if (type == "mic") {
      ++mic;
    } else {
      rest.push_back(type);
    }
  }
  EXPECT_EQ(mic, voice_conversation::kMicFrames);
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "vq.direct.audio.accepted", "vq.direct.audio.accepted",
                      "vq.direct.audio.accepted", "conversation.item.create", "response.create",
                      "response.cancel"}));
}

}  // namespace
