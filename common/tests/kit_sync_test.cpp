// Tests of the kit's synchronisation primitives: gates, permits, notifier, watch value, cancel
// signal and one-shot reply.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "kit/cancel_signal.h"
#include "kit/notifier.h"
#include "kit/oneshot.h"
#include "kit/semaphore.h"
#include "kit/time.h"
#include "kit/try_gate.h"
#include "kit/watch.h"
#include "kit_test_support.h"

namespace {

using namespace std::chrono_literals;
using kit::Task;
using kit_test::run;
using test_support::eventually;
using test_support::kPatience;

// Eight threads each make 2000 tries. Every try either enters or is counted busy, and a holder
// that finds the inside count above zero on entry means two holders at once.
TEST(TryGate, ContentionAnswersBusyAtOnceAndNeverAdmitsTwo) {
  kit::TryGate gate;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The lease lives until the end of this iteration, after inside has been decremented. The
        // next holder therefore never sees a count left over from the one before, which would read
        // as a false overlap.
        auto lease = gate.try_enter();
        if (!lease) {
          ++busy;
          continue;
        }
        ++entered;
        // fetch_add returns the count before this thread's increment, so any value other than 0
        // means another thread was inside at the same moment.
        if (inside.fetch_add(1) != 0)
          ++overlaps;
        // Yielding while inside widens the window in which a second admitted thread would be
        // caught.
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Each of the 8 × 2000 = 16000 tries must be counted exactly once, either as an entry or as
  // busy.
  EXPECT_EQ(entered + busy, 8 * 2000);
  // At least one entry must succeed, so a gate that always answered busy fails here.
  EXPECT_GT(entered.load(), 0);

  // While one holder keeps the gate, another thread is answered busy without waiting for it: the
  // holder keeps it for as long as the patience, so only a try that waited would not answer.
  auto held = gate.try_enter();
  ASSERT_TRUE(held);
  // The try runs on its own thread, so a try_enter that blocked on the holder shows up as a
  // timeout instead of hanging the test thread.
  auto other = std::async(std::launch::async, [&] { return gate.try_enter().has_value(); });
  const bool answered = other.wait_for(kPatience) == std::future_status::ready;
  if (!answered)
    held.reset();  // let a waiting implementation finish before failing
  ASSERT_TRUE(answered) << "try_enter waited for the holder";
  // The other thread found the gate held, so it got no lease.
  EXPECT_FALSE(other.get());
  // The lease moves with its owner and frees the gate once, when its last owner lets go.
  auto moved = std::move(*held);
  held.reset();
  EXPECT_TRUE(gate.is_held());
  moved.release();
  EXPECT_FALSE(gate.is_held());
  // The returned lease is a temporary, so the gate is freed again at the end of this statement.
  EXPECT_TRUE(gate.try_enter());
}

// Counts itself in asking before it asks for the permit, so the test can wait until every task has
// reached its acquire. Once it holds the permit it records its index and keeps the permit through
// the sleep.
Task<void> take_turn(kit::Semaphore& sem, int index, std::atomic<int>& asking, std::mutex& mu,
                     std::vector<int>& order) {
  ++asking;
  auto permit = co_await sem.acquire();
  EXPECT_TRUE(permit);
  {
    // order is read by the test thread after the tasks end, so each push happens under mu.
    std::lock_guard lock(mu);
    order.push_back(index);
  }
  // The permit is held across the sleep, so the next queued task cannot start until this one ends
  // and its permit is destroyed.
  co_await kit::sleep_for(1ms);
}

TEST(Semaphore, PermitsGoInArrivalOrderAndTryAcquireNeverJumpsTheQueue) {
  // One worker thread: tasks start, and so queue for the permit, in the order spawned.
  kit::Runtime rt(kit_test::options(1));
  // The single permit is taken at once, so every spawned task has to queue behind it.
  kit::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  std::atomic<int> asking{0};
  for (int i = 0; i < 5; ++i) {
    rt.spawn(take_turn(sem, i, asking, mu, order), [&](auto) { ++done; });
  }
  // asking counts a task just before its acquire, so this alone does not prove the fifth acquire
  // is queued yet.
  ASSERT_TRUE(eventually([&] { return asking == 5; }));
  kit_test::settle(rt);  // the last one's acquire, right after its count, is queued too
  // Waiters are queued: a permit returned now goes to the first of them, not to a newcomer.
  held->release();
  // With five waiters queued, the released permit has already been handed to task 0, so a newcomer
  // is answered busy.
  EXPECT_EQ(sem.try_acquire().error(), kit::TryAcquireError::busy);
  EXPECT_TRUE(eventually([&] { return done == 5; }));
  std::lock_guard lock(mu);
  // Task 0 gets the released permit; as each task ends, its permit passes to the next in spawn
  // order, giving 0, 1, 2, 3, 4.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The last task's permit comes back when it ends, restoring the one permit.
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, ACancelledWaitTakesNoPermitAndCloseFailsWaiters) {
  // One worker thread, so that settle() can tell when the acquire is waiting.
  kit::Runtime rt(kit_test::options(1));
  // No permits, so this acquire can only end through the 20ms timeout.
  kit::Semaphore sem(0);
  auto r = run(rt, kit::with_timeout(sem.acquire(), 20ms));
  ASSERT_FALSE(r);
  sem.add_permits(1);
  // The one added permit must still be free. A cancelled acquire left in the queue could have
  // taken it, and this try would then fail.
  EXPECT_TRUE(sem.try_acquire()) << "the permit went to a cancelled waiter";

  kit::Semaphore closing(0);
  std::atomic<bool> asking{false};
  std::atomic<bool> closed_seen{false};
  std::atomic<bool> finished{false};
  // The lambda has no captures, so the coroutine's frame holds no reference to the temporary
  // lambda, which ends with this statement. Its state comes in as reference arguments instead.
  rt.spawn(
      [](kit::Semaphore& s, std::atomic<bool>& started, std::atomic<bool>& seen) -> Task<void> {
        started = true;
        auto p = co_await s.acquire();
        // seen becomes true only if the acquire ended without a permit, which the test expects
        // close() to give every waiter.
        seen = !p;
      }(closing, asking, closed_seen),
      [&](auto) { finished = true; });
  ASSERT_TRUE(eventually([&] { return asking.load(); }));
  // On one worker, once the posted job has run, the started task is suspended in its acquire.
  kit_test::settle(rt);
  EXPECT_FALSE(finished) << "an acquire without a permit did not wait";
  closing.close();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_TRUE(closed_seen);
  // After close, try_acquire reports closed rather than busy, which tells the two empty cases
  // apart.
  EXPECT_EQ(closing.try_acquire().error(), kit::TryAcquireError::closed);
}

// Six tasks on the default four workers each enter 20 times and sleep inside while holding the
// lease, so the other tasks are really waiting in enter.
TEST(Gate, WaitingGateAdmitsOneAtATime) {
  kit::Runtime rt(kit_test::options());
  kit::Gate gate;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto worker = [](kit::Gate& g, std::atomic<int>& in, std::atomic<int>& over) -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      // enter waits instead of answering busy, so all 6 × 20 = 120 entries succeed.
      auto lease = co_await g.enter();
      if (in.fetch_add(1) != 0)
        ++over;
      co_await kit::sleep_for(100us);
      in.fetch_sub(1);
    }
  };
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    rt.spawn(worker(gate, inside, overlaps), [&](auto) { ++done; });
  EXPECT_TRUE(eventually([&] { return done == 6; }));
  // Repeats the count as a value, so a failure shows how many tasks finished.
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(overlaps.load(), 0);
  // With every lease gone, the gate is free again.
  EXPECT_TRUE(gate.try_enter());
}

TEST(Notifier, ANotificationBetweenRegisteringAndWaitingIsNotMissed) {
  kit::Runtime rt(kit_test::options());
  kit::Notifier n;
  auto armed = n.arm();
  // join makes the notify finish before wait is called, so only the earlier arm can catch it.
  std::thread([&] { n.notify_waiters(); }).join();
  EXPECT_TRUE(armed.notified());
  // The wait finds the notification stored on armed and ends at once; kPatience only bounds a wait
  // that missed it.
  EXPECT_TRUE(run(rt, kit::with_timeout(armed.wait(), kPatience)));

  // With nobody registered a notification is not stored.
  n.notify_waiters();
  // notified() registers only now, after the notify, so it sees nothing and the 30ms timeout ends
  // it empty.
  EXPECT_FALSE(run(rt, kit::with_timeout(n.notified(), 30ms)));
}

TEST(Notifier, OneNotificationWakesEveryRegisteredWaiter) {
  kit::Runtime rt(kit_test::options());
  kit::Notifier n;
  std::atomic<int> registered{0};
  std::atomic<int> woken{0};
  auto waiter = [](kit::Notifier& n, std::atomic<int>& reg, std::atomic<int>& woke) -> Task<void> {
    // Arming comes before the count, so when registered reaches 5, every waiter is registered,
    // even one not yet suspended in wait.
    auto armed = n.arm();
    ++reg;
    co_await armed.wait();
    ++woke;
  };
  for (int i = 0; i < 5; ++i)
    rt.spawn(waiter(n, registered, woken));
  ASSERT_TRUE(eventually([&] { return registered == 5; }));
  n.notify_waiters();
  EXPECT_TRUE(eventually([&] { return woken == 5; }));
  EXPECT_EQ(woken.load(), 5);
}

TEST(Watch, SubscribingMarksTheCurrentVersionSeenAndEveryChangeWakesAllReceivers) {
  kit::Runtime rt(kit_test::options());
  // Both the sender and the first receiver start at the version holding 0.
  auto [tx, first] = kit::make_watch<int>(0);
  tx.send(1);
  // Subscribing after the send of 1 marks version 1 as already seen, while first has not seen it.
  auto late = tx.subscribe();
  EXPECT_TRUE(first.has_changed());
  EXPECT_FALSE(late.has_changed());
  EXPECT_FALSE(run(rt, kit::with_timeout(late.changed(), 30ms)))
      << "an old change woke a new receiver";

  std::atomic<int> woken{0};
  std::atomic<int> saw_two{0};
  std::atomic<int> waiting{0};
  // The receiver is taken by value, so each task owns its subscription and its own seen version.
  auto wait_change = [](kit::WatchReceiver<int> r, std::atomic<int>& waiting,
                        std::atomic<int>& woke, std::atomic<int>& two) -> Task<void> {
    ++waiting;
    auto c = co_await r.changed();
    if (c)
      ++woke;
    // borrow after the wake reads the value sent, 2, in every task.
    if (r.borrow() == 2)
      ++two;
  };
  for (int i = 0; i < 3; ++i)
    rt.spawn(wait_change(late.subscribe(), waiting, woken, saw_two));
  ASSERT_TRUE(eventually([&] { return waiting == 3; }));
  tx.send(2);
  EXPECT_TRUE(eventually([&] { return woken == 3; }));
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(saw_two.load(), 3);
  // A modify whose callback returns false reports that nothing changed.
  EXPECT_FALSE(tx.modify_if([](int&) { return false; }));
  EXPECT_FALSE(late.subscribe().has_changed());
}

TEST(Watch, LosingEveryPublisherWakesReceiversAfterTheirUnseenChanges) {
  kit::Runtime rt(kit_test::options());
  auto [tx, rx] = kit::make_watch<int>(0);
  // A second publisher, held in an optional so it can be dropped at a chosen point.
  auto second = std::make_optional(tx);
  tx.send(7);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "one publisher is still there";
  // rx has not seen the 7, so changed ends with true before any closing is reported.
  EXPECT_TRUE(run(rt, rx.changed())) << "the unseen change comes first";
  second.reset();
  EXPECT_TRUE(rx.is_closed());
  auto closed = run(rt, kit::with_timeout(rx.changed(), kPatience));
  ASSERT_TRUE(closed) << "a closed watch did not wake its receiver";
  // With both publishers gone, changed ends with false, meaning closed.
  EXPECT_FALSE(*closed);
  // The last value sent stays readable after the watch closes.
  EXPECT_EQ(rx.borrow(), 7);
}

TEST(CancelSignal, RaisingWakesWaitersAndLosingEverySourceCloses) {
  // One worker thread, so that settle() can tell when the task is waiting.
  kit::Runtime rt(kit_test::options(1));
  auto [source, token] = kit::make_cancel_signal();
  auto copy = source;
  auto waiting = token;
  std::atomic<bool> started{false};
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};
  rt.spawn(
      [](kit::CancelToken t, std::atomic<bool>& began, std::atomic<int>& out) -> Task<void> {
        began = true;
        // The CancelWake is stored as an int so it can sit in an atomic.
        out = static_cast<int>(co_await t.wait());
      }(waiting, started, result),
      [&](auto) { done = true; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  kit_test::settle(rt);
  EXPECT_FALSE(done) << "the wait ended before anything was raised";
  copy.raise();
  // Raising a second time does not change the outcome: the single waiter still reports raised.
  copy.raise();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(result.load(), static_cast<int>(kit::CancelWake::raised));
  EXPECT_TRUE(source.is_raised());
  // A wait begun after the raise ends at once with raised.
  EXPECT_EQ(run(rt, token.wait()), kit::CancelWake::raised);

  auto [lone_source, lone_token] = kit::make_cancel_signal();
  auto extra = std::make_optional(lone_source);
  { auto gone = std::move(lone_source); }
  // One source remains in extra, so the signal is not closed and the wait runs out after 30ms.
  EXPECT_FALSE(run(rt, kit::with_timeout(lone_token.wait(), 30ms)));
  extra.reset();
  // Once the last source is gone, the wait ends with closed rather than raised.
  EXPECT_EQ(run(rt, lone_token.wait()), kit::CancelWake::closed);
}

TEST(OneShot, AReplyFromAPlainThreadReachesTheWaitingTask) {
  // One worker thread, so that settle() can tell when the task is waiting for the reply.
  kit::Runtime rt(kit_test::options(1));
  auto [tx, rx] = kit::make_oneshot<std::string>();
  using Reply = kit::Expected<std::string, kit::Closed>;
  std::atomic<bool> receiving{false};
  // Shared with the callback, which a failed run could leave to the runtime's shutdown.
  auto got_promise = std::make_shared<std::promise<std::optional<Reply>>>();
  auto got_future = got_promise->get_future();
  rt.spawn(
      [](kit::OneShotReceiver<std::string>& r, std::atomic<bool>& began) -> Task<Reply> {
        began = true;
        co_return co_await r.receive();
      }(rx, receiving),
      [got_promise](kit::Expected<Reply, kit::TaskError> r) {
        // A failed task maps to nullopt, so the test can tell a failed task from a receive that
        // ended in Closed.
        got_promise->set_value(r ? std::optional<Reply>(std::move(*r)) : std::nullopt);
      });
  ASSERT_TRUE(eventually([&] { return receiving.load(); }));
  kit_test::settle(rt);
  // A zero wait only polls whether the reply has arrived yet.
  EXPECT_EQ(got_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the receive ended before the reply was sent";
  // tx moves into the thread, so the sender is destroyed when the thread ends.
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("pose")); }).join();
  ASSERT_EQ(got_future.wait_for(kPatience), std::future_status::ready);
  const std::optional<Reply> got = got_future.get();
  ASSERT_TRUE(got.has_value()) << "the receiving task failed";
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "pose");
  // The sender went away with its thread, so this receive can only end without a value.
  EXPECT_FALSE(run(rt, rx.receive())) << "a reply is taken once";
}

TEST(OneShot, EitherEndGoingAwayIsSeenByTheOther) {
  kit::Runtime rt(kit_test::options());
  {
    auto [tx, rx] = kit::make_oneshot<int>();
    // The lambda holds tx and is destroyed with the thread, so the sender goes away having sent
    // nothing.
    std::thread([tx = std::move(tx)] {}).join();  // dropped unsent
    auto got = run(rt, kit::with_timeout(rx.receive(), kPatience));
    ASSERT_TRUE(got) << "a dropped sender did not wake the receiver";
    // The receive ended, but with Closed instead of a value.
    EXPECT_FALSE(*got);
  }
  {
    auto [tx, rx] = kit::make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    // Closing the receiver is seen at once by the sender, whose send then returns false.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    // A receive cancelled before the reply leaves it for the next receive.
    auto [tx, rx] = kit::make_oneshot<int>();
    // The 10ms timeout ends the receive before anything has been sent.
    EXPECT_FALSE(run(rt, kit::with_timeout(rx.receive(), 10ms)));
    EXPECT_TRUE(tx.send(5));
    // try_receive finds the value that the cancelled receive left in place.
    EXPECT_EQ(rx.try_receive()->value(), 5);
  }
}

}  // namespace
