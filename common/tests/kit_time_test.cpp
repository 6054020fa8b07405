// Tests of timers, deadlines and races.
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "kit/oneshot.h"
#include "kit/time.h"
#include "kit_test_support.h"

namespace {

using namespace std::chrono_literals;
using kit::SteadyClock;
using kit::Task;
using kit_test::run;

TEST(Time, SleepAndTimeoutTakeTheirTime) {
  kit::Runtime rt(kit_test::options());
  auto start = SteadyClock::now();
  run(rt, kit::sleep_for(30ms));
  EXPECT_GE(SteadyClock::now() - start, 30ms);

  auto [tx, rx] = kit::make_oneshot<int>();
  start = SteadyClock::now();
  auto r = run(rt, kit::with_timeout(rx.receive(), 30ms));
  EXPECT_FALSE(r);
  EXPECT_GE(SteadyClock::now() - start, 30ms);
  EXPECT_LT(SteadyClock::now() - start, test_support::kPatience);  // a hang guard
}

TEST(Time, AValueThatIsReadyAtTheDeadlineIsTaken) {
  kit::Runtime rt(kit_test::options());
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = kit::make_oneshot<int>();
    ASSERT_TRUE(tx.send(i));
    // The deadline has passed as well: both branches end at once, and the reply wins.
    auto r = run(rt, kit::with_deadline(rx.receive(), SteadyClock::now() - 1s));
    ASSERT_TRUE(r) << "iteration " << i << " lost a ready reply to the deadline";
    EXPECT_EQ(r->value(), i);
  }
}

TEST(Time, RaceAnswersTheFirstBranchInOrderThatEndedWithAValue) {
  kit::Runtime rt(kit_test::options());
  // Long enough that no stall of a busy machine lets it end in the same wake-up as the fast
  // branch (which the earlier branch would win), and longer than run() waits: the race cancels it
  // as soon as one has ended, and a race that waited for it would not answer at all.
  auto slow = []() -> Task<int> {
    co_await kit::sleep_for(std::chrono::hours(1));
    co_return 1;
  };
  auto fast = []() -> Task<int> { co_return 2; };
  auto winner = run(rt, kit::race(slow(), fast()));
  EXPECT_EQ(winner.index(), 1u);
  EXPECT_EQ(std::get<1>(winner), 2);

  auto failing = []() -> Task<int> {
    throw std::runtime_error("lane broke");
    co_return 0;
  };
  // The failure ends the race at once: run() reports the task failed, not that it never ended.
  try {
    run(rt, kit::race(failing(), slow()));
    ADD_FAILURE() << "the race of a failing branch answered a value";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}

// The reply is sent from a plain thread at about the instant the deadline passes. Whatever the
// timing, the reply is never lost: it is either the answer, or, when the deadline won, still
// waiting for the next receive.
TEST(Time, ATimeoutRacingAReplyNeverLosesTheReply) {
  kit::Runtime rt(kit_test::options());
  std::mt19937 jitter(12345);
  int answered = 0;
  int timed_out = 0;
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = kit::make_oneshot<int>();
    auto delay = std::chrono::microseconds(1500 + jitter() % 1000);
    std::atomic<bool> sent{false};
    // Joined on every way out, a failed run included: the send ends by itself.
    std::jthread sender([&sent, delay, tx = std::move(tx), i]() mutable {
      std::this_thread::sleep_for(delay);
      sent = tx.send(i);
    });
    auto r = run(rt, kit::with_timeout(rx.receive(), 2ms));
    sender.join();
    ASSERT_TRUE(sent) << "the receiver was alive, so the send had to succeed";
    if (r) {
      ++answered;
      ASSERT_TRUE(*r);
      EXPECT_EQ(**r, i);
      EXPECT_FALSE(rx.try_receive()->has_value()) << "the reply was delivered twice";
    } else {
      ++timed_out;
      auto later = rx.try_receive();
      ASSERT_TRUE(later.has_value()) << "iteration " << i << ": reply lost to the deadline";
      ASSERT_TRUE(*later);
      EXPECT_EQ(**later, i);
    }
  }
  EXPECT_EQ(answered + timed_out, 300);
  RecordProperty("answered", answered);
  RecordProperty("timed_out", timed_out);
}

// When an interval's ticks came, around a pause of three and a half periods.
struct TicksAroundAPause {
  SteadyClock::time_point start, first, before_late, late, next;
};

Task<TicksAroundAPause> tick_around_a_pause(SteadyClock::duration period) {
  TicksAroundAPause t;
  t.start = SteadyClock::now();
  kit::Interval every(co_await kit::asio::this_coro::executor, period);
  co_await every.tick();
  t.first = SteadyClock::now();
  co_await kit::sleep_for(3 * period + period / 2);  // three periods pass unseen
  t.before_late = SteadyClock::now();
  co_await every.tick();
  t.late = SteadyClock::now();
  co_await every.tick();
  t.next = SteadyClock::now();
  co_return t;
}

TEST(Time, AnIntervalDoesNotMakeUpALateTick) {
  kit::Runtime rt(kit_test::options());
  // A long period, so that a stall of a busy machine between two looks at the clock cannot pass
  // for a tick held back or for one made up: either fault is off by a whole period, and a stall
  // of a whole second still leaves a second's margin on each side.
  constexpr auto kPeriod = 2s;
  const TicksAroundAPause t =
      run(rt, tick_around_a_pause(kPeriod), 6 * kPeriod + test_support::kPatience);
  EXPECT_GE(t.first - t.start, kPeriod) << "the first tick came before one period";
  // The late tick is due already: a tick held back for a period of its own comes a period later.
  EXPECT_LT(t.late - t.before_late, kPeriod) << "the late tick was held back";
  // The next one comes a period after the late one; the ticks missed during the pause were due
  // long before it ended, so made up they would follow at once.
  EXPECT_GE(t.next - t.before_late, kPeriod) << "missed ticks were made up in a burst";
}

}  // namespace
