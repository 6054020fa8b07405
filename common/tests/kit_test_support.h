// Helpers for the kit's tests: run a task on a runtime and wait, with a deadline, for its result.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "kit/runtime.h"

namespace kit_test {

// How long run() waits for a task by default: above the shared patience, which is what a test
// hands the task's own waits, so that a wait that runs out is reported by its own check.
inline constexpr std::chrono::steady_clock::duration kRunLimit = 2 * test_support::kPatience;

// Runs task on rt and returns its value; throws when it fails or takes longer than `limit`, so
// that a hang shows up as a failed test, not a stuck one.
template <class T>
T run(kit::Runtime& rt, kit::Task<T> task, std::chrono::steady_clock::duration limit = kRunLimit) {
  auto promise = std::make_shared<std::promise<kit::Expected<T, kit::TaskError>>>();
  auto future = promise->get_future();
  rt.spawn(std::move(task),
           [promise](kit::Expected<T, kit::TaskError> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  auto r = future.get();
  if (!r) {
    throw std::runtime_error(r.error() == kit::TaskError::failed ? "task failed"
                                                                 : "runtime unavailable");
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*r);
  }
}

}  // namespace kit_test

namespace kit_test {

inline kit::RuntimeOptions options(std::size_t workers = 4) {
  kit::RuntimeOptions o;
  o.worker_threads = workers;
  o.name = "kit-test";
  return o;
}

// On a runtime of one worker thread: returns once a job posted now has run. The worker runs what
// it was given before that job first, each task up to its next wait, so a task seen started has
// by then either ended or is waiting; no sleep can promise that on a loaded machine.
inline void settle(kit::Runtime& rt) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> ran_future = ran->get_future();
  ASSERT_TRUE(rt.post([ran] { ran->set_value(); })) << "the runtime refused the job";
  ASSERT_EQ(ran_future.wait_for(test_support::kPatience), std::future_status::ready)
      << "the worker never got to the job";
}

}  // namespace kit_test
