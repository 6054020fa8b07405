// An injectable monotonic clock: production code gets the steady clock, tests drive time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace common {

class MonotonicClock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;

  // Waits on cv, releasing lock meanwhile, until notified or until this clock reaches deadline;
  // lock is held again on return. timeout once now() is at or past the deadline. Wake-ups may be
  // spurious: callers re-check their condition, as with any condition variable.
  virtual std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                    time_point deadline) = 0;
};

// The real steady clock. Its waits are condition-variable waits on the steady clock itself (the
// monotonic clock of the system), so changes of the wall clock never move them.
class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override;
  void sleep_for(duration d) override;
  std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            time_point deadline) override;
};

// The process-wide steady clock, for code that is not handed one.
MonotonicClock& steady_clock();

// A clock that only moves when told to. sleep_for advances it by the slept time at once, so
// polling loops under test run without real waiting. A wait returns when its condition variable
// is notified or when advance moves the time to or past its deadline, never because real time
// passed.
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(time_point start = time_point{});
  time_point now() const override;
  void sleep_for(duration d) override;
  std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            time_point deadline) override;

  // Moves the time on and wakes every wait whose deadline it reached. Must not be called while
  // holding the lock of such a wait.
  void advance(duration d);

  // Blocks until at least n waits are inside wait_until (or the limit passes; then false), so that
  // a test advances the time only once its waiters have taken their deadlines.
  bool await_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
    time_point deadline;
    bool waking = false;  // advance is notifying it, outside mu_
  };

  mutable std::mutex mu_;
  std::condition_variable changed_;  // waiters_ or a waiter's `waking` changed
  time_point now_;
  std::vector<Waiter*> waiters_;
};

}  // namespace common
