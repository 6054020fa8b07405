// StartTask: how an operation running on the UI thread hands a detached task to the runtime.
#pragma once

#include <functional>

#include "kit/asio.h"

namespace client::api {

// Called only once there is a task to start, so that the runtime is not started for a request
// that is refused.
using StartTask = std::function<void(kit::Task<void>)>;

}  // namespace client::api
