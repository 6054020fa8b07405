// BackgroundState: the background-output flags, all clear at start-up.
#pragma once

#include <atomic>

namespace client {

struct BackgroundState {
  // Set by the tray's stop action from a runtime task; read and cleared in one exchange by the
  // page, so that each request is reported once.
  std::atomic<bool> stop_requested{false};
};

}  // namespace client
