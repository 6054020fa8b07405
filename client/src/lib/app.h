// The application: the shell it runs in, its context, managed states, handlers and runtime.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "context/app_context.h"
#include "kit/runtime.h"
#include "platform/shell/invoke.h"
#include "platform/shell/managed_state.h"
#include "platform/shell/shell.h"
#include "updater/updater_plugin.h"

namespace client {

// One command call as the dispatcher gets it: the command name, the payload, the label of the
// calling window and the responder.
using Invocation = platform::shell::Call;

class App;

struct AppHandlers {
  std::function<common::Expected<void, std::string>(App&)> setup;
  std::function<void(App&, std::string_view label, platform::shell::WindowEvent&)> window_event;
  // Answers the call (or starts the task that will) and returns true, or returns false and
  // leaves the call untouched for a name it does not know.
  std::function<bool(App&, Invocation&)> invoke;
  // The loop's Exit event.
  std::function<void(App&)> exit;
};

class App {
 public:
  App(context::AppContext context, platform::shell::StateRegistry states, AppHandlers handlers,
      std::optional<UpdaterPlugin> updater, std::unique_ptr<platform::shell::Shell> shell);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const context::AppContext& context() const { return context_; }
  std::string_view identifier() const { return context_.config.identifier; }

  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }
  platform::shell::StateRegistry& states() { return states_; }

  platform::shell::Shell& shell() { return *shell_; }
  const std::optional<UpdaterPlugin>& updater() const { return updater_; }

  // The asynchronous runtime, started by its first use: nothing runs on it before a command
  // needs it.
  kit::Runtime& runtime();
  bool runtime_started() const;

  // A page's call, on the UI thread: refused unless the calling window is granted the command,
  // then handed to the dispatcher; a name it does not know is refused as well.
  void invoke(Invocation call);

  // Runs the event loop until exit; returns the exit code.
  int run();

 private:
  context::AppContext context_;
  platform::shell::StateRegistry states_;
  AppHandlers handlers_;
  std::optional<UpdaterPlugin> updater_;
  std::unique_ptr<platform::shell::Shell> shell_;

  mutable std::mutex runtime_mu_;
  std::unique_ptr<kit::Runtime> runtime_;  // shut down first when the application goes
};

// Collects what start-up registers, then builds the application from it and the context.
class AppBuilder {
 public:
  // A type registered twice is a programming error that ends the process.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_.manage(std::move(value));
    return *this;
  }
  AppBuilder& setup(std::function<common::Expected<void, std::string>(App&)> hook);
  AppBuilder& on_window_event(
      std::function<void(App&, std::string_view, platform::shell::WindowEvent&)> handler);
  AppBuilder& invoke_handler(std::function<bool(App&, Invocation&)> handler);
  AppBuilder& on_exit(std::function<void(App&)> handler);
  AppBuilder& plugin(UpdaterPlugin updater);

  const platform::shell::StateRegistry& states() const { return states_; }

  // Fails with a readable text when the application cannot be built on this shell.
  common::Expected<std::unique_ptr<App>, std::string> build(
      context::AppContext context, std::unique_ptr<platform::shell::Shell> shell) &&;

 private:
  platform::shell::StateRegistry states_;
  AppHandlers handlers_;
  std::optional<UpdaterPlugin> updater_;
};

}  // namespace client
