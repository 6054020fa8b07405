// Tests of the kit's bounded and unbounded channels.
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "kit/channel.h"
#include "kit/notifier.h"
#include "kit/oneshot.h"
#include "kit/time.h"
#include "kit_test_support.h"

namespace {

using namespace std::chrono_literals;
using kit::Task;
using kit::TrySendError;
using kit_test::run;

Task<int> receive_int(kit::Receiver<int>& rx) {
  auto v = co_await rx.receive();
  co_return v ? *v : -1;
}

TEST(Channel, BoundedChannelRefusesAtCapacityAndFreesAPlacePerItemTaken) {
  kit::Runtime rt(kit_test::options());
  auto [tx, rx] = kit::make_channel<int>(rt.executor(), 2);
  EXPECT_FALSE(rx.ready());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.ready()) << "looking took the item";
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::full);
  EXPECT_EQ(run(rt, receive_int(rx)), 1);
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(tx.try_send(4).error(), TrySendError::full);
  EXPECT_EQ(run(rt, receive_int(rx)), 2);
  EXPECT_EQ(run(rt, receive_int(rx)), 3);
  EXPECT_FALSE(rx.ready());
  EXPECT_FALSE(rx.try_receive().has_value());
}

TEST(Channel, ReserveThenSendNeverWaitsAndAnUnusedPlaceIsGivenBack) {
  kit::Runtime rt(kit_test::options());
  auto [tx, rx] = kit::make_channel<int>(rt.executor(), 1);
  {
    auto permit = run(rt, tx.reserve());
    ASSERT_TRUE(permit);
    EXPECT_EQ(tx.try_send(9).error(), TrySendError::full) << "the reserved place was not held";
  }
  ASSERT_TRUE(tx.try_send(9)) << "an unused reservation kept its place";
  EXPECT_EQ(run(rt, receive_int(rx)), 9);
  auto permit = run(rt, tx.reserve());
  ASSERT_TRUE(permit);
  EXPECT_TRUE(permit->send(10));
  EXPECT_EQ(run(rt, receive_int(rx)), 10);
}

TEST(Channel, AWaitingSendGoesThroughWhenAPlaceFrees) {
  // One worker thread: once the send has started, settle() returns only when it is waiting (or,
  // wrongly, done), however slowly the machine runs.
  kit::Runtime rt(kit_test::options(1));
  auto [tx, rx] = kit::make_channel<int>(rt.executor(), 1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<bool> sending{false};
  std::atomic<bool> sent{false};
  rt.spawn(
      [](kit::Sender<int> s, std::atomic<bool>& started, std::atomic<bool>& flag) -> Task<void> {
        started = true;
        auto r = co_await s.send(2);
        flag = r.has_value();
      }(tx, sending, sent));
  ASSERT_TRUE(test_support::eventually([&] { return sending.load(); }));
  kit_test::settle(rt);
  EXPECT_FALSE(sent) << "a send into a full channel went through";
  EXPECT_EQ(run(rt, receive_int(rx)), 1);
  EXPECT_EQ(run(rt, receive_int(rx)), 2);
  // The receiver can take the value before the sending coroutine has resumed to record its
  // result, so wait for it (the patience only guards against a hang).
  EXPECT_TRUE(test_support::eventually([&] { return sent.load(); }));
}

TEST(Channel, WhenEverySenderIsGoneTheReceiverTakesWhatWasSentThenSeesClosed) {
  kit::Runtime rt(kit_test::options());
  auto [tx, rx] = kit::make_channel<int>(rt.executor(), 4);
  auto other = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(other.try_send(2));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(other.try_send(3));
  { auto gone = std::move(other); }
  EXPECT_EQ(run(rt, receive_int(rx)), 1);
  EXPECT_EQ(run(rt, receive_int(rx)), 2);
  EXPECT_EQ(run(rt, receive_int(rx)), 3);
  EXPECT_TRUE(rx.ready()) << "the end of the senders is something to take";
  auto end = run(rt, kit::with_timeout(rx.receive(), test_support::kPatience));
  ASSERT_TRUE(end) << "the end of the senders did not reach the receiver";
  EXPECT_FALSE(*end);
}

TEST(Channel, WhenTheReceiverIsGoneSendsFailAndQueuedItemsAreDropped) {
  // One worker thread, so that settle() can tell when the send is waiting.
  kit::Runtime rt(kit_test::options(1));
  auto [tx, rx] = kit::make_channel<kit::OneShotSender<int>>(rt.executor(), 1);
  auto [reply_tx, reply_rx] = kit::make_oneshot<int>();
  ASSERT_TRUE(tx.try_send(std::move(reply_tx)));

  std::atomic<bool> sending{false};
  std::atomic<int> waiting_send = -1;
  std::atomic<bool> done{false};
  auto [spare_tx, spare_rx] = kit::make_oneshot<int>();
  rt.spawn(
      [](kit::Sender<kit::OneShotSender<int>> s, kit::OneShotSender<int> item,
         std::atomic<bool>& started, std::atomic<int>& out) -> Task<void> {
        started = true;
        auto r = co_await s.send(std::move(item));
        out = r.has_value() ? 1 : 0;
      }(tx, std::move(spare_tx), sending, waiting_send),
      [&](auto) { done = true; });
  ASSERT_TRUE(test_support::eventually([&] { return sending.load(); }));
  kit_test::settle(rt);
  EXPECT_FALSE(done) << "a send into a full channel did not wait";

  { auto gone = std::move(rx); }
  EXPECT_TRUE(test_support::eventually([&] { return done.load(); }));
  EXPECT_EQ(waiting_send.load(), 0) << "a waiting send was not failed";
  EXPECT_TRUE(tx.is_closed());
  auto [late_tx, late_rx] = kit::make_oneshot<int>();
  EXPECT_EQ(tx.try_send(std::move(late_tx)).error(), TrySendError::closed);
  // The queued item was dropped, and with it the reply sender it carried.
  auto reply = run(rt, kit::with_timeout(reply_rx.receive(), test_support::kPatience));
  ASSERT_TRUE(reply) << "the queued item was kept";
  EXPECT_FALSE(*reply);
  EXPECT_FALSE(run(rt, kit::with_timeout(late_rx.receive(), test_support::kPatience)).value());
  EXPECT_FALSE(run(rt, kit::with_timeout(spare_rx.receive(), test_support::kPatience)).value());
}

TEST(Channel, UnboundedChannelNeverRefusesAndPlainThreadsCanFeedATask) {
  kit::Runtime rt(kit_test::options());
  auto [tx, rx] = kit::make_unbounded_channel<int>(rt.executor());
  // Joined on every way out, a failed run included: its sends never wait.
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10000; ++i) {
      ASSERT_TRUE(tx.try_send(i));
    }
  });
  auto sum = run(rt, [](kit::Receiver<int>& r) -> Task<long> {
    long total = 0;
    for (;;) {
      auto v = co_await r.receive();
      if (!v)
        co_return total;
      total += *v;
    }
  }(rx));
  producer.join();
  EXPECT_EQ(sum, 10000L * 9999 / 2);
}

TEST(Channel, AWakeUpNotifierFiresOnEveryItemPutInOrTakenAndOnTheClose) {
  kit::Runtime rt(kit_test::options());
  kit::Notifier wake;
  auto [tx, rx] = kit::make_channel<int>(rt.executor(), 1, wake);
  auto [other_tx, other_rx] = kit::make_unbounded_channel<int>(rt.executor(), wake);
  // Whether the action fired the notifier.
  auto fires = [&](auto&& action) {
    auto armed = wake.arm();
    action();
    return armed.notified();
  };
  EXPECT_TRUE(fires([&] { ASSERT_TRUE(tx.try_send(1)); })) << "a try_send";
  EXPECT_FALSE(fires([&] { EXPECT_EQ(tx.try_send(2).error(), TrySendError::full); }))
      << "a refused try_send";
  EXPECT_TRUE(fires([&] { EXPECT_EQ(rx.try_receive().value().value(), 1); })) << "a take";
  EXPECT_FALSE(fires([&] { EXPECT_FALSE(rx.try_receive().has_value()); })) << "an empty look";
  auto permit = run(rt, tx.reserve());
  ASSERT_TRUE(permit);
  EXPECT_TRUE(fires([&] { EXPECT_TRUE(permit->send(3)); })) << "a reserved send";
  EXPECT_TRUE(fires([&] { ASSERT_TRUE(other_tx.try_send(4)); })) << "another channel";
  EXPECT_TRUE(fires([&] { rx.close(); })) << "the receiver's close";
  EXPECT_FALSE(fires([&] { EXPECT_EQ(tx.try_send(5).error(), TrySendError::closed); }));
}

// The way a task serves several channels in its own order: arm, try each, wait on the armed
// notifier when none had anything. Items from plain threads are never missed.
Task<long> serve_in_order(kit::Receiver<int>& first, kit::Receiver<int>& second,
                          const kit::Notifier& wake, int expected) {
  long total = 0;
  for (int taken = 0; taken < expected;) {
    auto armed = wake.arm();
    std::optional<kit::Expected<int, kit::Closed>> item = first.try_receive();
    if (!item) {
      item = second.try_receive();
    }
    if (item && *item) {
      total += **item;
      ++taken;
      continue;
    }
    co_await armed.wait();
  }
  co_return total;
}

TEST(Channel, ATaskPollingTwoChannelsThroughTheirNotifierMissesNoItem) {
  kit::Runtime rt(kit_test::options());
  kit::Notifier wake;
  auto [a_tx, a_rx] = kit::make_channel<int>(rt.executor(), 1, wake);
  auto [b_tx, b_rx] = kit::make_channel<int>(rt.executor(), 4, wake);
  constexpr int kEach = 2000;
  // A feeder ends once it has sent everything, or when its thread is asked to stop: a test that
  // fails before the task took everything joins the feeders on its way out.
  auto feed = [](std::stop_token stop, kit::Sender<int> tx) {
    for (int i = 1; i <= kEach && !stop.stop_requested();) {
      if (tx.try_send(i)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  };
  std::jthread a(feed, a_tx);
  std::jthread b(feed, b_tx);
  const long total = run(rt, serve_in_order(a_rx, b_rx, wake, 2 * kEach), 30s);
  a.join();
  b.join();
  EXPECT_EQ(total, 2L * kEach * (kEach + 1) / 2);
}

TEST(Channel, SendersMayOutliveTheRuntimeOnceTheReceiverIsGone) {
  std::optional<kit::Sender<int>> kept;
  {
    kit::Runtime rt(kit_test::options());
    auto [tx, rx] = kit::make_channel<int>(rt.executor(), 1);
    ASSERT_TRUE(tx.try_send(1));
    kept.emplace(std::move(tx));
  }
  EXPECT_EQ(kept->try_send(2).error(), TrySendError::closed);
  kept.reset();  // with the runtime gone, nothing of its executor may be touched here
}

}  // namespace
