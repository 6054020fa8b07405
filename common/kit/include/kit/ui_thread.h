// Work between the runtime and the UI thread, through an interface the window shell implements.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "kit/asio.h"
#include "kit/job.h"
#include "kit/oneshot.h"

namespace kit {

// The UI thread's queue as the shell provides it.
class UiThread {
 public:
  virtual ~UiThread() = default;
  // Queues job to run on the UI thread, from any thread. False when the UI loop takes no more
  // work (the job is dropped unrun); a loop that ends with jobs still queued drops them too.
  virtual bool post(Job job) = 0;
};

// Runs f on the UI thread and resumes the calling task with its result: TaskError::unavailable
// when the UI loop did not run it, TaskError::failed when it threw. Cancelling the waiting task
// does not stop f; its result is then dropped.
template <class F>
auto run_on_ui(UiThread& ui, F f) -> Task<Expected<std::invoke_result_t<F&>, TaskError>> {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto channel = make_oneshot<Expected<Value, TaskError>>();
  OneShotReceiver<Expected<Value, TaskError>> reply = std::move(channel.second);
  bool posted = ui.post([f = std::move(f), tx = std::move(channel.first)]() mutable {
    Expected<Value, TaskError> result = fail(TaskError::failed);
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result = Value{};
      } else {
        result = f();
      }
    } catch (...) {
      // A thread edge: the UI loop must not see the failure; the waiting task gets it.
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

}  // namespace kit
