// Tests of the blocking channel between plain threads.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_channel.h"

namespace {

using namespace std::chrono_literals;
using common::RecvError;
using common::SendError;
using Clock = std::chrono::steady_clock;

TEST(BlockingChannel, TimedReceiveOnAClosedChannelDrainsThenAnswersClosedAtOnce) {
  auto [tx, rx] = common::make_blocking_channel<std::string>(4);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  tx.close();
  EXPECT_EQ(rx.recv_for(2s).value(), "a");
  EXPECT_EQ(rx.recv_for(2s).value(), "b");
  auto start = Clock::now();
  auto r = rx.recv_for(2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::closed);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(BlockingChannel, LastSenderGoingAwayWakesAWaitingReceiver) {
  auto [tx, rx] = common::make_blocking_channel<int>(1);
  auto extra = tx;  // a second sender: the channel stays open while either lives
  Clock::time_point woke;
  common::Expected<int, RecvError> got = 0;
  std::thread receiver([&, &rx = rx] {
    got = rx.recv_for(3s);
    woke = Clock::now();
  });
  std::this_thread::sleep_for(20ms);
  tx.close();
  std::this_thread::sleep_for(20ms);
  auto closed_at = Clock::now();
  extra.close();
  receiver.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecvError::closed);
  EXPECT_LT(woke - closed_at, 1s) << "the close did not wake the receiver";
}

TEST(BlockingChannel, ReceiverGoingAwayWakesABlockedSenderAndDropsQueuedItems) {
  auto [tx, rx] = common::make_blocking_channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(queued));
  EXPECT_EQ(tx.try_send(std::make_shared<int>(2)).error(), SendError::full);
  common::Expected<void, SendError> sent;
  Clock::time_point woke;
  std::thread sender([&, &tx = tx] {
    sent = tx.send_for(std::make_shared<int>(3), 3s);
    woke = Clock::now();
  });
  std::this_thread::sleep_for(20ms);
  auto closed_at = Clock::now();
  rx.close();
  sender.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SendError::closed);
  EXPECT_LT(woke - closed_at, 1s) << "the close did not wake the sender";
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
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(tx.send(i));
    }
  });
  for (int i = 0; i < 1000; ++i) {
    auto v = rx.recv_for(5s);
    ASSERT_TRUE(v);
    ASSERT_EQ(*v, i);
  }
  producer.join();
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::closed);
}

}  // namespace
