// StartTask: how an operation running on the UI thread hands a detached task to the runtime.
#pragma once

#include <functional>
#include <utility>

#include "kit/asio.h"

namespace client::api {

struct StartTask {
  // The runtime's executor, for the channels the task will receive on. Asked for only once a
  // request has passed the checks that need nothing of the runtime.
  std::function<kit::Executor()> executor;
  // Starts the task, detached. Called only once there is a task to start, so that the runtime
  // is not started for a request that is refused before.
  std::function<void(kit::Task<void>)> start;

  void operator()(kit::Task<void> task) const { start(std::move(task)); }
};

}  // namespace client::api
