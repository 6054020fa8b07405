// dravik_failing_start (test-only): starts the client with one start-up step made to fail.
//
// Argument: "context" (the context builder throws), "tls" (no TLS provider) or
// "none" (nothing fails). The shell used records on standard output when it is made and each
// window it creates.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/stderr_line.h"
#include "lib/run.h"
#include "platform/shell/headless_shell.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  client::StartupSteps steps = client::default_startup_steps();
  steps.make_shell = [] {
    common::write_line(1, "shell made");
    platform::shell::HeadlessOptions options;
    options.on_window_created = [](const platform::shell::WindowConfig& w) {
      common::write_line(1, "window created: " + w.label);
    };
    return std::make_unique<platform::shell::HeadlessShell>(std::move(options));
  };
  if (mode == "context") {
    steps.build_context = []() -> client::context::AppContext {
      throw std::runtime_error("the context's literals are broken");
    };
  } else if (mode == "tls") {
    steps.tls_provider = [] { return false; };
  } else if (mode != "none") {
    common::write_stderr_line("usage: dravik_failing_start context|tls|none");
    return 2;
  }
  client::run(std::move(steps));
}
