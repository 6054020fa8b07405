// Timers and intervals.
#include "kit/time.h"

namespace kit {

namespace {
// A tick observed later than this after its due time counts as late.
constexpr auto kLateTick = std::chrono::milliseconds(5);
}  // namespace

Task<void> sleep_until(SteadyClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
}

Task<void> sleep_for(SteadyClock::duration d) {
  return sleep_until(SteadyClock::now() + d);
}

Interval::Interval(const Executor& ex, SteadyClock::duration period)
    : timer_(ex), period_(period), next_(SteadyClock::now() + period) {}

Task<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable_t<Executor>{});
  SteadyClock::time_point now = SteadyClock::now();
  next_ = now > next_ + kLateTick ? now + period_ : next_ + period_;
}

}  // namespace kit
