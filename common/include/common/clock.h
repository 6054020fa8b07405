// An injectable monotonic clock: production code gets the steady clock, tests drive time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class MonotonicClock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;
};

// The real steady clock.
class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override;
  void sleep_for(duration d) override;
};

// The process-wide steady clock, for code that is not handed one.
MonotonicClock& steady_clock();

// A clock that only moves when told to. sleep_for advances it by the slept time at once, so
// polling loops under test run without real waiting.
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(time_point start = time_point{});
  time_point now() const override;
  void sleep_for(duration d) override;
  void advance(duration d);

 private:
  mutable std::mutex mu_;
  time_point now_;
};

}  // namespace common
