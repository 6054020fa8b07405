// Work between the runtime and the UI thread, through an interface the window shell implements.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "kit/asio.h"
#include "kit/detail/run_posted.h"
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
  return detail::run_posted([&ui](Job job) { return ui.post(std::move(job)); }, std::move(f));
}

}  // namespace kit
