// Runs a program of the build as a child process with a deadline and collects what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace client_test {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Killed when it has not ended within `limit`, which only guards against a hang: a sanitizer
// build of a program on a busy machine may take tens of seconds.
ChildResult run_child(const std::string& path, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace client_test
