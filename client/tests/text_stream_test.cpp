// The text turn stream against the service double's text stream socket over wss, signed in as
// the double's user through the real exchange: the upgrade's headers, a whole turn with its
// acknowledgements, the flow-control limits, and every way a stream ends, with the registry's
// view of each. Streams are opened with the real open; acknowledgements go straight into the
// session's channel, as the acknowledgement command hands them over.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/auth/auth_state.h"
#include "api/text_events/run_text_stream.h"
#include "api/text_events/text_events_client.h"
#include "api/text_events/text_stream_request.h"
#include "double_sign_in.h"
#include "eventually.h"
#include "held_write_stream.h"
#include "realtime_test_support.h"
#include "text_stream_double.h"
#include "websocket_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using realtime_test::request_id;
using test_support::eventually;
namespace text = client::text_events;

using text_double::ack_bytes;
using text_double::actions;
using text_double::await_messages;
using text_double::delta;
using text_double::ended;
using text_double::gap;
using text_double::kStreamId;
using text_double::ready;

// How each stream's run ended, by its request id: the code it returned, or "none".
class RunEnds {
 public:
  void record(const std::string& request_id, const std::optional<common::Code>& code) {
    std::lock_guard lock(mu_);
    ends_[request_id] = code ? std::string(code->text()) : "none";
  }
  std::optional<std::string> of(const std::string& request_id) {
    std::lock_guard lock(mu_);
    auto it = ends_.find(request_id);
    return it == ends_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> ends_;
};

kit::Task<std::optional<common::Code>> recorded(std::shared_ptr<RunEnds> ends,
                                                text::TextStreamBody body,
                                                kit::SteadyClock::time_point deadline,
                                                text::TextStreamInputs& inputs) {
  kit::Task<std::optional<common::Code>> running = body(deadline, inputs);
  const std::optional<common::Code> code = co_await std::move(running);
  ends->record(inputs.request.request_id, code);
  co_return code;
}

class TextStream : public ::testing::Test {
 protected:
  void SetUp() override {
    client::auth::AuthConfig config;
    config.endpoint = "https://127.0.0.1:" + std::to_string(double_.https_port());
    config.extra_trusted_pem = test_support::test_pki().ca_cert;
    state_ = client::auth::new_auth_state(config).value();
    epoch_ = client::auth::rotate_auth_epoch(*state_).value();
    double_sign_in::sign_in_as_ann(runtime_, state_, epoch_, *selection_);
  }
  void TearDown() override { runtime_.shutdown(); }

  // The stream's timings: the product's, with the connect timeout and the acknowledgement
  // timeout at the test's patience, so that only a fault runs out a bound (the product's
  // deadline is longer still), unless a test of a bound shortens it.
  static text::TextEventsOptions timings() {
    text::TextEventsOptions options;
    options.connect_timeout = test_support::kPatience;
    options.ack_timeout = test_support::kPatience;
    return options;
  }
  // A bound under test: short enough to wait out, and what must happen before it expires (the
  // connect, a frame or two, an acknowledgement, the checks) still has a loaded machine's margin.
  static constexpr std::chrono::seconds kTestedBound{5};

  // The text client over the double's wss listener (or another port of it), reached through the
  // network built from fakes (unless the options bring their own) and trusting the test CA.
  void use(text::TextEventsOptions options = timings(), std::uint16_t port = 0) {
    text::TextStreamBody body = options.run_stream ? options.run_stream : text::run_text_stream;
    options.run_stream = [ends = ends_, body](kit::SteadyClock::time_point deadline,
                                              text::TextStreamInputs& inputs) {
      return recorded(ends, body, deadline, inputs);
    };
    if (!options.socket.network) {
      options.socket.network = network();
    }
    options.socket.tls = tls_.get();
    client_ = std::make_shared<text::TextEventsClient>(
        "wss://127.0.0.1:" + std::to_string(port != 0 ? port : listeners_.wss_port()), state_,
        std::move(options));
  }

  client::network::WebSocketNetwork network() {
    return client::network::bind_websocket_network(*selection_, names_.options());
  }

  // Upgrades for the streams of every test request follow `script` from now on.
  std::string script(const json& script) {
    return double_.command(text_double::script_command(script)).at("path").get<std::string>();
  }

  text::TextEventsOpenRequest request(int n) const {
    return realtime_test::text_request(n, epoch_);
  }

  client::api::StartTask starter() {
    return {[this] { return runtime_.executor(); },
            [this](kit::Task<void> task) { runtime_.spawn(std::move(task)); }};
  }

  // Opens stream n with the real open; its session.
  std::shared_ptr<text::TextSession> open(int n) {
    const auto opened = text::text_events_open_impl(client_, request(n), starter());
    EXPECT_TRUE(opened) << realtime_test::code_of(opened);
    return registered(n);
  }

  // The session registered under stream n's key, or null.
  std::shared_ptr<text::TextSession> registered(int n) {
    auto map = client_->sessions().lock();
    auto it = map->find(text::TextSessionKey{epoch_, request_id(n)});
    return it == map->end() ? nullptr : it->second;
  }

  void close(int n) {
    ASSERT_TRUE(text::text_events_close_impl(*client_, {request_id(n), epoch_}));
  }

  // What an acknowledgement command learns: "ok", a code, or "dropped".
  std::string ack(text::TextSession& session, std::uint64_t sequence) {
    auto [reply, answer] = kit::make_oneshot<std::optional<common::Code>>();
    if (!session.commands.try_send(text::TextAckCommand{kStreamId, sequence, std::move(reply)})) {
      return "not sent";
    }
    const auto got = network_test::run(runtime_, answer.receive());
    if (!got) {
      return "dropped";
    }
    return *got ? std::string((*got)->text()) : "ok";
  }

  // What the run of stream n ended with; "running" while it had not ended within the patience.
  std::string end_of(int n) {
    std::optional<std::string> code;
    eventually([&] { return (code = ends_->of(request_id(n))).has_value(); });
    return code.value_or("running");
  }

  // The terminal code the stream task stores once the run has ended; "none" when none came.
  static std::string stored_end(text::TextSession& session) {
    std::optional<std::string> code;
    eventually([&] { return (code = realtime_test::terminal(session)).has_value(); });
    return code.value_or("none");
  }

  static std::vector<std::string> types(text::TextSession& session) {
    std::vector<std::string> out;
    for (const text::QueuedTextFrame& f : session.state.lock()->frames) {
      out.push_back(f.frame.at("type").get<std::string>().substr(sizeof("meeting_text_stream")));
    }
    return out;
  }

  static std::vector<std::uint64_t> unacked(text::TextSession& session) {
    std::vector<std::uint64_t> out;
    for (const text::UnackedDelta& d : session.state.lock()->unacked_deltas) {
      out.push_back(d.sequence);
    }
    return out;
  }

  static bool queued(text::TextSession& session, std::size_t count) {
    return eventually([&] { return session.state.lock()->frames.size() == count; });
  }

  // The double's record of connection `index`, as it keeps it.
  json record(std::size_t index) {
    return double_.command({{"op", "ws_connections"}}).at("connections").at(index);
  }

  kit::Runtime runtime_{network_test::test_runtime()};
  test_support::TempFolder folder_;
  test_support::ServiceDouble double_{folder_.path()};
  test_support::WebSocketListeners listeners_{double_};
  network_test::Fixture fakes_;
  std::unique_ptr<client::network::ProxySelection> selection_ = fakes_.selection();
  tunnel_test::FixedLookup names_;
  common::tls::SslCtxPtr tls_ = websocket_test::test_tls();
  std::shared_ptr<client::auth::AuthState> state_;
  std::uint32_t epoch_ = 0;
  std::shared_ptr<text::TextEventsClient> client_;
  std::shared_ptr<RunEnds> ends_ = std::make_shared<RunEnds>();
};

// A fresh stream's upgrade: the path with the meeting's number, the bearer of the sign-in, the
// provider, and the subscription's exact bytes.
TEST_F(TextStream, UpgradeHeadersOfAFreshStream) {
  use();
  const std::string path = script(json::object());
  EXPECT_EQ(path, "/api/meetings/012345678901/agents/" + realtime_test::kAgent + "/text-turns/" +
                      request_id(102) + "/events");
  auto session = open(1);
  ASSERT_TRUE(listeners_.wait_connections(1));
  const auto connection = listeners_.connections().at(0);
  EXPECT_EQ(connection.listener, "wss");
  EXPECT_EQ(connection.path, path);
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : connection.headers) {
    if (header.first == "Authorization" || header.first.starts_with("X-Character-")) {
      ours.push_back(header);
    }
  }
  const std::string token = client::auth::current_bearer(*state_).value().token;
  const std::string subscription = R"({"afterSequence":0,"agentRuntimeId":")" + request_id(101) +
                                   R"(","joinedAt":7,)" + R"("meetingId":")" + request_id(100) +
                                   R"(","streamId":null})";
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"Authorization", "Bearer " + token},
                      {"X-Character-Auth-Provider", "marlect-bearer-v1"},
                      {"X-Character-Text-Subscription", subscription}}));
}

// The builders: a subscription of 1024 bytes goes, 1025 do not (the open's checks never let a
// meetingId this long through); DEL, which JSON does not escape, and text that is not UTF-8 are
// refused; so are a control byte in the bearer (a tab is not one) and a URL that does not parse.
TEST(TextStreamRequest, SubscriptionLimitAndValuesTheHeadersCannotCarry) {
  text::TextEventsOpenRequest request = realtime_test::text_request(1, 3);
  request.stream_id = kStreamId;
  request.after_sequence = 41;
  const std::size_t fixed =
      text::text_subscription_header(request).value().size() - request.binding.meeting_id.size();
  request.binding.meeting_id = std::string(1024 - fixed, 'm');
  const auto longest = text::text_subscription_header(request);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 1024u);
  EXPECT_TRUE(longest->starts_with(R"({"afterSequence":41,"agentRuntimeId":)"));
  EXPECT_TRUE(longest->ends_with(R"(","streamId":")" + kStreamId + R"("})"));
  request.binding.meeting_id += 'm';
  EXPECT_EQ(realtime_test::code_of(text::text_subscription_header(request)),
            "text_events_rejected");

  const struct {
    const char* what;
    std::string meeting_id;
    std::string endpoint;
    std::string token;
    const char* outcome;
  } rows[] = {
      {"plain", "m", "wss://127.0.0.1:1", "tok", "ok"},
      {"tab in the bearer", "m", "wss://127.0.0.1:1", "to\tk", "ok"},
      {"DEL in the subscription", "m\x7f", "wss://127.0.0.1:1", "tok", "text_events_rejected"},
      {"not UTF-8", "m\xff", "wss://127.0.0.1:1", "tok", "text_events_rejected"},
      {"control byte in the bearer", "m", "wss://127.0.0.1:1", "to\x01k", "text_events_rejected"},
      {"DEL in the bearer", "m", "wss://127.0.0.1:1", "to\x7fk", "text_events_rejected"},
      {"URL", "m", "wss://127.0.0.1:1 x", "tok", "text_events_rejected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    request.binding.meeting_id = row.meeting_id;
    const auto built = text::text_stream_request(row.endpoint, request, row.token);
    EXPECT_EQ(realtime_test::code_of(built), row.outcome);
    if (built) {
      EXPECT_EQ(built->uri, row.endpoint + text::text_stream_path(request.binding));
      EXPECT_EQ(built->headers.at(0).second, "Bearer " + row.token);
    }
  }
}

// A bearer the header cannot carry (the run given one directly: an installed token cannot hold
// it) ends the stream before anything is connected.
TEST_F(TextStream, ABearerWithAControlByteConnectsNothing) {
  text::TextEventsOptions options = timings();
  options.run_stream = [](kit::SteadyClock::time_point deadline, text::TextStreamInputs& inputs) {
    inputs.bearer = client::realtime::BearerCopy(std::string("tok\x01"));
    return text::run_text_stream(deadline, inputs);
  };
  use(std::move(options));
  script(json::object());
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(end_of(1), "text_events_rejected");
  EXPECT_TRUE(listeners_.connections().empty());
}

// A whole turn: the ready frame, a ping answered, two deltas each acknowledged (the second sent
// only once the first acknowledgement arrived), the ended frame, then the service's close. Every
// frame waits for the page as it came; each acknowledgement is written as its exact bytes and
// recorded once written; the close keeps the frames for the page.
TEST_F(TextStream, AWholeTurnWithItsAcknowledgements) {
  use();
  script(actions({ready(),
                  {{"ping", "hi"}},
                  delta(1),
                  await_messages(1),
                  delta(2),
                  await_messages(2),
                  ended(2),
                  {{"close", 1000}}}));
  auto session = open(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(queued(*session, 2));
  EXPECT_EQ(ack(*session, 1), "ok");
  {
    auto state = session->state.lock();
    ASSERT_TRUE(state->last_acked);
    EXPECT_EQ(state->last_acked->stream_id, kStreamId);
    EXPECT_EQ(state->last_acked->sequence, 1u);
    // Delta 2 may have come meanwhile: the service sends it once it has the acknowledgement.
    EXPECT_TRUE(state->unacked_deltas.empty() || state->unacked_deltas.front().sequence == 2);
  }
  ASSERT_TRUE(queued(*session, 3));
  EXPECT_EQ(ack(*session, 2), "ok");
  EXPECT_EQ(session->state.lock()->last_acked->sequence, 2u);

  EXPECT_EQ(end_of(1), "text_events_closed");
  EXPECT_EQ(stored_end(*session), "text_events_closed");
  EXPECT_EQ(types(*session), (std::vector<std::string>{"ready", "delta", "delta", "ended"}));
  const json connection = record(0);
  const json& sent = connection.at("sent");
  std::uint64_t bytes = 0;
  {
    auto state = session->state.lock();
    ASSERT_EQ(state->frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(state->frames[i].frame.dump(-1, ' ', false), sent[i].get<std::string>());
      EXPECT_EQ(state->frames[i].bytes, sent[i].get<std::string>().size());
      bytes += state->frames[i].bytes;
    }
    EXPECT_EQ(state->queued_bytes, bytes);
  }
  std::vector<std::string> received;
  for (const json& message : connection.at("messages")) {
    received.push_back(message.at("type").get<std::string>() + " " +
                       message.value("text", message.at("hex").get<std::string>()));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"pong 6869", "text " + ack_bytes(1),
                                                "text " + ack_bytes(2)}));
  EXPECT_TRUE(registered(1)) << "the stream lingers for the page";
}

// The limits of what waits for the page, each at its edge, on a stream of its own: what passes
// is queued and the stream goes on; what does not ends it.
TEST_F(TextStream, FlowControlLimits) {
  use();
  const auto deltas = [](std::uint64_t count, std::size_t size) {
    json list = json::array({ready()});
    for (std::uint64_t s = 1; s <= count; ++s) {
      list.push_back(delta(s, size));
    }
    return list;
  };
  const auto with = [](json list, std::initializer_list<json> more) {
    for (const json& action : more) {
      list.push_back(action);
    }
    return json{{"actions", list}};
  };
  json gaps = json::array({ready()});
  for (int i = 0; i < 9; ++i) {
    gaps.push_back(gap(0));
  }
  const struct {
    const char* what;
    json script;
    const char* code;    // the end, or null when the stream goes on
    std::size_t frames;  // queued, when it goes on
    std::size_t unacked;
  } rows[] = {
      {"the tenth frame", with(gaps, {}), nullptr, 10, 0},
      {"the eleventh frame", with(gaps, {gap(0)}), "text_events_backpressure", 0, 0},
      {"a gap with eight deltas waiting", with(deltas(8, 600), {gap(8)}), nullptr, 10, 8},
      {"a ninth delta waiting", with(deltas(9, 600), {}), "text_events_backpressure", 0, 0},
      {"deltas of 32768 bytes", with(deltas(7, 4000), {delta(8, 4768)}), nullptr, 9, 8},
      {"deltas of 32769 bytes", with(deltas(7, 4000), {delta(8, 4769)}), "text_events_backpressure",
       0, 0},
      {"an end before the acknowledgement", with(deltas(1, 600), {ended(1)}),
       "text_events_invalid_frame", 0, 0},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ++n;
    script(row.script);
    auto session = open(n);
    ASSERT_TRUE(session);
    if (row.code != nullptr) {
      EXPECT_EQ(end_of(n), row.code);
    } else {
      ASSERT_TRUE(listeners_.wait_connections(n));
      EXPECT_TRUE(queued(*session, row.frames));
      EXPECT_EQ(unacked(*session).size(), row.unacked);
      EXPECT_FALSE(realtime_test::terminal(*session));
    }
    close(n);
  }
}

// Acknowledging a sequence removes every delta up to it at once; a delta left waiting past the
// acknowledgement timeout ends the stream though the socket stays quiet.
TEST_F(TextStream, AcknowledgementsRemoveUpToTheirSequenceAndTheOldestMayNotWaitTooLong) {
  text::TextEventsOptions options = timings();
  options.ack_timeout = kTestedBound;
  use(std::move(options));
  script(actions({ready(), delta(1), delta(2), delta(3)}));
  auto session = open(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(queued(*session, 4));
  EXPECT_EQ(ack(*session, 2), "ok");
  EXPECT_EQ(unacked(*session), std::vector<std::uint64_t>{3});
  EXPECT_EQ(end_of(1), "text_events_backpressure");
  EXPECT_EQ(stored_end(*session), "text_events_backpressure");
  EXPECT_TRUE(session->state.lock()->frames.empty());
  ASSERT_TRUE(listeners_.wait_messages(0, 1));
  EXPECT_EQ(listeners_.connections().at(0).messages.at(0).text, ack_bytes(2));
}

// An acknowledgement whose write the transport holds past its second: its command and the run
// both end with "text_events_timeout", and the service never reads it.
TEST_F(TextStream, AnAcknowledgementNotWrittenInTime) {
  auto hold = std::make_shared<held_write_test::WriteHold>(false);
  text::TextEventsOptions options = timings();
  options.socket.network = network();
  options.socket.network->connect_direct = [port = listeners_.wss_port(), hold](std::string,
                                                                                std::uint16_t) {
    return held_write_test::held_write_stream(port, hold);
  };
  use(std::move(options));
  script(actions({ready(), delta(1)}));
  auto session = open(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(queued(*session, 2));
  hold->hold();
  EXPECT_EQ(ack(*session, 1), "text_events_timeout");
  EXPECT_EQ(end_of(1), "text_events_timeout");
  EXPECT_EQ(hold->held(), 1u);
  EXPECT_EQ(stored_end(*session), "text_events_timeout");
  ASSERT_TRUE(listeners_.wait_ended(0));
  EXPECT_TRUE(listeners_.connections().at(0).messages.empty());
}

// How the service's side ends a stream: a refused upgrade by its status, a binary message, a
// message over the size limit over TLS, a close, and a transport that ends without one.
TEST_F(TextStream, EndsFromTheServiceSide) {
  use();
  const auto refused = [](int status) { return json{{"refuse", {{"status", status}}}}; };
  const struct {
    json script;
    const char* code;
  } rows[] = {
      {refused(401), "text_events_not_authenticated"},
      {refused(403), "text_events_permission_denied"},
      {refused(500), "text_events_request_failed"},
      {actions({ready(), {{"binary", 3}}}), "text_events_invalid_frame"},
      {actions({ready(), {{"text", 20001}}}), "text_events_invalid_frame"},
      {actions({ready(), {{"close", 1000}}}), "text_events_closed"},
      {actions({ready(), {{"abort", true}}}), "text_events_closed"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script.dump());
    ++n;
    script(row.script);
    auto session = open(n);
    ASSERT_TRUE(session);
    EXPECT_EQ(end_of(n), row.code);
    EXPECT_EQ(stored_end(*session), row.code);
    const bool closed = std::string(row.code) == "text_events_closed";
    // The ready frame stays for the page only after a normal end.
    if (n > 3) {
      EXPECT_EQ(session->state.lock()->frames.size(), closed ? 1u : 0u);
    }
    EXPECT_EQ(registered(n), session) << "the stream waits for the page";
    close(n);
  }
}

// After an error code the stream stays registered with it until the page closes it, the sign-in
// changes or the deadline passes, whichever comes first; the socket goes without a close frame.
TEST_F(TextStream, AFailedStreamStaysUntilClosedSignedOutOrPastItsDeadline) {
  int n = 0;
  for (const char* how : {"close", "sign-in change", "deadline"}) {
    SCOPED_TRACE(how);
    ++n;
    text::TextEventsOptions options = timings();
    const bool deadline = std::string(how) == "deadline";
    if (deadline) {
      options.stream_deadline = kTestedBound;
    }
    use(std::move(options));
    script(actions({ready(), {{"binary", 1}}}));
    auto session = open(n);
    ASSERT_TRUE(session);
    EXPECT_EQ(end_of(n), "text_events_invalid_frame");
    EXPECT_EQ(stored_end(*session), "text_events_invalid_frame");
    EXPECT_EQ(registered(n), session);
    if (std::string(how) == "close") {
      close(n);
      EXPECT_EQ(realtime_test::terminal(*session), "text_events_cancelled");
    } else if (!deadline) {
      ASSERT_TRUE(client::auth::rotate_auth_epoch(*state_));
    }
    EXPECT_TRUE(eventually([&] { return registered(n) == nullptr; }));
    EXPECT_TRUE(session->closed.borrow());
    if (!deadline) {
      epoch_ = state_->lock_state().lock()->auth_epoch;
      double_sign_in::sign_in_as_ann(runtime_, state_, epoch_, *selection_);
    }
  }
}

// The connection race against a service that accepts and never answers: the connect timeout
// ends it, and so do a sign-in change and the stream's close before it, each dropping the
// half-open connection. The bound leaves the lookup and the loopback connect before the
// handshake seconds to spare: the silent listener must have seen the connection it ends.
TEST_F(TextStream, TheConnectionRace) {
  text::TextEventsOptions options = timings();
  options.connect_timeout = kTestedBound;
  use(options, listeners_.silent_port());
  auto session = open(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(end_of(1), "text_events_timeout");
  ASSERT_TRUE(listeners_.wait_ended(0));

  options.connect_timeout = 1h;
  use(options, listeners_.silent_port());
  session = open(2);
  ASSERT_TRUE(listeners_.wait_connections(2));
  close(2);
  EXPECT_EQ(end_of(2), "text_events_cancelled");
  ASSERT_TRUE(listeners_.wait_ended(1));

  session = open(3);
  ASSERT_TRUE(listeners_.wait_connections(3));
  ASSERT_TRUE(client::auth::rotate_auth_epoch(*state_));
  EXPECT_EQ(end_of(3), "text_events_stale");
  ASSERT_TRUE(listeners_.wait_ended(2));
  EXPECT_TRUE(eventually([&] { return client_->sessions().lock()->empty(); }));
}

// A sign-out while the stream waits ends it as stale, closes it and unregisters it at once,
// before any purge; a stream with no traffic at all ends as closed at its deadline and is
// unregistered then, its socket released without a close frame.
TEST_F(TextStream, SignOutAndTheDeadline) {
  use();
  script(actions({ready()}));
  auto session = open(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(queued(*session, 1));
  ASSERT_TRUE(client::auth::rotate_auth_epoch(*state_));
  EXPECT_EQ(end_of(1), "text_events_stale");
  EXPECT_TRUE(eventually([&] { return registered(1) == nullptr; }));
  EXPECT_TRUE(session->closed.borrow());
  EXPECT_TRUE(session->state.lock()->frames.empty());

  epoch_ = state_->lock_state().lock()->auth_epoch;
  double_sign_in::sign_in_as_ann(runtime_, state_, epoch_, *selection_);
  text::TextEventsOptions options = timings();
  options.stream_deadline = kTestedBound;
  use(std::move(options));
  script(json::object());
  session = open(2);
  ASSERT_TRUE(session);
  EXPECT_EQ(end_of(2), "text_events_closed");
  EXPECT_TRUE(eventually([&] { return registered(2) == nullptr; }));
  ASSERT_TRUE(listeners_.wait_ended(1));
  const auto connection = listeners_.connections().at(1);
  EXPECT_TRUE(connection.abrupt);
  EXPECT_TRUE(connection.messages.empty());
}

}  // namespace
