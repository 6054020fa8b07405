// Helpers for the kit's tests: run a task on a runtime and wait, with a deadline, for its result.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "kit/runtime.h"

namespace kit_test {

// Runs task on rt and returns its value; throws when it fails or takes longer than `limit`, so
// that a hang shows up as a failed test, not a stuck one.
template <class T>
T run(kit::Runtime& rt, kit::Task<T> task,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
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

}  // namespace kit_test
