// The command line that runs the scripted ANI2 client against a worker program, with the hang
// guards every process test of the worker shares.
#pragma once

#include <string>

#include "build_paths.h"
#include "common/sanitizer_slowdown.h"

namespace morvek::testing {

// How long the client lets the worker run before it kills it, and how long the client itself may
// take: only a worker or client that hangs runs into either. A create verifies and loads every
// resource and a stream runs each window's inference; on a loaded two-core machine a whole script
// takes tens of seconds, and the sanitizer builds several times that.
inline constexpr int kWorkerRunLimitSeconds = 120 * common::kSanitizerSlowdown;
inline constexpr int kClientRunLimitSeconds = kWorkerRunLimitSeconds + 180;

// `arguments` follow the worker's path (the script, and any options); the client's standard error
// is merged into what it prints.
inline std::string scripted_client_command(const std::string& worker,
                                           const std::string& arguments) {
  return "timeout " + std::to_string(kClientRunLimitSeconds) + " /usr/bin/python3 " +
         build_paths::kAni2ClientPath + " --timeout " + std::to_string(kWorkerRunLimitSeconds) +
         " --worker '" + worker + "' " + arguments + " 2>&1";
}

}  // namespace morvek::testing
