// Tests of the fixed-order wait and its child tasks: the earlier ready source wins, nothing is
// taken from a loser, and a losing child is cancelled without the waiter waiting for it.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "kit/ordered_wait.h"
#include "kit_test_support.h"

namespace {

using namespace std::chrono_literals;
using kit::SteadyClock;
using kit::Task;
using kit_test::run;
using test_support::eventually;

constexpr auto kForever = std::chrono::hours(1);

// Hand-fired sources: a cancel signal, a watch and a child task whose value the test sends.
struct Sources {
  Sources() {
    auto [source, token] = kit::make_cancel_signal();
    cancel = std::move(source);
    cancelled.emplace(std::move(token));
    auto [sender, receiver] = kit::make_watch<int>(0);
    publisher.emplace(std::move(sender));
    watched.emplace(std::move(receiver));
  }
  std::optional<kit::CancelSource> cancel;
  std::optional<kit::CancelToken> cancelled;
  std::optional<kit::WatchSender<int>> publisher;
  std::optional<kit::WatchReceiver<int>> watched;
};

Task<int> child_value(kit::OneShotReceiver<int> value) {
  auto got = co_await value.receive();
  if (!got) {
    throw std::runtime_error("no value");
  }
  co_return *got;
}

TEST(OrderedWait, TheEarliestReadySourceInTheOrderWinsAndNothingIsTaken) {
  kit::Runtime rt(kit_test::options());
  Sources s;
  s.cancel->raise();
  s.publisher->send(7);
  // Both ready before the wait: the order decides, whichever came first.
  EXPECT_EQ(run(rt, kit::wait_in_order(kit::raised(*s.cancelled), kit::changed(*s.watched))), 0u);
  EXPECT_EQ(run(rt, kit::wait_in_order(kit::changed(*s.watched), kit::raised(*s.cancelled))), 0u);
  // The losing watch still shows its change, unseen.
  EXPECT_TRUE(s.watched->has_changed());
  EXPECT_EQ(s.watched->borrow_and_mark_seen(), 7);

  // A past deadline after a ready child: the child wins and keeps its value until taken.
  auto [value, value_rx] = kit::make_oneshot<int>();
  auto outcome = run(rt, [&]() -> Task<int> {
    kit::Executor ex = co_await kit::asio::this_coro::executor;
    kit::ChildTask<int> child = kit::spawn_child(ex, child_value(std::move(value_rx)));
    value.send(42);
    // Wait for the child first, so that both are ready at the look.
    Task<std::size_t> first = kit::wait_in_order(kit::finished(child));
    co_await std::move(first);
    Task<std::size_t> waiting = kit::wait_in_order(kit::changed(*s.watched), kit::finished(child),
                                                   kit::reached(SteadyClock::now() - 1s));
    const std::size_t index = co_await std::move(waiting);
    EXPECT_EQ(index, 1u);
    kit::ChildTask<int>::Result result = child.take();
    co_return result ? *result : -1;
  }());
  EXPECT_EQ(outcome, 42);
}

TEST(OrderedWait, TwoSourcesFiredAtOneWakeUpYieldTheEarlierInTheOrder) {
  // One worker thread: the job that fires both runs to its end before the waiter can wake.
  kit::Runtime rt(kit_test::options(1));
  for (int round = 0; round < 50; ++round) {
    Sources s;
    auto answer = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> answered = answer->get_future();
    std::atomic<bool> parked{false};
    rt.spawn(
        [](Sources& s, std::atomic<bool>& parked) -> Task<std::size_t> {
          Task<std::size_t> waiting =
              kit::wait_in_order(kit::changed(*s.watched), kit::raised(*s.cancelled),
                                 kit::reached(SteadyClock::now() + kForever));
          parked = true;
          co_return co_await std::move(waiting);
        }(s, parked),
        [answer](kit::Expected<std::size_t, kit::TaskError> r) { answer->set_value(r ? *r : 99); });
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    // The later source fires first.
    rt.post([&s] {
      s.cancel->raise();
      s.publisher->send(1);
    });
    ASSERT_EQ(answered.wait_for(test_support::kPatience), std::future_status::ready);
    EXPECT_EQ(answered.get(), 0u) << "round " << round;
  }
}

TEST(OrderedWait, DeadlinesAndClosedSources) {
  kit::Runtime rt(kit_test::options());
  Sources s;
  // A signal whose every publisher went without raising it never wins; the deadline does.
  s.cancel.reset();
  EXPECT_EQ(run(rt, kit::wait_in_order(kit::raised(*s.cancelled),
                                       kit::reached(SteadyClock::now() + 20ms))),
            1u);
  // A watch whose publisher is gone is ready.
  s.publisher.reset();
  EXPECT_EQ(run(rt, kit::wait_in_order(kit::raised(*s.cancelled), kit::changed(*s.watched))), 1u);
}

TEST(OrderedWait, AFailingChildReportsItsFailure) {
  kit::Runtime rt(kit_test::options());
  auto failing = []() -> Task<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  auto outcome = run(rt, [&]() -> Task<bool> {
    kit::Executor ex = co_await kit::asio::this_coro::executor;
    kit::ChildTask<int> child = kit::spawn_child(ex, failing());
    Task<std::size_t> waiting = kit::wait_in_order(kit::finished(child));
    co_await std::move(waiting);
    kit::ChildTask<int>::Result result = child.take();
    co_return !result && result.error() == kit::TaskError::failed;
  }());
  EXPECT_TRUE(outcome);
}

TEST(OrderedWait, ALosingChildSeesItsCancellationAndTheWaiterDoesNotWaitForIt) {
  kit::Runtime rt(kit_test::options());
  Sources s;
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancellation{false};
  std::atomic<bool> ended{false};
  auto [release, release_rx] = kit::make_oneshot<bool>();
  // Waits forever; once cancelled it takes its time to unwind: until the test releases it.
  auto slow_loser = [&](kit::OneShotReceiver<bool> released) -> Task<int> {
    started = true;
    try {
      co_await kit::sleep_for(kForever);
    } catch (const boost::system::system_error&) {
      saw_cancellation = true;
    }
    co_await kit::asio::this_coro::reset_cancellation_state();
    co_await released.receive();
    ended = true;
    co_return 0;
  };
  const std::size_t index = run(rt, [&]() -> Task<std::size_t> {
    kit::Executor ex = co_await kit::asio::this_coro::executor;
    kit::ChildTask<int> child = kit::spawn_child(ex, slow_loser(std::move(release_rx)));
    std::thread firing([&] {
      if (eventually([&] { return started.load(); })) {
        s.cancel->raise();
      }
    });
    Task<std::size_t> waiting = kit::wait_in_order(kit::raised(*s.cancelled), kit::finished(child));
    const std::size_t winner = co_await std::move(waiting);
    firing.join();
    child.drop();
    co_return winner;
  }());
  // The waiter answered while the child is still unwinding.
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(eventually([&] { return saw_cancellation.load(); }));
  EXPECT_FALSE(ended);
  release.send(true);
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

}  // namespace
