// dev_window_open: look up, show and focus, or create the developer window on the UI thread.
#include "dev_window/dev_window_open.h"

#include <chrono>

#include "common/error.h"
#include "dev_window/developer_window.h"
#include "kit/time.h"
#include "kit/ui_thread.h"
#include "lib/app.h"
#include "native_api/replies.h"

namespace client {

namespace {

constexpr common::Code kDevWindowUnavailable{"dev_window_unavailable"};

// A UI thread that has not taken the step by then is stuck; the call then fails rather than
// wait for ever. The step may still run later, and then opens the window all the same.
constexpr std::chrono::seconds kUiStepLimit{10};

// On the UI thread. Every failure of the shell is the one code; its own error is dropped.
bool open_on_ui(platform::shell::Shell& shell) {
  const platform::shell::WindowConfig config = developer_window_config();
  if (shell.has_window(config.label)) {
    // Not recreated, moved or resized; no focus request after a failed show.
    return shell.show_window(config.label) && shell.focus_window(config.label);
  }
  return shell.create_window(config).has_value();
}

}  // namespace

kit::Task<platform::shell::Reply> dev_window_open(App* app) {
  platform::shell::Shell& shell = app->shell();
  auto opened = co_await kit::with_timeout(
      kit::run_on_ui(shell, [s = &shell] { return open_on_ui(*s); }), kUiStepLimit);
  if (!opened || !*opened || !**opened) {
    co_return native_api::reject_code(kDevWindowUnavailable);
  }
  co_return platform::shell::Reply::value("null");
}

}  // namespace client
