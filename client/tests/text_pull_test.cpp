// Pulling and acknowledging a text stream through the dispatcher, as the page does, against the
// service double's text stream socket over wss, signed in as the double's user through the real
// exchange and its install step: the whole turn, the hand-over of each delta, the waits of a
// pull, the acknowledgement's ways of failing, and the stream's ends as the page meets them.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "api/text_events/text_events_client.h"
#include "client_test_support.h"
#include "double_sign_in.h"
#include "eventually.h"
#include "held_write_stream.h"
#include "lib/run.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"
#include "realtime_test_support.h"
#include "text_stream_double.h"
#include "websocket_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using platform::shell::Reply;
using realtime_test::request_id;
using test_support::eventually;
namespace text = client::text_events;

using text_double::ack_bytes;
using text_double::actions;
using text_double::await_messages;
using text_double::delta;
using text_double::ended;
using text_double::hold;
using text_double::kStreamId;
using text_double::ready;

const std::string kOtherStreamId = "6b2e4d3c-8f5a-4b7c-8d9e-1f2a3b4c5d6e";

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

// The double, its listeners and the network of fakes that reaches them come with the websocket
// fixture.
class TextPull : public websocket_test::WebSocketFixture {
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
  }
  void TearDown() override { test_.app.reset(); }

  client::App& app() { return *test_.app; }

  // auth_begin rotates the epoch, then the double's user signs in under it.
  std::uint32_t sign_in_anew() {
    const Reply rotated = finish(start("auth_begin", ordered_json::object()));
    EXPECT_EQ(rotated.kind, Reply::Kind::value) << client_test::describe(rotated);
    const auto epoch = static_cast<std::uint32_t>(std::stoul(rotated.json));
    double_sign_in::sign_in_as_ann(app().runtime(), clients_->auth_state, epoch, *selection_);
    return epoch;
  }

  // The text client the commands use from now on: over the double's wss listener, reached
  // through a network of fakes (unless the options bring their own) and trusting the test CA.
  // Swapped only while no command runs.
  void use(text::TextEventsOptions timings) {
    const client::network::WebSocketOptions socket = options();
    if (!timings.socket.network) {
      timings.socket.network = socket.network;
    }
    timings.socket.tls = socket.tls;
    clients_->text_events = std::make_shared<text::TextEventsClient>(
        "wss://127.0.0.1:" + std::to_string(listeners_.wss_port()), clients_->auth_state,
        std::move(timings));
  }
  // The product's timings, with the connect timeout and the acknowledgement timeout at the
  // test's patience, so that only a fault runs out a bound no test here is about.
  static text::TextEventsOptions patient() {
    text::TextEventsOptions timings;
    timings.connect_timeout = test_support::kPatience;
    timings.ack_timeout = test_support::kPatience;
    return timings;
  }
  // The same with a short pull wait.
  static text::TextEventsOptions shortened() {
    text::TextEventsOptions timings = patient();
    timings.pull_wait = 300ms;
    return timings;
  }

  // Upgrades for the streams of every test request follow `script` from now on.
  void script(const json& script) { double_.command(text_double::script_command(script)); }
  void release(const char* name) { double_.command({{"op", "release"}, {"hold", name}}); }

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

  ordered_json key(int n) const {
    return {{"request", {{"requestId", request_id(n)}, {"authEpoch", epoch_}}}};
  }

  // Opens stream n through the command; its session.
  std::shared_ptr<text::TextSession> open(int n) {
    const text::TextEventsOpenRequest r = realtime_test::text_request(n, epoch_);
    const ordered_json args = {{"request",
                                {{"schemaVersion", 1},
                                 {"requestId", r.request_id},
                                 {"authEpoch", r.auth_epoch},
                                 {"joinedAt", r.joined_at},
                                 {"binding", realtime_test::binding_keys(r.binding)},
                                 {"streamId", nullptr},
                                 {"afterSequence", 0}}}};
    const Reply opened = finish(start("text_events_open", args));
    EXPECT_EQ(opened.kind, Reply::Kind::value) << client_test::describe(opened);
    return registered(n);
  }

  // The session registered under stream n's key, or null.
  std::shared_ptr<text::TextSession> registered(int n) {
    auto map = clients_->text_events->sessions().lock();
    auto it = map->find(text::TextSessionKey{epoch_, request_id(n)});
    return it == map->end() ? nullptr : it->second;
  }

  std::future<Reply> start_pull(int n) { return start("text_events_next", key(n)); }

  // What a pull of stream n answered: its code, "none" for a null frame, else the frame's kind
  // ("ready", "delta 1", "gap", "ended"). The reply's keys and their order are checked too.
  std::string pulled(int n, const Reply& reply) {
    if (reply.kind != Reply::Kind::value) {
      return code_or_ok(reply);
    }
    const ordered_json answer = ordered_json::parse(reply.json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) {
      keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "requestId", "authEpoch", "frame"}));
    EXPECT_EQ(answer.at("schemaVersion"), 1);
    EXPECT_EQ(answer.at("requestId"), request_id(n));
    EXPECT_EQ(answer.at("authEpoch"), epoch_);
    const ordered_json& frame = answer.at("frame");
    if (frame.is_null()) {
      return "none";
    }
    delivered_.push_back(frame.dump(-1, ' ', false));
    std::string kind = frame.at("type").get<std::string>().substr(sizeof("meeting_text_stream"));
    if (kind == "delta") {
      kind += " " + std::to_string(frame.at("sequence").get<std::uint64_t>());
    }
    return kind;
  }
  std::string pull(int n) { return pulled(n, finish(start_pull(n))); }
  // Pulls again after a null frame, as the page does.
  std::string next_frame(int n) {
    std::string got;
    for (int i = 0; i < 50 && (got = pull(n)) == "none"; ++i) {
    }
    return got;
  }

  std::string ack(int n, std::uint64_t sequence, const std::string& stream_id = kStreamId) {
    return code_or_ok(finish(start_ack(n, sequence, stream_id)));
  }
  std::future<Reply> start_ack(int n, std::uint64_t sequence,
                               const std::string& stream_id = kStreamId) {
    const ordered_json args = {{"request",
                                {{"requestId", request_id(n)},
                                 {"authEpoch", epoch_},
                                 {"streamId", stream_id},
                                 {"sequence", sequence}}}};
    return start("text_events_ack", args);
  }

  // The texts of the messages the service read on connection `index`.
  std::vector<std::string> received(std::size_t index) {
    const auto connections = listeners_.connections();
    std::vector<std::string> out;
    for (const auto& message : connections.at(index).messages) {
      out.push_back(message.type + " " + message.text);
    }
    return out;
  }
  // The frames the service sent on connection `index`, as sent.
  std::vector<std::string> sent(std::size_t index) {
    const json connection = double_.command({{"op", "ws_connections"}}).at("connections").at(index);
    return connection.value("sent", json::array()).get<std::vector<std::string>>();
  }

  static bool waiting(text::TextSession& session) {
    return eventually([&] { return session.reader_active.load(); });
  }

  // Goes before the fixture's double that its streams reach.
  client_test::TestApp test_;
  std::shared_ptr<client::ServiceClients> clients_;
  std::uint32_t epoch_ = 0;
  std::vector<std::string> delivered_;  // every frame handed out, as the page read it
};

// A whole turn as the page follows it: every frame handed out once and unchanged, each delta
// acknowledged before the next pull, and the ended frame closing and unregistering the stream
// while its connection is still open.
TEST_F(TextPull, AWholeTurn) {
  use(shortened());
  script(actions({ready(), delta(1), await_messages(1), delta(2), await_messages(2), ended(2)}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(next_frame(1), "ready");
  EXPECT_EQ(next_frame(1), "delta 1");
  EXPECT_EQ(ack(1, 1), "ok");
  EXPECT_EQ(next_frame(1), "delta 2");
  EXPECT_EQ(ack(1, 2), "ok");
  EXPECT_EQ(next_frame(1), "ended");
  EXPECT_EQ(registered(1), nullptr);
  EXPECT_TRUE(session->closed.borrow());
  EXPECT_EQ(pull(1), "text_events_closed");

  EXPECT_EQ(delivered_, sent(0));
  EXPECT_EQ(received(0),
            (std::vector<std::string>{"text " + ack_bytes(1), "text " + ack_bytes(2)}));
  EXPECT_EQ(session->state.lock()->queued_bytes, 0u);
}

// The hand-over of each delta: no frame while it is out, only its own acknowledgement accepted
// (the page may try again), and a repeat of the confirmed one answered without a write.
TEST_F(TextPull, OneDeltaOutAtATime) {
  use(shortened());
  script(actions({ready(), delta(1), await_messages(1), delta(2)}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(next_frame(1), "ready");
  EXPECT_EQ(ack(1, 0), "text_events_rejected") << "only deltas are acknowledged";
  EXPECT_EQ(next_frame(1), "delta 1");
  EXPECT_EQ(pull(1), "text_events_rejected");
  const struct {
    const char* what;
    std::uint64_t sequence;
    std::string stream_id;
  } wrong[] = {
      {"another sequence", 2, kStreamId},
      {"an earlier sequence", 0, kStreamId},
      {"another stream", 1, kOtherStreamId},
  };
  for (const auto& row : wrong) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ack(1, row.sequence, row.stream_id), "text_events_rejected");
  }
  EXPECT_EQ(pull(1), "text_events_rejected") << "the delta is still out";
  EXPECT_EQ(ack(1, 1), "ok");
  EXPECT_EQ(ack(1, 1), "ok") << "a repeat";
  EXPECT_EQ(next_frame(1), "delta 2");
  EXPECT_EQ(ack(1, 1), "ok") << "a repeat while the next delta is out";
  EXPECT_EQ(ack(1, 2), "ok");
  ASSERT_TRUE(listeners_.wait_messages(0, 2));
  // The repeats wrote nothing: the service read each acknowledgement once, in order.
  EXPECT_EQ(received(0),
            (std::vector<std::string>{"text " + ack_bytes(1), "text " + ack_bytes(2)}));
  EXPECT_EQ(registered(1), session);
}

// A quiet stream: the pull answers no frame once its wait is over, and the stream goes on. The
// wait is a few seconds long, so that a pull answered early cannot pass for one that waited
// however long the machine stalls the test meanwhile.
TEST_F(TextPull, AQuietPullAnswersNoFrameAfterItsWait) {
  text::TextEventsOptions timings = patient();
  timings.pull_wait = 3s;
  use(std::move(timings));
  script(actions({ready(), hold("go"), delta(1)}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(next_frame(1), "ready");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pull(1), "none");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(session->reader_active.load());
  release("go");
  EXPECT_EQ(next_frame(1), "delta 1");
}

// With a wait longer than the test's patience, a pull answers only because something woke it:
// a frame that arrives while it waits is handed out at once, and a second pull meanwhile is
// refused at once without disturbing the first.
TEST_F(TextPull, AWaitingPullWakesForAFrameAndHoldsTheStream) {
  text::TextEventsOptions timings = patient();
  timings.pull_wait = 1h;
  use(std::move(timings));
  script(actions({ready(), hold("go"), delta(1)}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(pull(1), "ready");
  std::future<Reply> first = start_pull(1);
  ASSERT_TRUE(waiting(*session));
  EXPECT_EQ(pull(1), "text_events_rejected");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  release("go");
  EXPECT_EQ(pulled(1, finish(std::move(first))), "delta 1");
  EXPECT_FALSE(session->reader_active.load());
}

// A pull waiting on a quiet stream wakes when the page closes the stream ("cancelled") or the
// sign-in rotates ("stale").
TEST_F(TextPull, AWaitingPullWakesForTheCloseAndTheSignInChange) {
  text::TextEventsOptions timings = patient();
  timings.pull_wait = 1h;
  use(std::move(timings));
  script(actions({ready(), hold("never")}));
  int n = 0;
  for (const char* how : {"close", "sign-in change"}) {
    SCOPED_TRACE(how);
    ++n;
    auto session = open(n);
    ASSERT_TRUE(session);
    EXPECT_EQ(pull(n), "ready");
    std::future<Reply> waiting_pull = start_pull(n);
    ASSERT_TRUE(waiting(*session));
    const std::uint32_t epoch = epoch_;
    if (std::string(how) == "close") {
      EXPECT_EQ(code_or_ok(finish(start("text_events_close", key(n)))), "ok");
      EXPECT_EQ(pulled(n, finish(std::move(waiting_pull))), "text_events_cancelled");
    } else {
      const Reply rotated = finish(start("auth_invalidate", ordered_json::object()));
      EXPECT_EQ(rotated.kind, Reply::Kind::value);
      EXPECT_EQ(pulled(n, finish(std::move(waiting_pull))), "text_events_stale");
    }
    auto map = clients_->text_events->sessions().lock();
    EXPECT_FALSE(map->contains(text::TextSessionKey{epoch, request_id(n)}));
  }
}

// A stream that failed answers its code to the first pull, its queued frames gone with it.
TEST_F(TextPull, AFailedStreamAnswersItsCode) {
  use(shortened());
  const struct {
    json script;
    const char* code;
  } rows[] = {
      {{{"refuse", {{"status", 403}}}}, "text_events_permission_denied"},
      {actions({ready(), {{"binary", 3}}}), "text_events_invalid_frame"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    ++n;
    script(row.script);
    auto session = open(n);
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return realtime_test::terminal(*session).has_value(); }));
    EXPECT_EQ(pull(n), row.code);
    EXPECT_EQ(pull(n), row.code) << "and to every pull after it";
    EXPECT_EQ(registered(n), session);
  }
}

// A queued delta that cannot be handed over (the stream task never queues one; these are put
// in the queue directly) is consumed with its bytes, and the stream goes on with the next frame.
TEST_F(TextPull, AQueuedDeltaWithoutItsPlaceIsConsumed) {
  use(shortened());
  script(actions({ready(), hold("never")}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(next_frame(1), "ready");
  const char* const bad[] = {
      R"({"type":"meeting_text_stream_delta","streamId":"s","sequence":"1"})",
      R"({"type":"meeting_text_stream_delta","streamId":"s","sequence":-1})",
      R"({"type":"meeting_text_stream_delta","streamId":"s","sequence":1.0})",
      R"({"type":"meeting_text_stream_delta","streamId":"s"})",
      R"({"type":"meeting_text_stream_delta","streamId":7,"sequence":1})",
      R"({"type":"meeting_text_stream_delta","sequence":1})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    {
      auto state = session->state.lock();
      state->frames.push_back({ordered_json::parse(text), 40});
      state->frames.push_back({ordered_json::parse(R"({"type":"meeting_text_stream_gap"})"), 2});
      state->queued_bytes += 42;
    }
    session->changed.notify_waiters();
    EXPECT_EQ(pull(1), "text_events_invalid_frame");
    {
      auto state = session->state.lock();
      EXPECT_EQ(state->queued_bytes, 2u);
      EXPECT_EQ(state->frames.size(), 1u);
      EXPECT_FALSE(state->awaiting_ack);
    }
    EXPECT_EQ(pull(1), "gap");
    EXPECT_EQ(registered(1), session);
  }
}

// An acknowledgement whose write the transport holds: a second one and a pull meanwhile are
// refused, the first answers "text_events_timeout" and ends the stream, and the service never
// reads it.
TEST_F(TextPull, AnAcknowledgementNotWrittenInTime) {
  auto write_hold = std::make_shared<held_write_test::WriteHold>(false);
  text::TextEventsOptions timings = shortened();
  timings.socket.network = options().network;
  timings.socket.network->connect_direct = [port = listeners_.wss_port(), write_hold](
                                               std::string, std::uint16_t) {
    return held_write_test::held_write_stream(port, write_hold);
  };
  use(std::move(timings));
  script(actions({ready(), delta(1)}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(next_frame(1), "ready");
  EXPECT_EQ(next_frame(1), "delta 1");
  write_hold->hold();
  std::future<Reply> first = start_ack(1, 1);
  ASSERT_TRUE(eventually([&] { return session->state.lock()->ack_in_flight; }));
  EXPECT_EQ(ack(1, 1), "text_events_rejected");
  EXPECT_EQ(pull(1), "text_events_rejected");
  EXPECT_EQ(code_or_ok(finish(std::move(first))), "text_events_timeout");
  EXPECT_EQ(registered(1), nullptr);
  EXPECT_TRUE(session->closed.borrow());
  EXPECT_EQ(pull(1), "text_events_closed");
  EXPECT_EQ(write_hold->held(), 1u);
  ASSERT_TRUE(listeners_.wait_ended(0));
  EXPECT_TRUE(received(0).empty());
}

// The service ends the stream while the page holds a delta: the end forgets the delta, so its
// acknowledgement names nothing handed out and is refused rather than answered as closed.
TEST_F(TextPull, AnAcknowledgementAfterTheEndWithADeltaOut) {
  use(shortened());
  script(actions({ready(), delta(1), hold("end"), {{"close", 1000}}}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(next_frame(1), "ready");
  EXPECT_EQ(next_frame(1), "delta 1");
  release("end");
  ASSERT_TRUE(eventually([&] { return realtime_test::terminal(*session).has_value(); }));
  EXPECT_EQ(realtime_test::terminal(*session), "text_events_closed");
  EXPECT_EQ(ack(1, 1), "text_events_rejected");
  EXPECT_EQ(pull(1), "text_events_closed");
  EXPECT_TRUE(received(0).empty());
}

// A poisoned state lock: both commands answer "text_events_unavailable" and the stream stays.
TEST_F(TextPull, APoisonedStateLock) {
  use(shortened());
  script(actions({ready(), delta(1), hold("never")}));
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(next_frame(1), "ready");
  neighbour_test::poison(session->state);
  EXPECT_EQ(pull(1), "text_events_unavailable");
  EXPECT_EQ(ack(1, 1), "text_events_unavailable");
  EXPECT_EQ(registered(1), session);
  EXPECT_FALSE(session->reader_active.load());
}

// With the services failed at start-up, both commands answer "auth_transport_unavailable".
TEST(TextPullServices, FailedServicesAnswerAuthTransportUnavailable) {
  client::AppBuilder builder;
  builder.manage(std::make_shared<client::NativeServices>(
      client::NativeServices::failed(common::Code("auth_store_unavailable"))));
  builder.invoke_handler(client::native_api::dispatch_command);
  client_test::TestApp t = client_test::make_test_app(std::move(builder), false);
  ASSERT_TRUE(t.shell->create_window(t.app->context().config.windows.at(0)).has_value());
  const std::string key = R"({"requestId":")" + request_id(1) + R"(","authEpoch":1)";
  for (const auto& [command, args] :
       {std::pair<std::string, std::string>{"text_events_next", "{\"request\":" + key + "}}"},
        {"text_events_ack",
         "{\"request\":" + key + R"(,"streamId":")" + kStreamId + R"(","sequence":1}})"}}) {
    SCOPED_TRACE(command);
    const Reply reply = client_test::call(*t.app, "main", command, client_test::json_payload(args));
    EXPECT_EQ(code_or_ok(reply), "auth_transport_unavailable");
  }
}

}  // namespace
