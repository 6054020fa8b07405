// The client's start-up and shutdown: run and the handlers it registers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "context/app_context.h"
#include "lib/app.h"
#include "platform/shell/shell.h"

namespace client {

namespace auth {
struct AuthConfig;
}

// What start-up takes from outside. The program uses the defaults; test programs replace a
// step to make it fail.
struct StartupSteps {
  std::function<bool()> tls_provider;
  // The registrations of client_builder(); test programs point the services elsewhere.
  std::function<AppBuilder()> registrations;
  std::function<context::AppContext()> build_context;
  std::function<std::unique_ptr<platform::shell::Shell>()> make_shell;
};

StartupSteps default_startup_steps();

// The registrations of start-up, in their order: the managed states, the setup hook, the window
// and exit handlers, the dispatcher and the updater plugin.
AppBuilder client_builder();
// The same with the service clients built from another configuration: in-process tests point
// them at the service double.
AppBuilder client_builder(const auth::AuthConfig& services);

// Starts the client and never returns: the process ends with the event loop's exit code (0), or
// with 101 at a start-up failure. Reads no command-line arguments.
[[noreturn]] void run();
[[noreturn]] void run(StartupSteps steps);

// The setup hook: registers the device-link manager unless one is registered, builds the tray.
common::Expected<void, std::string> setup_app(App& app);

// Every event of every window; acts on "main" only.
void handle_main_window_event(App& app, std::string_view label,
                              platform::shell::WindowEvent& event);

// Clicks on the tray's menu items.
void handle_tray_menu_event(App& app, std::string_view item_id);

// The event loop's Exit event, just before the process ends: after the window-side clean-up, the
// closes of the direct sessions left open, waited for at most api::kQuitCloseLimit.
void handle_exit_event(App& app);

}  // namespace client
