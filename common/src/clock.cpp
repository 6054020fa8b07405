// Monotonic clocks.
#include "common/clock.h"

#include <algorithm>
#include <thread>

namespace common {

MonotonicClock::time_point SteadyClock::now() const {
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

void SteadyClock::sleep_for(duration d) {
  if (d > duration::zero()) {
    std::this_thread::sleep_for(d);
  }
}

std::cv_status SteadyClock::wait_until(std::condition_variable& cv,
                                       std::unique_lock<std::mutex>& lock, time_point deadline) {
  // time_point is the steady clock's own; the library waits on CLOCK_MONOTONIC for it.
  return cv.wait_until(lock, deadline);
}

MonotonicClock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

ManualClock::ManualClock(time_point start) : now_(start) {}

MonotonicClock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::sleep_for(duration d) {
  if (d > duration::zero()) {
    advance(d);
  }
}

std::cv_status ManualClock::wait_until(std::condition_variable& cv,
                                       std::unique_lock<std::mutex>& lock, time_point deadline) {
  Waiter self{&cv, lock.mutex(), deadline};
  {
    std::lock_guard guard(mu_);
    if (now_ >= deadline) {
      return std::cv_status::timeout;
    }
    waiters_.push_back(&self);
  }
  changed_.notify_all();
  // The caller's lock stays held from the registration until cv.wait releases it, and advance
  // takes that lock before it notifies: a deadline reached in between is never missed.
  cv.wait(lock);
  std::unique_lock guard(mu_);
  while (self.waking) {
    // An advance holds a pointer to `self` and needs the caller's lock to finish with it; another
    // may begin while the caller's lock is taken back, so look again before leaving.
    lock.unlock();
    changed_.wait(guard, [&] { return !self.waking; });
    guard.unlock();
    lock.lock();
    guard.lock();
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  const bool reached = now_ >= deadline;
  guard.unlock();
  changed_.notify_all();
  return reached ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void ManualClock::advance(duration d) {
  std::vector<Waiter*> due;
  {
    std::lock_guard guard(mu_);
    now_ += d;
    for (Waiter* w : waiters_) {
      if (!w->waking && w->deadline <= now_) {
        w->waking = true;
        due.push_back(w);
      }
    }
  }
  for (Waiter* w : due) {
    std::lock_guard waiter_lock(*w->mutex);
    w->cv->notify_all();
  }
  if (due.empty()) {
    return;
  }
  {
    std::lock_guard guard(mu_);
    for (Waiter* w : due) {
      w->waking = false;
    }
  }
  changed_.notify_all();
}

bool ManualClock::await_waiters(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock guard(mu_);
  return changed_.wait_for(guard, limit, [&] { return waiters_.size() >= n; });
}

}  // namespace common
