// Tests of the reader-writer lock with a poisoned state.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "common/poison_rw_lock.h"

namespace {

using namespace std::chrono_literals;

struct Route {
  int hops = 0;
  int version = 0;
};

TEST(PoisonRwLock, AWriterThatThrowsPoisonsItForReadersAndWriters) {
  common::PoisonRwLock<Route> lock;
  try {
    auto writer = lock.write();
    writer->hops = 7;
    throw std::runtime_error("half-written route");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  std::thread other([&] { EXPECT_TRUE(lock.read().poisoned()); });
  other.join();
  EXPECT_TRUE(lock.write().poisoned());
  auto tried = lock.try_write();
  ASSERT_TRUE(tried.has_value());
  EXPECT_TRUE(tried->poisoned());
  tried.reset();
  // A later writer that finishes normally does not clear it.
  EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisonRwLock, OnlyAFailingWriterPoisons) {
  common::PoisonRwLock<Route> lock;
  // A reader cannot have changed anything.
  try {
    auto reader = lock.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  // A writer that released before failing finished its change.
  try {
    auto writer = lock.write();
    writer->version = 1;
    writer.unlock();
    throw std::runtime_error("after the write");
  } catch (const std::runtime_error&) {
  }
  // A writer moved out of the function that took it poisons where it fails.
  auto take = [&] { return lock.write(); };
  {
    auto writer = take();
    writer->version = 2;
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(lock.read()->version, 2);
  try {
    auto writer = take();
    throw std::runtime_error("late failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisonRwLock, ReadersShareAndTryWriteFailsAtOnceWhileAnyoneHoldsIt) {
  common::PoisonRwLock<Route> lock;
  {
    auto first = lock.read();
    // A second reader on another thread gets in beside the first.
    auto second = std::async(std::launch::async, [&] { return lock.read()->hops; });
    const bool shared = second.wait_for(test_support::kPatience) == std::future_status::ready;
    // A try_write that waited for the readers would end only once the first one left.
    auto tried = std::async(std::launch::async, [&] { return lock.try_write().has_value(); });
    const bool answered = tried.wait_for(test_support::kPatience) == std::future_status::ready;
    first.unlock();  // lets a reader or a writer that wrongly waits go on
    EXPECT_TRUE(shared) << "the second reader waited for the first";
    EXPECT_TRUE(answered) << "try_write waited for the readers";
    EXPECT_FALSE(tried.get());
  }
  {
    auto writer = lock.write();
    auto tried = std::async(std::launch::async, [&] { return lock.try_write().has_value(); });
    const bool answered = tried.wait_for(test_support::kPatience) == std::future_status::ready;
    writer.unlock();
    EXPECT_TRUE(answered) << "try_write waited for the writer";
    EXPECT_FALSE(tried.get());
  }
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(PoisonRwLock, AWaitingWriterGetsInOnceTheReaderLeaves) {
  common::PoisonRwLock<Route> lock;
  auto reader = lock.read();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto guard = lock.write();
    guard->hops = 3;
    wrote = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote.load());
  reader.unlock();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(lock.read()->hops, 3);
}

}  // namespace
