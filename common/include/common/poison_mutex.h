// A mutual-exclusion lock that stays poisoned once a holder failed while holding it.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace common {

// Guards a T. A holder that leaves its critical section by an exception poisons the lock for the
// rest of the run; every later locker still gets the lock but learns that it is poisoned and
// answers as its own rules say (most refuse without touching the data). Nothing ever clears the
// poison: a failed holder may have left the data half-changed.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Whether the lock is poisoned now: by an earlier holder, or by a holder that failed while
    // this one waited on a condition variable.
    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }

    // The guarded data of a healthy lock.
    T& operator*() {
      assert(!poisoned());
      return owner_->value_;
    }
    T* operator->() {
      assert(!poisoned());
      return &owner_->value_;
    }

    // The guarded data whatever the lock's state, for the few paths that use a poisoned lock's
    // data as it stands.
    T& value_even_if_poisoned() { return owner_->value_; }

    // Releases the lock while waiting on cv until notified or the deadline passes, then holds it
    // again. Check poisoned() afterwards: another holder may have failed meanwhile.
    template <class Clock, class Duration>
    std::cv_status wait_until(std::condition_variable& cv,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
      return cv.wait_until(lock_, deadline);
    }

    // The same until `clock` reaches deadline, for waits whose time a test drives by hand.
    std::cv_status wait_until(std::condition_variable& cv, MonotonicClock& clock,
                              MonotonicClock::time_point deadline) {
      return clock.wait_until(cv, lock_, deadline);
    }

    // Ends the critical section before the guard goes out of scope.
    void unlock() {
      if (owner_ == nullptr) {
        return;
      }
      // An exception that started inside the critical section is unwinding through us: the
      // holder failed.
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      lock_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock; the guard tells whether it is poisoned.
  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mu_)); }

  // Takes the lock only if nobody holds it: empty on contention, never waits.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      return std::nullopt;
    }
    return Guard(this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace common
