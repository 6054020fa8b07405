// The voice and text registries around their tasks: the lookups, an open racing a close or a
// purge, the voice actor with its panic guard and linger, wait_for_terminal_code, the release of
// a session's channels when its task ends, and how a text stream's end treats its queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/auth_state.h"
#include "api/text_events/text_events_client.h"
#include "api/voice_events/voice_events_client.h"
#include "kit/oneshot.h"
#include "kit/runtime.h"
#include "kit/time.h"
#include "kit_test_support.h"
#include "neighbour_test_support.h"
#include "peer_process.h"
#include "realtime_test_support.h"

namespace {

using namespace std::chrono_literals;
using client::avatar::RequestKey;
using neighbour_test::eventually;
using neighbour_test::poison;
using realtime_test::code_of;
using realtime_test::request_id;
using realtime_test::terminal;
using realtime_test::text_request;
using realtime_test::voice_request;
namespace auth = client::auth;
namespace voice = client::voice_events;
namespace text = client::text_events;
using OptionalCode = std::optional<common::Code>;

kit::RuntimeOptions runtime_options() {
  kit::RuntimeOptions options;
  options.worker_threads = 2;
  options.name = "realtime-test";
  return options;
}

// A signed-in sign-in state (the token installed as a token installation does, no network), a
// runtime for the tasks, and the two clients built over them on demand. Both clients' origin is a
// loopback port reserved and closed again: the session tasks that do connect are refused there,
// whatever listens on this machine's fixed ports.
struct Realtime {
  Realtime() {
    auth::AuthConfig config;
    config.endpoint = "https://127.0.0.1:" + std::to_string(closed_port);
    auto built = auth::new_auth_state(config);
    if (!built) {
      throw std::runtime_error("new_auth_state failed");
    }
    state = *built;
    epoch = rotate();
    neighbour_test::sign_in(state, epoch);
  }
  ~Realtime() { runtime.shutdown(); }

  std::uint32_t rotate() { return auth::rotate_auth_epoch(*state).value(); }
  // A sign-in change as auth_begin makes it: rotation, then both purges.
  void sign_in_change() {
    rotate();
    if (text_client) {
      text::purge_stale_text_sessions(*text_client);
    }
    if (voice_client) {
      voice::purge_stale_voice_sessions(*voice_client);
    }
  }

  voice::VoiceEventsClient& voice_with(voice::VoiceEventsOptions options = {}) {
    voice_client = std::make_shared<voice::VoiceEventsClient>(
        "wss://127.0.0.1:" + std::to_string(closed_port), state, std::move(options));
    return *voice_client;
  }
  text::TextEventsClient& text_with(text::TextEventsOptions options) {
    text_client = text::text_events_endpoint(state, std::move(options));
    return *text_client;
  }
  // Default-initialised rather than `= {}`: GCC 12 leaves the nested optional of the socket
  // options unset when the braced default argument is copied into the call (seen in the
  // sanitizer build).
  text::TextEventsClient& text_with() {
    text::TextEventsOptions options;
    return text_with(std::move(options));
  }

  // Starts tasks on the runtime and counts those that have finished.
  client::api::StartTask starter() {
    return {[this] { return runtime.executor(); },
            [this](kit::Task<void> task) {
              runtime.spawn(std::move(task), [this](const auto&) { ++finished; });
            }};
  }

  std::string open_voice(int n, std::uint32_t e) { return open_voice(n, e, starter()); }
  std::string open_voice(int n, std::uint32_t e, const client::api::StartTask& start) {
    return code_of(voice::voice_events_open_impl(voice_client, voice_request(n, e), start));
  }
  std::string open_text(int n, std::uint32_t e) { return open_text(n, e, starter()); }
  std::string open_text(int n, std::uint32_t e, const client::api::StartTask& start) {
    return code_of(text::text_events_open_impl(text_client, text_request(n, e), start));
  }
  std::shared_ptr<voice::VoiceSession> voice_session(int n, std::uint32_t e) {
    auto map = voice_client->sessions().lock();
    auto it = map->find(voice::VoiceSessionKey{e, request_id(n)});
    return it == map->end() ? nullptr : it->second;
  }
  std::shared_ptr<text::TextSession> text_session(int n, std::uint32_t e) {
    auto map = text_client->sessions().lock();
    auto it = map->find(text::TextSessionKey{e, request_id(n)});
    return it == map->end() ? nullptr : it->second;
  }

  const std::uint16_t closed_port = test_support::free_loopback_port();
  std::shared_ptr<auth::AuthState> state;
  std::uint32_t epoch = 0;
  kit::Runtime runtime{runtime_options()};
  std::atomic<int> finished{0};
  std::shared_ptr<voice::VoiceEventsClient> voice_client;
  std::shared_ptr<text::TextEventsClient> text_client;
};

// What a lookup table needs of one family.
struct Family {
  std::string name;
  std::function<std::string(Realtime&, int, std::uint32_t, const client::api::StartTask&)> open;
  std::function<std::string(Realtime&, const RequestKey&)> find;
  std::function<void(Realtime&, int, std::uint32_t)> close_in_place;  // closed, still registered
  std::function<void(Realtime&)> poison_registry;
};

std::vector<Family> families() {
  return {
      {"voice",
       [](Realtime& r, int n, std::uint32_t e, const client::api::StartTask& start) {
         return r.open_voice(n, e, start);
       },
       [](Realtime& r, const RequestKey& key) {
         return code_of(voice::find_voice_session(*r.voice_client, key));
       },
       [](Realtime& r, int n, std::uint32_t e) {
         voice::close_voice_session(*r.voice_session(n, e), voice::kVoiceEventsCancelled);
       },
       [](Realtime& r) { poison(r.voice_client->sessions()); }},
      {"text",
       [](Realtime& r, int n, std::uint32_t e, const client::api::StartTask& start) {
         return r.open_text(n, e, start);
       },
       [](Realtime& r, const RequestKey& key) {
         return code_of(text::find_text_session(*r.text_client, key));
       },
       [](Realtime& r, int n, std::uint32_t e) {
         text::close_text_session(*r.text_session(n, e), text::kTextEventsCancelled);
       },
       [](Realtime& r) { poison(r.text_client->sessions()); }},
  };
}

// Held tasks stand in for the session tasks, so nothing but the test changes the registry.
TEST(Lookups, AnswerTheFirstFailingStepInTheirOrder) {
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    Realtime r;
    neighbour_test::HeldTasks held;
    r.voice_with();
    r.text_with();
    const std::uint32_t old_epoch = r.epoch;
    r.epoch = r.rotate();
    neighbour_test::sign_in(r.state, r.epoch);
    ASSERT_EQ(family.open(r, 1, r.epoch, held.starter()), "ok");
    ASSERT_EQ(family.open(r, 2, r.epoch, held.starter()), "ok");
    family.close_in_place(r, 2, r.epoch);

    std::string upper = request_id(1);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string no_hyphens = request_id(1);
    std::erase(no_hyphens, '-');
    const std::string rejected = family.name + "_events_rejected";
    const std::string stale = family.name + "_events_stale";
    struct Case {
      const char* what;
      RequestKey key;
      std::string expected;
    };
    const std::vector<Case> cases = {
        {"epoch 0", {request_id(1), 0}, rejected},
        {"upper-case request id", {upper, r.epoch}, rejected},
        {"request id without hyphens", {no_hyphens, r.epoch}, rejected},
        {"an old epoch", {request_id(1), old_epoch}, stale},
        {"an unregistered key", {request_id(9), r.epoch}, family.name + "_events_closed"},
        {"a live session", {request_id(1), r.epoch}, "ok"},
        {"closed but registered", {request_id(2), r.epoch}, family.name + "_events_cancelled"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(family.find(r, c.key), c.expected) << c.what;
    }

    // After a rotation that no purge followed, both sessions are still registered: stale.
    const std::uint32_t before = r.epoch;
    r.epoch = r.rotate();
    EXPECT_EQ(family.find(r, {request_id(1), before}), stale);
    EXPECT_EQ(family.find(r, {request_id(2), before}), stale);

    family.poison_registry(r);
    EXPECT_EQ(family.find(r, {request_id(1), r.epoch}), family.name + "_events_unavailable");
  }
}

// A close or a purge between an open's registration and its re-check: the open answers cancelled
// or stale and leaves no entry.
TEST(Lookups, ACloseOrPurgeRacingAnOpenLeavesNoEntry) {
  struct Race {
    const char* what;
    bool purge;  // else a close of the key being opened
    const char* suffix;
  };
  for (const Race race : {Race{"close", false, "_events_cancelled"},
                          Race{"sign-in change", true, "_events_stale"}}) {
    SCOPED_TRACE(race.what);
    Realtime r;
    const RequestKey key{request_id(1), r.epoch};
    voice::VoiceEventsOptions voice_options;
    voice_options.after_registration = [&](voice::VoiceEventsClient& c) {
      race.purge ? r.sign_in_change() : void(voice::voice_events_close_impl(c, key));
    };
    text::TextEventsOptions text_options;
    text_options.after_registration = [&](text::TextEventsClient& c) {
      race.purge ? r.sign_in_change() : void(text::text_events_close_impl(c, key));
    };
    r.voice_with(voice_options);
    r.text_with(text_options);
    EXPECT_EQ(r.open_voice(1, r.epoch), std::string("voice") + race.suffix);
    if (race.purge) {
      r.epoch = r.state->lock_state().lock()->auth_epoch;
      neighbour_test::sign_in(r.state, r.epoch);
    }
    EXPECT_EQ(r.open_text(1, r.epoch), std::string("text") + race.suffix);
    EXPECT_TRUE(r.voice_client->sessions().lock()->empty());
    EXPECT_TRUE(r.text_client->sessions().lock()->empty());
    EXPECT_EQ(r.finished.load(), 0);
  }
}

void queue_event(voice::VoiceSession& session) {
  auto state = session.state.lock();
  voice::QueuedVoiceEvent event;
  event.frame = nlohmann::json::object();
  event.frame_len = 10;
  state->events.push_back(std::move(event));
  state->queued_bytes = 10;
}

std::size_t queued(voice::VoiceSession& session) {
  auto state = session.state.lock();
  EXPECT_EQ(state->queued_bytes, state->events.empty() ? 0u : 10u);
  return state->events.size();
}

// A session task that queues one event, then ends with the code, or fails in the given connection
// phase after one suspension.
kit::Task<OptionalCode> ending_body(voice::VoiceSessionTaskInputs inputs, OptionalCode code,
                                    std::optional<std::uint8_t> fail_in_phase) {
  queue_event(*inputs.session);
  if (fail_in_phase) {
    inputs.session->connect_phase.store(*fail_in_phase);
    co_await kit::sleep_for(1ms);
    throw std::runtime_error("the session task failed");
  }
  co_return code;
}

// Keeps the session a task was started with: a task that ends soon may already have taken its
// session out of the registry by the time the test could look it up there.
class StartedSession {
 public:
  voice::VoiceSessionBody around(voice::VoiceSessionBody body) {
    return [this, body = std::move(body)](voice::VoiceSessionTaskInputs inputs) {
      {
        std::lock_guard lock(mu_);
        session_ = inputs.session;
      }
      return body(std::move(inputs));
    };
  }

  // The session, once a task has started with it; none (and a failure) when none did.
  std::shared_ptr<voice::VoiceSession> await() {
    std::shared_ptr<voice::VoiceSession> session;
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      session = session_;
      return session != nullptr;
    })) << "no session task started";
    return session;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<voice::VoiceSession> session_;
};

TEST(Actor, TurnsEveryEndOfTheTaskIntoTheSessionsTerminalState) {
  struct Row {
    const char* what;
    OptionalCode body_code;
    std::optional<std::uint8_t> fail_in_phase;
    const char* terminal_code;
    bool closed;
    std::size_t queue;
    bool registered;
  };
  const std::vector<Row> rows = {
      {"no code", std::nullopt, std::nullopt, "voice_events_closed", false, 1, true},
      {"closed", voice::kVoiceEventsClosed, std::nullopt, "voice_events_closed", false, 1, true},
      {"cancelled", voice::kVoiceEventsCancelled, std::nullopt, "voice_events_cancelled", true, 0,
       false},
      {"stale", voice::kVoiceEventsStale, std::nullopt, "voice_events_stale", true, 0, false},
      {"backpressure", voice::kVoiceEventsBackpressure, std::nullopt, "voice_events_backpressure",
       false, 0, true},
      {"failure while resolving", std::nullopt, 1, "voice_events_actor_dns_panic", false, 0, true},
      {"failure while connecting", std::nullopt, 2, "voice_events_actor_socket_panic", false, 0,
       true},
      {"failure while streaming", std::nullopt, 4, "voice_events_actor_stream_panic", false, 0,
       true},
      {"failure before any phase", std::nullopt, 0, "voice_events_actor_failed", false, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StartedSession started;
    Realtime r;
    voice::VoiceEventsOptions options;
    options.run_session = started.around([&](voice::VoiceSessionTaskInputs inputs) {
      return ending_body(std::move(inputs), row.body_code, row.fail_in_phase);
    });
    r.voice_with(options);
    ASSERT_EQ(r.open_voice(1, r.epoch), "ok");
    const std::shared_ptr<voice::VoiceSession> session = started.await();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return terminal(*session).has_value(); }));
    EXPECT_EQ(terminal(*session), row.terminal_code);
    EXPECT_EQ(session->closed.borrow(), row.closed);
    EXPECT_EQ(queued(*session), row.queue);
    const RequestKey key{request_id(1), r.epoch};
    if (!row.registered) {
      EXPECT_TRUE(eventually([&] { return r.voice_session(1, r.epoch) == nullptr; }));
      EXPECT_TRUE(eventually([&] { return r.finished == 1; }));
      continue;
    }
    // Lingering: registered and found, until the page closes it.
    EXPECT_EQ(r.voice_session(1, r.epoch), session);
    EXPECT_EQ(code_of(voice::find_voice_session(*r.voice_client, key)), "ok");
    EXPECT_EQ(r.finished.load(), 0);
    ASSERT_TRUE(voice::voice_events_close_impl(*r.voice_client, key));
    EXPECT_TRUE(eventually([&] { return r.finished == 1; })) << "the close did not end the linger";
    EXPECT_EQ(r.voice_session(1, r.epoch), nullptr);
  }
}

TEST(Actor, ASignInChangeOrTheDeadlineEndsTheLinger) {
  for (const char* end : {"sign-in change", "deadline"}) {
    SCOPED_TRACE(end);
    StartedSession started;
    Realtime r;
    voice::VoiceEventsOptions options;
    options.session_lifetime = std::string(end) == "deadline" ? 300ms : 60s;
    options.run_session = started.around([](voice::VoiceSessionTaskInputs inputs) {
      return ending_body(std::move(inputs), std::nullopt, std::nullopt);
    });
    r.voice_with(options);
    ASSERT_EQ(r.open_voice(1, r.epoch), "ok");
    // Not looked up in the registry: the deadline's end of the linger may come first.
    const std::shared_ptr<voice::VoiceSession> session = started.await();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return terminal(*session).has_value(); }));
    if (std::string(end) == "sign-in change") {
      r.sign_in_change();
      EXPECT_EQ(terminal(*session), "voice_events_stale");
    }
    EXPECT_TRUE(eventually([&] { return r.finished == 1; }));
    EXPECT_EQ(r.voice_session(1, r.epoch), nullptr);
  }
}

kit::Task<OptionalCode> overrunning_body(voice::VoiceSessionTaskInputs inputs) {
  co_await kit::sleep_until(inputs.deadline + 100ms);
  co_return std::nullopt;
}

TEST(Actor, ABodyThatRunsPastTheLifetimeLeavesNoLinger) {
  StartedSession started;
  Realtime r;
  voice::VoiceEventsOptions options;
  options.session_lifetime = 200ms;
  options.run_session = started.around(overrunning_body);
  r.voice_with(options);
  ASSERT_EQ(r.open_voice(1, r.epoch), "ok");
  // Not looked up in the registry: the task may have ended and left it already.
  const std::shared_ptr<voice::VoiceSession> session = started.await();
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] { return r.finished == 1; }));
  EXPECT_EQ(r.voice_session(1, r.epoch), nullptr);
  EXPECT_EQ(terminal(*session), "voice_events_closed");
  EXPECT_FALSE(session->closed.borrow());
}

// A session task that signals its start, then ends without a code once released.
kit::Task<OptionalCode> held_body(voice::VoiceSessionTaskInputs inputs,
                                  kit::WatchReceiver<bool> release,
                                  std::shared_ptr<std::atomic<bool>> started) {
  started->store(inputs.session != nullptr);
  co_await release.changed();
  co_return std::nullopt;
}

kit::Task<bool> reserve_is_refused(std::shared_ptr<voice::VoiceSession> session) {
  auto permit = co_await session->delivery_acks.reserve();
  co_return !permit.has_value();
}

TEST(Actor, TheEndOfTheTaskReleasesItsChannels) {
  Realtime r;
  auto [release_tx, release_rx] = kit::make_watch(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  voice::VoiceEventsOptions options;
  options.run_session = [rx = release_rx, started](voice::VoiceSessionTaskInputs inputs) {
    return held_body(std::move(inputs), rx, started);
  };
  r.voice_with(options);
  ASSERT_EQ(r.open_voice(1, r.epoch), "ok");
  auto session = r.voice_session(1, r.epoch);
  ASSERT_TRUE(eventually([&] { return started->load(); }));

  auto [reply, reply_rx] = kit::make_oneshot<OptionalCode>();
  ASSERT_TRUE(session->commands.try_send(voice::InterruptCommand{std::move(reply)}));
  ASSERT_TRUE(session->delivery_acks.try_send(voice::DeliveryAck{"d1"}));
  auto refused = std::make_shared<std::promise<bool>>();
  auto reserve_answer = refused->get_future();
  r.runtime.spawn(reserve_is_refused(session), [refused](kit::Expected<bool, kit::TaskError> got) {
    refused->set_value(got.value_or(false));
  });
  std::this_thread::sleep_for(20ms);  // the reservation waits for the full channel's place
  release_tx.send(true);

  auto answer = kit_test::run(r.runtime, reply_rx.receive());
  EXPECT_FALSE(answer.has_value()) << "the queued command's reply was not dropped";
  ASSERT_EQ(reserve_answer.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_TRUE(reserve_answer.get()) << "a waiting reservation was not refused";
  auto [late, late_rx] = kit::make_oneshot<OptionalCode>();
  EXPECT_EQ(session->commands.try_send(voice::InterruptCommand{std::move(late)}).error(),
            kit::TrySendError::closed);
  EXPECT_EQ(session->text_turns.try_send(voice::TextTurnCommand{}).error(),
            kit::TrySendError::closed);
}

kit::Task<std::string> terminal_code_text(std::shared_ptr<voice::VoiceSession> session) {
  const common::Code code = co_await voice::wait_for_terminal_code(std::move(session));
  co_return std::string(code.text());
}

// Stores the session's code, then stays until the race it runs in ends without it.
kit::Task<void> store_then_stay(std::shared_ptr<voice::VoiceSession> session) {
  voice::set_voice_session_terminal(*session, voice::kVoiceEventsBackpressure, true);
  co_await kit::sleep_for(test_support::kPatience);
}

// The wait's answer when the code is stored while the wait waits. Both branches run on this
// task's strand, the wait first until it waits: the code comes after the wait's first look found
// none, and however slowly the machine runs, long before the wait's second has passed.
kit::Task<std::string> terminal_code_stored_during_the_wait(
    std::shared_ptr<voice::VoiceSession> session) {
  auto first = co_await kit::race(terminal_code_text(session), store_then_stay(session));
  co_return first.index() == 0 ? std::get<0>(first) : std::string("no answer");
}

TEST(WaitForTerminalCode, AnswersACodeStoredWithinASecondElseActorFailed) {
  enum class Store { before, during_the_wait, never };
  struct Case {
    const char* what;
    Store store;
    bool poisoned;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"stored before", Store::before, false, "voice_events_backpressure"},
      {"stored while it waits", Store::during_the_wait, false, "voice_events_backpressure"},
      {"none stored", Store::never, false, "voice_events_actor_failed"},
      {"state lock poisoned", Store::never, true, "voice_events_actor_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Realtime r;
    auto session = std::make_shared<voice::VoiceSession>(
        voice_request(1, r.epoch), kit::make_watch(false).first,
        voice::make_voice_session_channels(r.runtime.executor()).first);
    if (c.poisoned) {
      poison(session->state);
    }
    if (c.store == Store::before) {
      voice::set_voice_session_terminal(*session, voice::kVoiceEventsBackpressure, true);
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        c.store == Store::during_the_wait
            ? kit_test::run(r.runtime, terminal_code_stored_during_the_wait(session),
                            test_support::kPatience)
            : kit_test::run(r.runtime, terminal_code_text(session), test_support::kPatience);
    EXPECT_EQ(answer, c.expected);
    if (c.store == Store::never) {
      // With no code to take, the wait gave the actor its whole second to store one.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    }
  }
}

text::QueuedTextFrame text_frame(const char* type, std::uint64_t bytes) {
  nlohmann::ordered_json frame = {{"sequence", bytes}};
  if (type != nullptr) {
    frame["type"] = type;
  }
  return {std::move(frame), bytes};
}

TEST(TextTerminal, AClosedEndDropsOnlyUnacknowledgedDeltasAndAnyOtherEndAsAsked) {
  struct Case {
    const char* what;
    common::Code code;
    bool drop_all;
    bool unacked;
    std::vector<std::uint64_t> frames_left;  // by their sizes
    bool acks_reset;
  };
  const std::vector<Case> cases = {
      {"closed, every delta acknowledged", text::kTextEventsClosed, false, false, {1, 2, 4, 8, 16},
       false},
      {"closed, a delta unacknowledged", text::kTextEventsClosed, false, true, {1, 4, 16}, true},
      {"another end, dropping all", text::kTextEventsBackpressure, true, true, {}, true},
      {"another end, keeping the queue", text::kTextEventsTimeout, false, true, {1, 2, 4, 8, 16},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    text::TextSession session(kit::make_watch(false).first,
                              kit::make_channel<text::TextAckCommand>(
                                  neighbour_test::idle_executor(), text::kTextAckCapacity)
                                  .first);
    {
      auto state = session.state.lock();
      // A ready frame, two deltas around a frame of another type, and one without a type.
      for (auto f : {text_frame("meeting_text_stream_ready", 1),
                     text_frame("meeting_text_stream_delta", 2), text_frame("other", 4),
                     text_frame("meeting_text_stream_delta", 8), text_frame(nullptr, 16)}) {
        state->queued_bytes += f.bytes;
        state->frames.push_back(std::move(f));
      }
      if (c.unacked) {
        state->unacked_deltas.push_back({8, 8, {}});
        state->awaiting_ack = text::StreamPosition{"s", 8};
        state->ack_in_flight = true;
      }
    }
    auto armed = session.changed.arm();
    text::set_text_session_terminal(session, c.code, c.drop_all);
    EXPECT_TRUE(armed.notified());
    auto state = session.state.lock();
    EXPECT_EQ(state->terminal_code, c.code);
    std::vector<std::uint64_t> left;
    std::uint64_t sum = 0;
    for (const auto& f : state->frames) {
      left.push_back(f.bytes);
      sum += f.bytes;
    }
    EXPECT_EQ(left, c.frames_left);
    EXPECT_EQ(state->queued_bytes, sum);
    EXPECT_EQ(state->unacked_deltas.empty() && !state->awaiting_ack && !state->ack_in_flight,
              c.acks_reset || !c.unacked);
  }

  // A poisoned state lock stores nothing but still wakes the waiters.
  text::TextSession session(kit::make_watch(false).first,
                            kit::make_channel<text::TextAckCommand>(
                                neighbour_test::idle_executor(), text::kTextAckCapacity)
                                .first);
  poison(session.state);
  auto armed = session.changed.arm();
  text::set_text_session_terminal(session, text::kTextEventsClosed, false);
  EXPECT_TRUE(armed.notified());
  EXPECT_FALSE(session.state.lock().value_even_if_poisoned().terminal_code.has_value());
}

// Opens, closes, lookups and sign-in changes from four threads, with the registration window
// widened: every open that answers cancelled or stale has left no entry (the thread-sanitizer
// build also watches the locks and the sessions' shared fields).
TEST(Concurrency, OpensClosesAndPurgesFromFourThreadsLeaveNoEntryBehindARefusedOpen) {
  Realtime r;
  voice::VoiceEventsOptions voice_options;
  voice_options.session_lifetime = 50ms;
  voice_options.after_registration = [](voice::VoiceEventsClient&) { std::this_thread::yield(); };
  text::TextEventsOptions text_options;
  text_options.stream_deadline = 50ms;
  text_options.after_registration = [](text::TextEventsClient&) { std::this_thread::yield(); };
  r.voice_with(voice_options);
  r.text_with(text_options);
  std::atomic<std::uint32_t> epoch{r.epoch};
  std::atomic<int> next_id{1000};
  std::atomic<bool> stop{false};
  std::atomic<int> leftovers{0};
  std::atomic<int> refused{0};

  auto opener = [&] {
    while (!stop) {
      const int n = next_id++;
      const std::uint32_t e = epoch;
      const std::string voice_code = r.open_voice(n, e);
      if (voice_code == "voice_events_cancelled" || voice_code == "voice_events_stale") {
        ++refused;
        leftovers += r.voice_session(n, e) != nullptr;
      }
      const std::string text_code = r.open_text(n, e);
      if (text_code == "text_events_cancelled" || text_code == "text_events_stale") {
        ++refused;
        leftovers += r.text_session(n, e) != nullptr;
      }
    }
  };
  auto closer = [&] {
    while (!stop) {
      const RequestKey key{request_id(next_id - 1), epoch};
      (void)voice::voice_events_close_impl(*r.voice_client, key);
      (void)text::text_events_close_impl(*r.text_client, key);
      (void)voice::find_voice_session(*r.voice_client, key);
      (void)text::find_text_session(*r.text_client, key);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(opener);
  threads.emplace_back(opener);
  threads.emplace_back(closer);
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      r.sign_in_change();
      const std::uint32_t now = r.state->lock_state().lock()->auth_epoch;
      neighbour_test::sign_in(r.state, now);
      epoch = now;
      std::this_thread::sleep_for(2ms);
    }
    stop = true;
  });
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(leftovers.load(), 0);
  EXPECT_GT(next_id.load(), 1000);
  // Every actor and stream task ends by its deadline and unregisters its session.
  EXPECT_TRUE(eventually(
      [&] {
        return r.voice_client->sessions().lock()->empty() &&
               r.text_client->sessions().lock()->empty();
      },
      20s));
}

}  // namespace
