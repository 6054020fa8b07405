// Start-up in its fixed order, the setup step, and the end of the process.
#include "lib/run.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "animation_pcm/pcm_port.h"
#include "api/business/quit_close.h"
#include "api/native_services.h"
#include "avatar_assets/avatar_assets.h"
#include "avatar_runtime/backend_state.h"
#include "avatar_runtime/background_output.h"
#include "avatar_runtime/background_state.h"
#include "avatar_runtime/background_tray.h"
#include "avatar_runtime/frame_state.h"
#include "avatar_runtime/probe_state.h"
#include "common/stderr_line.h"
#include "lib/desktop.h"
#include "lib/startup_thread.h"
#include "lib/tls_provider.h"
#include "lib/web_assets.h"
#include "native_api/dispatch.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_pairing.h"
#include "tessary_api/tessary_usb_manager.h"
#include "updater/updater_plugin.h"

namespace client {

namespace {

// The builder only assembles literals; this bound exists so that start-up can never hang on it.
constexpr std::chrono::seconds kContextThreadLimit{30};

// A fatal start-up failure: its message and value on standard error, then exit code 101 at once.
[[noreturn]] void fatal_failure(std::string_view message, std::string_view value) {
  common::write_stderr_line(std::string(message) + ": " + std::string(value));
  std::_Exit(platform::shell::kStartupFailureExit);
}

}  // namespace

StartupSteps default_startup_steps() {
  StartupSteps steps;
  steps.tls_provider = ensure_tls_provider;
  steps.registrations = [] { return client_builder(); };
  steps.build_context = [] { return context::build_app_context(context::EmbeddedAssets{}); };
  steps.make_shell = [] { return make_desktop_shell(embedded_web_assets()); };
  return steps;
}

AppBuilder client_builder() {
  return client_builder(auth::AuthConfig{});
}

AppBuilder client_builder(const auth::AuthConfig& services) {
  AppBuilder builder;
  builder.manage(std::make_shared<FrameState>());
  builder.manage(std::make_shared<ProbeState>());
  builder.manage(std::make_shared<NativeServices>(build_realtime_clients(services)));
  builder.manage(std::make_shared<AvatarAssets>());
  builder.manage(std::make_shared<BackendState>());
  builder.manage(std::make_shared<BackgroundState>());
  builder.setup(setup_app).on_window_event(handle_main_window_event).on_exit(handle_exit_event);
  builder.manage(std::make_shared<PcmPort>());
  builder.invoke_handler(native_api::dispatch_command);
  builder.plugin(build_updater_plugin());
  return builder;
}

void run() {
  run(default_startup_steps());
}

void run(StartupSteps steps) {
  if (!steps.tls_provider()) {
    fatal_failure("client TLS provider unavailable", "client_tls_provider_unavailable");
  }

  AppBuilder builder = steps.registrations();

  auto context = build_context_on_startup_thread(steps.build_context, kContextThreadLimit);
  if (!context) {
    if (context.error().kind == ContextThreadFailure::Kind::spawn_failed) {
      fatal_failure("unable to create thread with 8MiB stack",
                    std::strerror(context.error().system_error));
    }
    common::write_stderr_line("the generated application context failed during creation");
    std::_Exit(platform::shell::kStartupFailureExit);
  }

  auto app = std::move(builder).build(std::move(*context), steps.make_shell());
  if (!app) {
    fatal_failure("client runtime failed", app.error());
  }

  const int code = (*app)->run();
  app->reset();  // the runtime's tasks end and its threads are joined before the process goes
  std::exit(code);
}

common::Expected<void, std::string> setup_app(App& app) {
  app.states().try_manage(std::make_shared<TessaryUsbManager>());
  auto tray = build_background_tray(
      app.shell(), [&app](std::string_view item_id) { handle_tray_menu_event(app, item_id); });
  if (!tray) {
    return common::fail(std::string("the tray icon could not be built"));
  }
  return {};
}

void handle_main_window_event(App& app, std::string_view label,
                              platform::shell::WindowEvent& event) {
  if (label != "main") {
    return;
  }
  switch (event.kind) {
    case platform::shell::WindowEventKind::close_requested:
      // While an avatar backend session is active the window only hides; a failed hide lets the
      // close go on.
      if (auto backend = app.state<BackendState>();
          backend && avatar::backend_session_active(*backend) && app.shell().hide_window(label)) {
        event.prevent_close();
      }
      break;
    case platform::shell::WindowEventKind::destroyed:
      if (auto frame = app.state<FrameState>()) {
        avatar::clear_frame_owner(*frame);
      }
      avatar::close_probe_on_window_event(app);
      break;
    case platform::shell::WindowEventKind::page_committed:
    case platform::shell::WindowEventKind::web_process_ended:
      // The page that owned the frame clock is gone without its teardown (a reload, or a web
      // process that died): its owner would keep the clock, still signed in, from every later
      // page of this window. Clearing it at the commit, not at the start of a navigation, leaves
      // the page its clock when a navigation never commits.
      if (auto frame = app.state<FrameState>()) {
        avatar::clear_frame_owner(*frame);
      }
      break;
    case platform::shell::WindowEventKind::focus_changed:
    case platform::shell::WindowEventKind::other:
      break;
  }
  // The pairing focus gate, after the window's own handling. Setup leaves the pairing side
  // unsupported on this platform; only a ready side has a gate.
  auto manager = app.state<TessaryUsbManager>();
  if (!manager) {
    return;
  }
  auto host = manager->pairing_slot.backend();
  if (!host) {
    return;
  }
  switch (event.kind) {
    case platform::shell::WindowEventKind::focus_changed:
      tessary::tessary_pairing_focus_changed(*(*host)->state, event.focused);
      break;
    case platform::shell::WindowEventKind::close_requested:
      // A close turned into a hide keeps the window, and with it the focus record.
      if (!event.close_prevented) {
        tessary::tessary_pairing_close_requested(*(*host)->state);
      }
      break;
    case platform::shell::WindowEventKind::destroyed:
      tessary::tessary_reset_on_window_event(**host);
      break;
    case platform::shell::WindowEventKind::page_committed:
    case platform::shell::WindowEventKind::web_process_ended:
    case platform::shell::WindowEventKind::other:
      break;
  }
}

void handle_tray_menu_event(App& app, std::string_view item_id) {
  if (item_id == "output-open") {
    (void)avatar::show_main_window(app);
  } else if (item_id == "output-stop") {
    // Not awaited: the task records the stop request and shows the main window again.
    app.runtime().spawn(avatar::background_stop_task(app));
  } else if (item_id == "output-quit") {
    app.shell().request_exit(0);
  }
}

void handle_exit_event(App& app) {
  if (auto frame = app.state<FrameState>()) {
    avatar::clear_frame_owner(*frame);
  }
  avatar::close_probe_on_window_event(app);
  if (auto manager = app.state<TessaryUsbManager>()) {
    tessary::tessary_media_state_clear(manager->media_state);
    // Tears a ready pairing host down before the owner goes, so that no exchange outlives it;
    // then stops a ready owner and joins its thread. Setup builds both sides unsupported on this
    // platform; only tests make them ready.
    if (auto host = manager->pairing_slot.backend()) {
      tessary::tessary_reset_on_window_event(**host);
    }
    if (auto owner = manager->usb_slot.backend()) {
      tessary::tessary_owner_shutdown(**owner);
    }
  }
  // The page that would have closed its conversation's session is gone; without a close the
  // service holds the session and the user's quota until it expires. A runtime that never ran
  // never created one.
  if (auto services = app.state<NativeServices>(); services && app.runtime_started()) {
    api::close_direct_sessions_at_quit(app.runtime(), *services);
  }
}

}  // namespace client
