// What the desktop shell tells an observer of its command calls (test programs keep a journal).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/shell/invoke.h"

namespace platform::shell {

// One call the shell took and answered. `reply` carries the answer as the page gets it; an
// observer that keeps a record decides what of it may be kept.
struct FinishedCall {
  std::string_view window;
  std::string_view command;
  bool bytes_request = false;                      // raw bytes, else JSON arguments
  std::size_t request_size = 0;                    // the call's body in bytes
  std::chrono::steady_clock::time_point taken;     // when the shell took the request
  std::chrono::steady_clock::time_point answered;  // when the answer went back to the page
  const Reply& reply;
};

// Runs on the UI thread only.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void call_finished(const FinishedCall& call) = 0;
  // Once, when the loop has ended and everything of the shell is torn down: the code run()
  // returns.
  virtual void loop_ended(int exit_code) = 0;
};

}  // namespace platform::shell
