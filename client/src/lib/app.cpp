// The application object and its builder.
#include "lib/app.h"

#include <utility>

#include "native_api/replies.h"

namespace client {

using platform::shell::Reply;

App::App(context::AppContext context, platform::shell::StateRegistry states, AppHandlers handlers,
         std::optional<UpdaterPlugin> updater, std::unique_ptr<platform::shell::Shell> shell)
    : context_(std::move(context)),
      states_(std::move(states)),
      handlers_(std::move(handlers)),
      updater_(std::move(updater)),
      shell_(std::move(shell)) {}

// The runtime is taken out under the lock, then shut down with the lock released, so shutdown
// never runs while runtime_mu_ is held. The other members are destroyed only after this body
// returns.
App::~App() {
  // Tasks may still use the states and the shell: stop them before anything else goes.
  std::unique_ptr<kit::Runtime> runtime;
  {
    std::lock_guard lock(runtime_mu_);
    runtime = std::move(runtime_);
  }
  if (runtime) {
    runtime->shutdown();
  }
}

// The runtime is created lazily under the lock, so two first callers on different threads get the
// same runtime. It has two worker threads.
kit::Runtime& App::runtime() {
  std::lock_guard lock(runtime_mu_);
  if (!runtime_) {
    kit::RuntimeOptions options;
    options.worker_threads = 2;
    options.name = "runtime";
    runtime_ = std::make_unique<kit::Runtime>(std::move(options));
  }
  return *runtime_;
}

// This is true only once runtime() has been called. handle_exit_event checks it so that exit does
// not start a runtime just to close sessions.
bool App::runtime_started() const {
  std::lock_guard lock(runtime_mu_);
  return runtime_ != nullptr;
}

// The steps run in a fixed order: permission, then the shell's own commands, then the dispatcher.
// A shell command must also be granted to the calling window.
void App::invoke(Invocation call) {
  if (!context_.permissions.resolved.allows(call.command, call.window)) {
    // A name that no manifest knows is unknown rather than forbidden.
    call.responder.respond(
        Reply::refused(context::is_known_command(call.command)
                           ? native_api::not_allowed_text(call.command, call.window)
                           : native_api::unknown_command_text(call.command)));
    return;
  }
  // The events between windows are the shell's own commands.
  if (shell_->serve_shell_command(call)) {
    return;
  }
  // With no dispatcher set, or one that returns false and leaves the call untouched, the call is
  // refused here as an unknown command.
  if (!handlers_.invoke || !handlers_.invoke(*this, call)) {
    call.responder.respond(Reply::refused(native_api::unknown_command_text(call.command)));
  }
}

int App::run() {
  platform::shell::ShellHooks hooks;
  // Each hook captures this, so the App must outlive the shell's loop. A hook whose handler is
  // unset does nothing, and the setup hook then succeeds.
  hooks.setup = [this]() -> common::Expected<void, std::string> {
    if (handlers_.setup) {
      return handlers_.setup(*this);
    }
    return {};
  };
  hooks.window_event = [this](std::string_view label, platform::shell::WindowEvent& event) {
    if (handlers_.window_event) {
      handlers_.window_event(*this, label, event);
    }
  };
  hooks.invoke = [this](Invocation call) { invoke(std::move(call)); };
  hooks.exit = [this] {
    if (handlers_.exit) {
      handlers_.exit(*this);
    }
  };
  // The icon is kSide by kSide, built from the context's rgba bytes, and is set before the loop
  // starts with the configured windows.
  const context::WindowIcon& icon = context_.default_icon;
  shell_->set_default_icon(
      platform::shell::Icon{context::WindowIcon::kSide, context::WindowIcon::kSide, icon.rgba});
  return shell_->run(context_.config.windows, std::move(hooks));
}

AppBuilder& AppBuilder::setup(std::function<common::Expected<void, std::string>(App&)> hook) {
  handlers_.setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(
    std::function<void(App&, std::string_view, platform::shell::WindowEvent&)> handler) {
  handlers_.window_event = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(std::function<bool(App&, Invocation&)> handler) {
  handlers_.invoke = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_exit(std::function<void(App&)> handler) {
  handlers_.exit = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::plugin(UpdaterPlugin updater) {
  updater_ = std::move(updater);
  return *this;
}

// The method is rvalue-qualified and moves the states, handlers and updater out, so a builder
// builds at most one App. A null shell fails with a readable text instead.
common::Expected<std::unique_ptr<App>, std::string> AppBuilder::build(
    context::AppContext context, std::unique_ptr<platform::shell::Shell> shell) && {
  if (!shell) {
    return common::fail(std::string("no window shell is available"));
  }
  return std::make_unique<App>(std::move(context), std::move(states_), std::move(handlers_),
                               std::move(updater_), std::move(shell));
}

}  // namespace client
