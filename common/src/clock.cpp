// Monotonic clocks.
#include "common/clock.h"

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

void ManualClock::advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

}  // namespace common
