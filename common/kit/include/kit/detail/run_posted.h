// Runs a callable through some queue of jobs (the blocking pool, the UI thread) and resumes the
// awaiting task with its result.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "kit/asio.h"
#include "kit/oneshot.h"

namespace kit::detail {

// post(job) queues the job and answers whether it was taken. TaskError::failed when f threw;
// TaskError::unavailable when the job was refused or dropped unrun. Cancelling the waiting task
// lets f run on to its end; its result is then dropped.
template <class Post, class F>
auto run_posted(Post post, F f) -> Task<Expected<std::invoke_result_t<F&>, TaskError>> {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto channel = make_oneshot<Expected<Value, TaskError>>();
  OneShotReceiver<Expected<Value, TaskError>> reply = std::move(channel.second);
  bool posted = post([f = std::move(f), tx = std::move(channel.first)]() mutable {
    Expected<Value, TaskError> result = fail(TaskError::failed);
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result = Value{};
      } else {
        result = f();
      }
    } catch (...) {
      // A thread edge: the queue's thread must not see the failure; the waiting task gets it.
    }
    tx.send(std::move(result));
  });
  if (!posted) {
    co_return fail(TaskError::unavailable);
  }
  auto outcome = co_await reply.receive();
  if (!outcome) {
    co_return fail(TaskError::unavailable);
  }
  if (!*outcome) {
    co_return fail(outcome->error());
  }
  if constexpr (std::is_void_v<R>) {
    co_return Expected<void, TaskError>{};
  } else {
    co_return std::move(**outcome);
  }
}

}  // namespace kit::detail
