// Tests of the blocking channel between plain threads.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "common/blocking_channel.h"

namespace {

using namespace std::chrono_literals;
using common::RecvError;
using common::SendError;
using Clock = std::chrono::steady_clock;
using test_support::kPatience;

TEST(BlockingChannel, TimedReceiveOnAClosedChannelDrainsThenAnswersClosedAtOnce) {
  auto [tx, rx] = common::make_blocking_channel<std::string>(4);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  tx.close();
  EXPECT_EQ(rx.recv_for(kPatience).value(), "a");
  EXPECT_EQ(rx.recv_for(kPatience).value(), "b");
  // A deadline no stall of the machine reaches: a receive that waited for it would end after it.
  const auto deadline = Clock::now() + kPatience;
  auto r = rx.recv_until(deadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::closed);
  EXPECT_LT(Clock::now(), deadline) << "the receive waited out its deadline";
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(BlockingChannel, LastSenderGoingAwayWakesAWaitingReceiver) {
  auto [tx, rx] = common::make_blocking_channel<int>(1);
  auto extra = tx;  // a second sender: the channel stays open while either lives
  // Only the close can end the receive before this deadline, which no stall of the machine
  // reaches.
  const auto deadline = Clock::now() + kPatience;
  Clock::time_point woke;
  std::atomic<bool> receiving{false};
  std::atomic<bool> returned{false};
  common::Expected<int, RecvError> got = 0;
  std::thread receiver([&, &rx = rx] {
    receiving = true;
    got = rx.recv_until(deadline);
    woke = Clock::now();
    returned = true;
  });
  while (!receiving) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(20ms);  // into its wait, most likely
  tx.close();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned) << "the first sender's going away ended the receive";
  extra.close();
  receiver.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecvError::closed);
  EXPECT_LT(woke, deadline) << "the close did not wake the receiver";
}

TEST(BlockingChannel, ReceiverGoingAwayWakesABlockedSenderAndDropsQueuedItems) {
  auto [tx, rx] = common::make_blocking_channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(queued));
  EXPECT_EQ(tx.try_send(std::make_shared<int>(2)).error(), SendError::full);
  // Only the close can end the send before this deadline, which no stall of the machine reaches.
  const auto deadline = Clock::now() + kPatience;
  common::Expected<void, SendError> sent;
  Clock::time_point woke;
  std::atomic<bool> sending{false};
  std::thread sender([&, &tx = tx] {
    sending = true;
    sent = tx.send_until(std::make_shared<int>(3), deadline);
    woke = Clock::now();
  });
  while (!sending) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(20ms);  // into its wait, most likely
  rx.close();
  sender.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SendError::closed);
  EXPECT_LT(woke, deadline) << "the close did not wake the sender";
  EXPECT_EQ(queued.use_count(), 1) << "the queued item was not dropped";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(4)).error(), SendError::closed);
}

TEST(BlockingChannel, DeadlinesEndWaitsThatNothingEnds) {
  auto [tx, rx] = common::make_blocking_channel<int>(1);
  auto start = Clock::now();
  EXPECT_EQ(rx.recv_for(30ms).error(), RecvError::timed_out);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  ASSERT_TRUE(tx.send_for(1, 30ms));
  EXPECT_EQ(tx.send_for(2, 30ms).error(), SendError::timed_out);
  EXPECT_EQ(rx.recv_for(30ms).value(), 1);
}

TEST(BlockingChannel, ItemsArriveInOrderAcrossThreadsWithinCapacity) {
  auto [tx, rx] = common::make_blocking_channel<int>(4);
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(tx.send(i));
    }
  });
  // On a failure below, the receiver goes away before the producer is joined: its waiting send
  // ends then.
  struct CloseFirst {
    common::BlockingReceiver<int>& rx;
    ~CloseFirst() { rx.close(); }
  } close_first{rx};
  for (int i = 0; i < 1000; ++i) {
    auto v = rx.recv_for(kPatience);
    ASSERT_TRUE(v);
    ASSERT_EQ(*v, i);
  }
  producer.join();
  EXPECT_EQ(rx.recv_for(kPatience).error(), RecvError::closed);
}

}  // namespace
