// Timers, deadlines and races between tasks.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/asio.h"

namespace kit {

using SteadyClock = std::chrono::steady_clock;

Task<void> sleep_until(SteadyClock::time_point deadline);
Task<void> sleep_for(SteadyClock::duration d);

namespace detail {

template <class T>
struct RaceValue {
  using type = T;
};
template <>
struct RaceValue<void> {
  using type = std::monostate;
};

template <class T>
Task<typename RaceValue<T>::type> as_race_value(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class... T, class Results, std::size_t... I>
std::variant<T...> first_success_in_order(Results& results, std::index_sequence<I...>) {
  // results: (completion order, exception 0, value 0, exception 1, value 1, ...)
  std::optional<std::variant<T...>> out;
  (void)((!std::get<1 + 2 * I>(results)
              ? (out.emplace(std::in_place_index<I>, std::move(std::get<2 + 2 * I>(results))), true)
              : false) ||
         ...);
  if (out) {
    return std::move(*out);
  }
  std::array<std::exception_ptr, sizeof...(T)> failures{std::get<1 + 2 * I>(results)...};
  std::rethrow_exception(failures[std::get<0>(results)[0]]);
}

}  // namespace detail

// Runs the tasks side by side on the caller's executor until the first of them ends; the others
// are then cancelled and awaited. The answer is the first task *in the order given* that ended
// with a value, even if another ended sooner: when several things happen at one wake-up, the
// earlier branch wins, and a value that was already taken (a reply, a permit) is never lost to a
// later branch. When every task failed, the first failure rethrows. Task results must be
// default-constructible; a task of void answers std::monostate.
template <class... T>
Task<std::variant<typename detail::RaceValue<T>::type...>> race(Task<T>... tasks) {
  static_assert(sizeof...(T) >= 2, "a race needs two tasks");
  Executor ex = co_await asio::this_coro::executor;
  auto results =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_race_value(std::move(tasks)), asio::deferred)...)
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
  co_return detail::first_success_in_order<typename detail::RaceValue<T>::type...>(
      results, std::index_sequence_for<T...>{});
}

// The task's result, or TimedOut when the deadline comes first. A result that is ready at the
// deadline is taken.
template <class T>
Task<Expected<T, TimedOut>> with_deadline(Task<T> task, SteadyClock::time_point deadline) {
  auto winner = co_await race(std::move(task), sleep_until(deadline));
  if (winner.index() == 1) {
    co_return fail(TimedOut{});
  }
  if constexpr (std::is_void_v<T>) {
    co_return Expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(winner));
  }
}

template <class T>
Task<Expected<T, TimedOut>> with_timeout(Task<T> task, SteadyClock::duration timeout) {
  return with_deadline(std::move(task), SteadyClock::now() + timeout);
}

// A periodic tick. The first tick comes one period after construction; a tick that is late is
// not made up: the next one comes one period after the late one.
class Interval {
 public:
  Interval(const Executor& ex, SteadyClock::duration period);

  // Waits for the next tick.
  Task<void> tick();

 private:
  asio::steady_timer timer_;
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

}  // namespace kit
