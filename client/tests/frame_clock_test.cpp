// The frame clock: its deadline grid, the pull against a clock driven by hand, the pull through
// the dispatcher on the real clock, and the owner slot used from several threads at once (this
// program is also built for ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "avatar_runtime/frame_state.h"
#include "client_test_support.h"
#include "kit/blocking_pool.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"

namespace {

using namespace std::chrono_literals;
using client::avatar::AvatarFrameTick;
using client::avatar::next_frame_deadline_ns;
using client::avatar::wait_next_avatar_frame;
using neighbour_test::sign_in;
using Pull = std::future<common::Expected<AvatarFrameTick>>;

constexpr std::uint32_t kLastSequence = 4294967295u;

std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// Signs out whoever is signed in and signs a user in under the next epoch.
void sign_in_anew(const std::shared_ptr<client::auth::AuthState>& auth) {
  sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
}

TEST(FrameDeadline, EachCallWaitsForTheGridPointThatEndsItsPeriod) {
  // The last grid point that 64 bits hold: tick 553402322211, a whole number of nanoseconds.
  constexpr std::uint64_t kLastGridPoint = 18'446'744'073'700'000'000u;
  struct Case {
    std::uint64_t elapsed_ns;
    std::optional<std::uint64_t> deadline_ns;
  };
  const Case cases[] = {
      {0, 33'333'333},
      {10'000'000, 33'333'333},
      // 33,333,333.3 ns, rounded down, still lies in the period it ends: answered at once.
      {33'333'333, 33'333'333},
      {33'333'334, 66'666'666},
      {66'666'666, 66'666'666},
      {83'333'333, 100'000'000},   // 66.7 ms passed unseen: skipped, not delivered late
      {100'000'000, 133'333'333},  // exactly on a grid point, which begins the next period
      {kLastGridPoint - 1, kLastGridPoint},
      {kLastGridPoint, std::nullopt},  // the grid point after it passes 2^64
      {UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_frame_deadline_ns(c.elapsed_ns), c.deadline_ns) << c.elapsed_ns;
  }
}

// A frame clock on a clock driven by hand, with the sign-in of one user.
class ManualFrameClock : public ::testing::Test {
 protected:
  ManualFrameClock() { sign_in_anew(auth()); }

  const std::shared_ptr<client::auth::AuthState>& auth() { return services.clients()->auth_state; }

  common::Expected<std::string> open() {
    return client::avatar::avatar_frame_open_impl("main", frame, services);
  }

  // A pull on a thread of its own, inside its wait once this returns: its deadline is taken, so
  // the time may move on.
  Pull waiting_pull(const std::string& owner, std::uint32_t after, std::size_t waiters = 1) {
    Pull pull = std::async(std::launch::async, [this, owner, after] {
      return wait_next_avatar_frame(frame, owner, after);
    });
    EXPECT_TRUE(clock.await_waiters(waiters));
    return pull;
  }

  // The pull's answer; the limit only keeps a broken build from hanging.
  static common::Expected<AvatarFrameTick> answer(Pull& pull) {
    if (pull.wait_for(test_support::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the pull did not answer";
      return common::fail(common::Code("no_answer"));
    }
    return pull.get();
  }

  static bool answered(Pull& pull) { return pull.wait_for(0s) == std::future_status::ready; }

  bool waiting() {
    auto slot = frame.slot.lock();
    return slot->has_value() && (*slot)->waiting;
  }

  common::ManualClock clock{common::MonotonicClock::time_point(1h)};
  client::FrameState frame{clock};
  client::NativeServices services = client::build_realtime_clients();
};

TEST_F(ManualFrameClock, TicksLieOnTheGridOfTheOwnersStartAndMissedPointsAreSkipped) {
  const std::string owner = open().value();
  // Each call comes `idle` after the tick before it (after the open, for the first) and is
  // answered `to_tick` later, not a nanosecond before.
  struct Step {
    std::chrono::nanoseconds idle;
    std::chrono::nanoseconds to_tick;
    std::uint64_t elapsed_us;
    std::uint64_t wait_us;
  };
  const Step steps[] = {
      {10ms, 23'333'333ns, 33333, 23333},
      // 83.3 ms after opening: the 66.7 ms point passed unseen, the next is at 100 ms.
      {50ms, 16'666'667ns, 100000, 16666},
      // On the 133,333,333.3 ns point, rounded down: answered at once.
      {33'333'333ns, 0ns, 133333, 0},
  };
  std::uint32_t sequence = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(sequence);
    clock.advance(step.idle);
    common::Expected<AvatarFrameTick> tick = common::fail(common::Code("not_pulled"));
    if (step.to_tick == 0ns) {
      tick = wait_next_avatar_frame(frame, owner, sequence);  // on this thread: time stands
    } else {
      Pull pull = waiting_pull(owner, sequence);
      clock.advance(step.to_tick - 1ns);
      EXPECT_FALSE(answered(pull));
      clock.advance(1ns);
      tick = answer(pull);
    }
    ASSERT_TRUE(tick.has_value()) << code_of(tick);
    EXPECT_EQ(tick->owner_id, owner);
    EXPECT_EQ(tick->sequence, ++sequence);
    EXPECT_EQ(tick->elapsed_us, step.elapsed_us);
    EXPECT_EQ(tick->wait_us, step.wait_us);
    EXPECT_FALSE(waiting());
  }
  // A count already answered, or one not yet reached, is not the one to give.
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, owner, 0)), "avatar_frame_sequence_invalid");
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, owner, 4)), "avatar_frame_sequence_invalid");
}

TEST_F(ManualFrameClock, OneWaitPerOwnerAndEveryChangeOfTheSlotWakesItStale) {
  const std::string owner = open().value();

  // A second call while one waits is refused; the first still completes.
  Pull first = waiting_pull(owner, 0);
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, owner, 0)), "avatar_frame_sequence_invalid");
  clock.advance(33'333'333ns);
  EXPECT_EQ(answer(first).value().sequence, 1u);

  // A close during the wait answers the waiter at once, without the clock moving.
  clock.advance(1ms);  // off the grid point just delivered, which would answer at once
  Pull closed = waiting_pull(owner, 1);
  EXPECT_EQ(code_of(client::avatar::close_frame_owner(frame, owner)), "ok");
  EXPECT_EQ(code_of(answer(closed)), "avatar_frame_stale");
  EXPECT_EQ(code_of(client::avatar::close_frame_owner(frame, owner)), "ok");  // none open

  // So does a clear.
  const std::string next_owner = open().value();
  Pull cleared = waiting_pull(next_owner, 0);
  client::avatar::clear_frame_owner(frame);
  EXPECT_EQ(code_of(answer(cleared)), "avatar_frame_stale");
  EXPECT_FALSE(frame.slot.lock()->has_value());
}

TEST_F(ManualFrameClock, TheOwnerHoldsTheClockWhileItsSignInLasts) {
  const std::string owner = open().value();
  EXPECT_EQ(code_of(open()), "avatar_frame_owner_active");
  // Owner ids are compared byte for byte.
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, upper(owner), 0)), "avatar_frame_stale");
  EXPECT_EQ(code_of(client::avatar::close_frame_owner(frame, upper(owner))), "avatar_frame_stale");
  EXPECT_EQ(frame.slot.lock()->value().owner_id, owner);

  // A sign-out wakes nobody: the waiter notices it at its deadline, and clears its mark.
  Pull signed_out = waiting_pull(owner, 0);
  ASSERT_TRUE(client::auth::rotate_auth_epoch(*auth()).has_value());
  clock.advance(33'333'332ns);
  EXPECT_FALSE(answered(signed_out));
  clock.advance(1ns);
  EXPECT_EQ(code_of(answer(signed_out)), "avatar_frame_auth_changed");
  EXPECT_FALSE(waiting());
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, owner, 0)), "avatar_frame_auth_changed");
  EXPECT_EQ(code_of(open()), "avatar_frame_auth_changed");  // nobody signed in

  // The next sign-in's open replaces the ended one's owner, whose waiter is woken stale.
  sign_in(auth(), client::auth::rotate_auth_epoch(*auth()).value());
  const std::string second = open().value();
  EXPECT_NE(second, owner);
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, owner, 0)), "avatar_frame_stale");
  Pull replaced = waiting_pull(second, 0);
  sign_in_anew(auth());
  const std::string third = open().value();
  EXPECT_EQ(code_of(answer(replaced)), "avatar_frame_stale");
  EXPECT_EQ(frame.slot.lock()->value().owner_id, third);
}

TEST_F(ManualFrameClock, TheLastCountIsDeliveredOnceThenRefused) {
  const std::string owner = open().value();
  frame.slot.lock()->value().sequence = kLastSequence - 1;
  clock.advance(33'333'333ns);
  auto tick = wait_next_avatar_frame(frame, owner, kLastSequence - 1);
  ASSERT_TRUE(tick.has_value()) << code_of(tick);
  EXPECT_EQ(tick->sequence, kLastSequence);
  clock.advance(33'333'333ns);
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, owner, kLastSequence)),
            "avatar_frame_sequence_invalid");
}

TEST_F(ManualFrameClock, APoisonedLockAnswersUnavailableBeforeAndDuringTheWait) {
  const std::string owner = open().value();
  Pull during = waiting_pull(owner, 0);
  neighbour_test::poison(frame.slot);  // a holder failed while the waiter slept
  frame.wake.notify_all();
  EXPECT_EQ(code_of(answer(during)), "avatar_frame_unavailable");
  EXPECT_EQ(code_of(wait_next_avatar_frame(frame, owner, 0)), "avatar_frame_unavailable");
}

// ---- through the dispatcher, on the real clock ----

using client_test::call;
using client_test::describe;
using client_test::json_payload;
using platform::shell::Reply;

// An application on the headless shell with a user signed in.
client_test::TestApp signed_in_app() {
  client_test::TestApp t = client_test::make_test_app();
  sign_in_anew(t.app->state<client::NativeServices>()->clients()->auth_state);
  return t;
}

std::string open_owner(client::App& app) {
  const Reply reply = call(app, "main", "avatar_frame_open", json_payload("{}"));
  EXPECT_EQ(reply.kind, Reply::Kind::value) << describe(reply);
  return nlohmann::json::parse(reply.json).get<std::string>();
}

// The tick, with its keys in their order; empty (and a failure) for anything else.
std::optional<nlohmann::ordered_json> next_tick(client::App& app, const std::string& owner,
                                                std::uint32_t after) {
  const nlohmann::json args = {{"ownerId", owner}, {"afterSequence", after}};
  const Reply reply = call(app, "main", "avatar_frame_next", json_payload(args.dump()));
  if (reply.kind != Reply::Kind::value) {
    ADD_FAILURE() << describe(reply);
    return std::nullopt;
  }
  auto tick = nlohmann::ordered_json::parse(reply.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tick.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ownerId", "sequence", "elapsedUs", "waitUs"}));
  EXPECT_EQ(tick["ownerId"], owner);
  return tick;
}

// Makes the call straight to the dispatcher, as a window the permission check would refuse.
Reply dispatched(client::App& app, std::string window, std::string command, std::string args) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  platform::shell::Call c;
  c.window = std::move(window);
  c.command = std::move(command);
  c.payload = json_payload(args);
  c.responder =
      platform::shell::Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  EXPECT_TRUE(client::native_api::dispatch_command(app, c));
  if (future.wait_for(test_support::kPatience) != std::future_status::ready) {
    return Reply::refused("no answer in time");
  }
  return future.get();
}

TEST(FrameClockCommands, OnlyTheMainWindowIsAnsweredAndAfterSequenceIsAU32) {
  client_test::TestApp t = signed_in_app();
  client::App& app = *t.app;
  const std::string owner = open_owner(app);
  const std::string id = nlohmann::json(owner).dump();
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"avatar_frame_open", "{}"},
           {"avatar_frame_next", R"({"ownerId":)" + id + R"(,"afterSequence":0})"},
           {"avatar_frame_close", R"({"ownerId":)" + id + "}"},
       }) {
    EXPECT_EQ(describe(dispatched(app, "developer", command, args)),
              R"(rejected "avatar_frame_inactive")")
        << command;
  }
  // Nothing was touched: the owner's first pull still counts from 0.
  EXPECT_EQ(next_tick(app, owner, 0).value()["sequence"], 1);

  for (const char* after : {"-1", "4294967296", "1.5", "\"1\"", "null"}) {
    const std::string args =
        std::string(R"({"ownerId":)") + id + R"(,"afterSequence":)" + after + "}";
    const Reply reply = call(app, "main", "avatar_frame_next", json_payload(args));
    EXPECT_EQ(reply.kind, Reply::Kind::refusal) << after << ": " << describe(reply);
  }
  EXPECT_EQ(describe(call(app, "main", "avatar_frame_next",
                          json_payload(R"({"ownerId":"someone","afterSequence":1})"))),
            R"(rejected "avatar_frame_stale")");
}

TEST(FrameClockCommands, TicksOnTheRealClockAreNeverEarlyAndAPauseSkipsAhead) {
  client_test::TestApp t = signed_in_app();
  client::App& app = *t.app;
  const std::string owner = open_owner(app);

  // Each tick lies at or after the grid point that follows the one before it (the first at or
  // after 33,333,333 ns). Microseconds are rounded down, hence the 999 ns of slack.
  std::uint64_t previous_us = 0;
  for (std::uint32_t sequence = 1; sequence <= 15; ++sequence) {
    auto tick = next_tick(app, owner, sequence - 1);
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ((*tick)["sequence"], sequence);
    const std::uint64_t elapsed_us = (*tick)["elapsedUs"];
    const std::uint64_t grid_ns = next_frame_deadline_ns(previous_us * 1000).value();
    EXPECT_GE(elapsed_us * 1000 + 999, grid_ns) << "tick " << sequence;
    EXPECT_LE((*tick)["waitUs"].get<std::uint64_t>(), elapsed_us);
    previous_us = elapsed_us;
  }

  // A caller that stays away for 200 ms gets one tick, not the six it missed.
  std::this_thread::sleep_for(200ms);
  auto late = next_tick(app, owner, 15);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ((*late)["sequence"], 16);
  EXPECT_GE((*late)["elapsedUs"].get<std::uint64_t>(), previous_us + 200'000);
}

kit::Task<void> park(std::shared_ptr<std::atomic<int>> parked, std::shared_future<void> released) {
  auto job = [parked, released] {
    ++*parked;
    (void)released.wait_for(30s);  // a hang guard; the test releases it
  };
  auto parking = kit::run_blocking(std::move(job));
  (void)co_await std::move(parking);
}

TEST(FrameClockCommands, ParkedBlockingJobsDoNotHoldUpTicks) {
  client_test::TestApp t = signed_in_app();
  client::App& app = *t.app;
  const std::string owner = open_owner(app);
  auto parked = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 16; ++i) {
    app.runtime().spawn(park(parked, released));
  }
  ASSERT_TRUE(neighbour_test::eventually([&] { return parked->load() == 16; }));
  for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
    auto tick = next_tick(app, owner, sequence - 1);
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ((*tick)["sequence"], sequence);
  }
  release.set_value();
}

// ---- the slot from several threads (the point of the ThreadSanitizer build) ----

TEST(FrameClockThreads, OpenPullCloseClearAndSignInsRaceCleanly) {
  client::FrameState frame;
  client::NativeServices services = client::build_realtime_clients();
  const auto& auth = services.clients()->auth_state;
  sign_in_anew(auth);
  // The threads run together for 400 ms, and on until an open has been seen to succeed: on a
  // busy machine the opener may not have had its turn in the first 400 ms (the patience bounds
  // the wait for it).
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> opened{false};
  auto running = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return elapsed < 400ms || (!opened && elapsed < test_support::kPatience);
  };

  std::mutex seen_mu;
  std::set<std::string> seen;
  auto note = [&](const std::string& code) {
    std::lock_guard lock(seen_mu);
    seen.insert(code);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (running()) {
        std::optional<std::pair<std::string, std::uint32_t>> current;
        {
          auto slot = frame.slot.lock();
          if (slot->has_value()) {
            current.emplace((*slot)->owner_id, (*slot)->sequence);
          }
        }
        if (current) {
          note(code_of(wait_next_avatar_frame(frame, current->first, current->second)));
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (running()) {
      auto owner = client::avatar::avatar_frame_open_impl("main", frame, services);
      note(code_of(owner));
      if (owner) {
        opened = true;
        std::this_thread::sleep_for(20ms);
        note(code_of(client::avatar::close_frame_owner(frame, *owner)));
      }
    }
  });
  threads.emplace_back([&] {
    while (running()) {
      std::this_thread::sleep_for(15ms);
      client::avatar::clear_frame_owner(frame);
    }
  });
  threads.emplace_back([&] {
    while (running()) {
      std::this_thread::sleep_for(35ms);
      sign_in_anew(auth);
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::set<std::string> allowed = {
      "ok",
      "avatar_frame_stale",
      "avatar_frame_auth_changed",
      "avatar_frame_owner_active",
      "avatar_frame_sequence_invalid",
  };
  for (const std::string& code : seen) {
    EXPECT_TRUE(allowed.contains(code)) << code;
  }
  EXPECT_TRUE(seen.contains("ok"));
}

}  // namespace
