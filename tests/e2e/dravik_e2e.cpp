// dravik-e2e (test-only, never installed): the client as a user meets it, with the hooks that an
// end-to-end road drives it through. It runs the product's start-up (`run`, the embedded
// interface, every real handler) with a test configuration taken from its own arguments:
//
//   dravik-e2e [--service-origin=https://HOST:PORT] [--automation] [--mock-capture]
//              [--journal=PATH]
//
//   --service-origin  the one service origin (sign-in, service API, event sockets and the update
//                     channel) in place of the built-in one
//   --automation      WebKit's WebDriver server may drive the windows (the shell's automation
//                     option, named "dravik-e2e"), and every application page records its
//                     content-security-policy violations (page_observer.js)
//   --mock-capture    WebKit's stand-in microphone instead of the machine's
//   --journal=PATH    the command journal (command_journal.h)
//
// Exit codes are the client's (0, 101), and 2 for bad usage. dravik itself reads no arguments.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/auth/auth_state.h"
#include "api/service_endpoint.h"
#include "command_journal.h"
#include "common/stderr_line.h"
#include "lib/desktop.h"
#include "lib/run.h"
#include "lib/web_assets.h"
#include "platform/shell/desktop_shell.h"
#include "updater/updater_plugin.h"

namespace {

constexpr std::string_view kPageObserver =
#include "page_observer_js.inc"
    ;

struct Options {
  std::optional<std::string> service_origin;
  bool automation = false;
  bool mock_capture = false;
  std::optional<std::string> journal;
};

int usage(const std::string& why) {
  common::write_stderr_line("dravik-e2e: " + why);
  common::write_stderr_line(
      "usage: dravik-e2e [--service-origin=https://HOST:PORT] [--automation] [--mock-capture] "
      "[--journal=PATH]");
  return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& why) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value_of = [&a](std::string_view name) -> std::optional<std::string> {
      if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
        return std::string(a.substr(name.size() + 1));
      }
      return std::nullopt;
    };
    if (auto origin = value_of("--service-origin")) {
      if (!client::api::parse_service_origin(*origin)) {
        why = "--service-origin needs an https origin: " + *origin;
        return std::nullopt;
      }
      o.service_origin = std::move(origin);
    } else if (auto path = value_of("--journal")) {
      if (path->empty()) {
        why = "--journal needs a path";
        return std::nullopt;
      }
      o.journal = std::move(path);
    } else if (a == "--automation") {
      o.automation = true;
    } else if (a == "--mock-capture") {
      o.mock_capture = true;
    } else {
      why = "unknown argument " + std::string(a);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const std::optional<Options> options = parse(argc, argv, why);
  if (!options) {
    return usage(why);
  }
  std::shared_ptr<e2e::CommandJournal> journal;
  if (options->journal) {
    journal = e2e::CommandJournal::open(*options->journal);
    if (!journal) {
      return 2;
    }
  }

  client::StartupSteps steps = client::default_startup_steps();
  if (options->service_origin) {
    steps.registrations = [origin = *options->service_origin] {
      client::auth::AuthConfig services;
      services.endpoint = origin;
      client::AppBuilder builder = client::client_builder(services);
      client::UpdaterPlugin updater = client::build_updater_plugin();
      updater.origin = origin;
      builder.plugin(std::move(updater));
      return builder;
    };
  }
  steps.make_shell = [&options, journal]() -> std::unique_ptr<platform::shell::Shell> {
    platform::shell::DesktopOptions desktop =
        client::desktop_options(client::embedded_web_assets());
    if (options->automation) {
      desktop.automation =
          platform::shell::DesktopOptions::Automation{"dravik-e2e", std::string(kPageObserver)};
    }
    desktop.stand_in_media_devices = options->mock_capture;
    desktop.call_observer = journal;
    return platform::shell::DesktopShell::create(std::move(desktop));
  };
  client::run(std::move(steps));
}
