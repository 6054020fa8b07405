// The start-up thread: builds the application context on a thread with a large stack, and joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "context/app_context.h"

namespace client {

inline constexpr std::size_t kStartupThreadStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "gen-app-context";

struct ContextThreadFailure {
  enum class Kind {
    spawn_failed,    // the thread could not be created; `system_error` says why
    builder_failed,  // the builder threw; its report is already on standard error
    timed_out,       // the builder did not finish within the limit
  };
  Kind kind;
  int system_error = 0;
};

// Runs builder on a new thread named kContextThreadName with a stack of
// kStartupThreadStackBytes, waits for it (at most `limit`) and hands back its context.
common::Expected<context::AppContext, ContextThreadFailure> build_context_on_startup_thread(
    std::function<context::AppContext()> builder, std::chrono::milliseconds limit);

}  // namespace client
