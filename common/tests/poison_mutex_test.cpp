// Tests of the lock with a poisoned state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "common/poison_mutex.h"

namespace {

using namespace std::chrono_literals;

struct Account {
  int balance = 100;
  int entries = 0;
};

// A holder that fails halfway through an update, as a bug would.
void failing_transfer(common::PoisonMutex<Account>& mu) {
  auto guard = mu.lock();
  guard->balance -= 30;
  throw std::runtime_error("ledger write failed");
}

TEST(PoisonMutex, HolderThatThrowsPoisonsForEveryLaterLocker) {
  common::PoisonMutex<Account> mu;
  EXPECT_THROW(failing_transfer(mu), std::runtime_error);

  EXPECT_TRUE(mu.is_poisoned());
  // Another thread learns it too, from lock() and from try_lock().
  std::thread other([&] {
    auto guard = mu.lock();
    EXPECT_TRUE(guard.poisoned());
  });
  other.join();
  {
    auto guard = mu.lock();
    EXPECT_TRUE(guard.poisoned());
    // The half-done change is there for the rare path that reads a poisoned lock's data.
    EXPECT_EQ(guard.value_even_if_poisoned().balance, 70);
  }
  auto tried = mu.try_lock();
  ASSERT_TRUE(tried.has_value());
  EXPECT_TRUE(tried->poisoned());
  tried.reset();
  // The poison is never cleared by a later holder that finishes normally.
  { auto guard = mu.lock(); }
  EXPECT_TRUE(mu.is_poisoned());
}

// Locks and releases normally while an exception thrown elsewhere unwinds the stack.
struct LocksWhileUnwinding {
  common::PoisonMutex<Account>* mu;
  ~LocksWhileUnwinding() {
    auto guard = mu->lock();
    guard->entries += 1;
  }
};

TEST(PoisonMutex, OnlyAFailureInsideTheCriticalSectionPoisons) {
  common::PoisonMutex<Account> mu;
  {
    auto guard = mu.lock();
    guard->entries += 1;
  }
  EXPECT_FALSE(mu.is_poisoned());

  // An exception that was already in flight before the lock was taken is not the holder's.
  try {
    LocksWhileUnwinding l{&mu};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.is_poisoned());

  // A failure after the holder released early is not inside the critical section either.
  try {
    auto guard = mu.lock();
    guard->entries += 1;
    guard.unlock();
    throw std::runtime_error("after the update");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.is_poisoned());

  // A guard moved out of the function that took it still poisons once, where it fails.
  auto take = [&] { return mu.lock(); };
  try {
    auto guard = take();
    throw std::runtime_error("late failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.is_poisoned());
  auto guard = mu.lock();
  EXPECT_EQ(guard.value_even_if_poisoned().entries, 3);
}

TEST(PoisonMutex, TryLockAnswersAtOnceUnderContention) {
  common::PoisonMutex<Account> mu;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // The holder lets go when told to, or by itself at a deadline no stall of the machine reaches:
  // a try_lock that waited for the lock would end only then, and with the lock.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  std::thread holder([&] {
    auto guard = mu.lock();
    held = true;
    while (!release && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  });
  while (!held)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(mu.try_lock().has_value());
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "try_lock waited for the holder";
  release = true;
  holder.join();
  auto tried = mu.try_lock();
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->poisoned());
}

TEST(PoisonMutex, AWaiterOnAConditionLearnsOfAFailureWhileItWaited) {
  common::PoisonMutex<Account> mu;
  std::condition_variable cv;
  bool waiting = false;  // both guarded by mu
  bool notified = false;
  bool poisoned_after_wait = false;
  std::thread waiter([&] {
    auto guard = mu.lock();
    waiting = true;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    while (!notified && guard.wait_until(cv, deadline) == std::cv_status::no_timeout) {
    }
    poisoned_after_wait = guard.poisoned();
  });
  for (;;) {
    auto guard = mu.lock();
    if (waiting)
      break;
    guard.unlock();
    std::this_thread::sleep_for(1ms);
  }
  try {
    auto guard = mu.lock();  // only free while the waiter waits
    notified = true;
    cv.notify_all();
    throw std::runtime_error("fails while the waiter sleeps");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_TRUE(poisoned_after_wait);
}

}  // namespace
