// Background output mode: the main window, the tray icon and the stop request.
#include "avatar_runtime/background_output.h"

#include "avatar_runtime/background_tray.h"
#include "kit/ui_thread.h"
#include "lib/app.h"

namespace client::avatar {

namespace {
constexpr std::string_view kMainWindow = "main";
}

// The slot guard holds the lock until return, so the session cannot be swapped out between the
// null check and the flag read.
bool backend_session_active(BackendState& state) {
  auto slot = state.session.lock();
  if (slot.poisoned() || !*slot) {
    return false;
  }
  return (*slot)->active.load(std::memory_order_acquire);
}

common::Expected<void> show_main_window(App& app) {
  platform::shell::Shell& shell = app.shell();
  // Short-circuit order: a missing window is never asked to show, and un-minimise and focus are
  // reached only after a successful show.
  if (!shell.has_window(kMainWindow) || !shell.show_window(kMainWindow)) {
    return common::fail(kAvatarBackgroundUnavailable);
  }
  (void)shell.unminimize_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
  return {};
}

kit::Task<void> background_stop_task(App& app) {
  // Without a registered BackgroundState no stop request is recorded, but the main window is still
  // shown.
  if (auto background = app.state<BackgroundState>()) {
    background->stop_requested.store(true, std::memory_order_release);
  }
  (void)co_await kit::run_on_ui(app.shell(), [&app] { (void)show_main_window(app); });
}

common::Expected<void> avatar_background_hide_impl(App& app, BackendState& backend) {
  if (!backend_session_active(backend)) {
    return common::fail(kAvatarBackgroundInactive);
  }
  platform::shell::Shell& shell = app.shell();
  // The tray is shown before the window is hidden, so if hiding fails the icon stays visible
  // beside a shown window.
  if (!shell.set_tray_visible(kBackgroundTrayId, true)) {
    return common::fail(kAvatarBackgroundUnavailable);
  }
  if (!shell.has_window(kMainWindow) || !shell.hide_window(kMainWindow)) {
    return common::fail(kAvatarBackgroundUnavailable);
  }
  return {};
}

common::Expected<void> avatar_background_restore_impl(App& app, BackendState& backend) {
  if (auto shown = show_main_window(app); !shown) {
    return shown;
  }
  // While a session is active the tray icon is left showing after the restore.
  if (!backend_session_active(backend)) {
    auto hidden = app.shell().set_tray_visible(kBackgroundTrayId, false);
    if (!hidden && hidden.error() != platform::shell::ShellError::tray_missing) {
      return common::fail(kAvatarBackgroundUnavailable);
    }
  }
  return {};
}

}  // namespace client::avatar
