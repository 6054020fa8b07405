// dravik_shell_check (test-only, never installed): the client in the desktop shell with test pages.
//
//   dravik_shell_check [--screenshot PATH] [--end-by tray|closing]
//
// Runs the client's start-up registrations, permission check and dispatcher in the real desktop
// shell, serving the pages of client/tests/shell_pages instead of the interface. The main page
// runs its checks (shell_pages/check.js) and leaves its results in the page; this program reads
// them, takes a screenshot of the display with `import -window root` while both windows are up,
// and then ends the client as a user would: through the tray's "output-quit" item (the default),
// or by closing the developer window and then the main one.
//
// Prints one line: {"exitCode":N,"exitHandler":B,"page":{...},"windows":[...],
// "dispatched":[...],"screenshot":"taken"|"failed"|"skipped"}. "page" is what the main page found,
// "dispatched" every call that reached the dispatcher (command and body size, -1 for arguments),
// "exitHandler" whether the client's exit handler ran. Exit code 0 when the page's results were
// read, 1 on a set-up failure, 2 for bad usage, 3 when the page did not finish in time.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/named_thread.h"
#include "common/stderr_line.h"
#include "context/app_context.h"
#include "dev_window/dev_window_open.h"
#include "lib/app.h"
#include "lib/desktop.h"
#include "lib/run.h"
#include "lib/tls_provider.h"
#include "native_api/dispatch.h"
#include "platform/shell/desktop_shell.h"

extern char** environ;

namespace client_test {
const platform::shell::AssetTable& shell_check_assets();  // packed from shell_pages/
}

namespace {

using namespace std::chrono_literals;

// Safety nets only: on a loaded two-core machine the checks take seconds.
constexpr auto kPageLimit = 120s;
constexpr auto kScreenshotLimit = 30s;
constexpr auto kPoll = 100ms;

// Runs `import -window root path` and waits for it, killing it at the limit.
bool take_screenshot(const std::string& path) {
  std::vector<std::string> args = {"import", "-window", "root", path};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "import", nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kScreenshotLimit;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

struct Observations {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> page;
  std::vector<std::string> windows;
  nlohmann::json dispatched = nlohmann::json::array();
  std::string screenshot = "skipped";
  bool loop_ended = false;
  bool exit_handler_ran = false;
  std::vector<std::string> after_developer_closed;
};

// The open windows' labels, read on the UI thread; nothing when the loop has ended.
std::optional<std::vector<std::string>> windows_now(platform::shell::DesktopShell& desktop,
                                                    Observations& seen) {
  auto labels = std::make_shared<std::optional<std::vector<std::string>>>();
  if (!desktop.post([&desktop, &seen, labels] {
        std::lock_guard lock(seen.mu);
        *labels = desktop.window_labels();
        seen.changed.notify_all();
      })) {
    return std::nullopt;
  }
  std::unique_lock lock(seen.mu);
  seen.changed.wait_for(lock, kPageLimit, [&] { return labels->has_value() || seen.loop_ended; });
  return *labels;
}

}  // namespace

int main(int argc, char** argv) {
  std::string screenshot_path;
  std::string end_by = "tray";
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--screenshot" && i + 1 < argc) {
      screenshot_path = argv[++i];
    } else if (flag == "--end-by" && i + 1 < argc &&
               (std::string_view(argv[i + 1]) == "tray" ||
                std::string_view(argv[i + 1]) == "closing")) {
      end_by = argv[++i];
    } else {
      common::write_stderr_line(
          "usage: dravik_shell_check [--screenshot PATH] [--end-by tray|closing]");
      return 2;
    }
  }
  if (!client::ensure_tls_provider()) {
    common::write_stderr_line("dravik_shell_check: no TLS provider");
    return 1;
  }
  platform::shell::DesktopOptions options;
  options.assets = &client_test::shell_check_assets();
  options.content_policy = client::content_security_policy();
  options.program_name = "dravik-shell-check";
  options.stand_in_media_devices = true;
  std::unique_ptr<platform::shell::DesktopShell> shell =
      platform::shell::DesktopShell::create(std::move(options));
  if (!shell) {
    return 1;
  }
  platform::shell::DesktopShell* desktop = shell.get();

  Observations seen;
  client::AppBuilder builder = client::client_builder();
  builder.on_exit([&seen](client::App& app) {
    client::handle_exit_event(app);
    std::lock_guard lock(seen.mu);
    seen.exit_handler_ran = true;
  });
  builder.invoke_handler([&seen](client::App& app, client::Invocation& call) {
    {
      const auto* bytes = std::get_if<platform::shell::Bytes>(&call.payload);
      std::lock_guard lock(seen.mu);
      seen.dispatched.push_back(
          {{"command", call.command},
           {"window", call.window},
           {"bytes", bytes != nullptr ? static_cast<long long>(bytes->size()) : -1}});
    }
    if (call.command == "dev_window_open") {
      auto shared = std::make_shared<client::Invocation>(std::move(call));
      app.runtime().spawn(
          client::dev_window_open(&app),
          [shared](kit::Expected<platform::shell::Reply, kit::TaskError> reply) {
            shared->responder.respond(reply ? std::move(*reply)
                                            : platform::shell::Reply::refused("the task failed"));
          });
      return true;
    }
    return client::native_api::dispatch_command(app, call);
  });
  auto app = std::move(builder).build(
      client::context::build_app_context(client::context::EmbeddedAssets{}), std::move(shell));
  if (!app) {
    common::write_stderr_line("dravik_shell_check: " + app.error());
    return 1;
  }

  common::NamedThread watcher("shell-check", [&] {
    const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
    std::unique_lock lock(seen.mu);
    while (!seen.page && !seen.loop_ended && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      (void)desktop->post([desktop, &seen] {
        desktop->evaluate_script("main", "window.__checkResults || ''",
                                 [&seen](std::optional<std::string> text) {
                                   if (text && !text->empty()) {
                                     std::lock_guard inner(seen.mu);
                                     seen.page = std::move(*text);
                                     seen.changed.notify_all();
                                   }
                                 });
      });
      lock.lock();
      seen.changed.wait_for(lock, kPoll, [&] { return seen.page || seen.loop_ended; });
    }
    if (!seen.page) {
      lock.unlock();
      if (!seen.loop_ended) {
        common::write_stderr_line("dravik_shell_check: the page did not finish in time");
      }
      desktop->request_exit(3);
      return;
    }
    lock.unlock();
    // Both windows are up: which windows, and what the display shows.
    (void)desktop->post([desktop, &seen] {
      std::lock_guard inner(seen.mu);
      seen.windows = desktop->window_labels();
      seen.changed.notify_all();
    });
    lock.lock();
    seen.changed.wait_for(lock, kPageLimit,
                          [&] { return !seen.windows.empty() || seen.loop_ended; });
    lock.unlock();
    if (!screenshot_path.empty()) {
      const bool taken = take_screenshot(screenshot_path);
      std::lock_guard inner(seen.mu);
      seen.screenshot = taken ? "taken" : "failed";
    }
    if (end_by == "tray") {
      desktop->activate_tray_item("character-output", "output-quit");
    } else {
      // The main window stays when the developer window goes; the last one ends the loop.
      desktop->close_window("developer");
      const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
      while (std::chrono::steady_clock::now() < deadline) {
        std::optional<std::vector<std::string>> labels = windows_now(*desktop, seen);
        if (!labels || labels->size() < 2) {
          std::lock_guard inner(seen.mu);
          seen.after_developer_closed = labels.value_or(std::vector<std::string>{});
          break;
        }
        std::this_thread::sleep_for(kPoll);
      }
      desktop->close_window("main");
    }
  });

  const int code = (*app)->run();
  {
    std::lock_guard lock(seen.mu);
    seen.loop_ended = true;
  }
  seen.changed.notify_all();
  watcher.join();
  app->reset();

  std::lock_guard lock(seen.mu);
  nlohmann::json page = nullptr;
  if (seen.page) {
    page = nlohmann::json::parse(*seen.page, nullptr, false);
  }
  const nlohmann::json report = {{"exitCode", code},
                                 {"exitHandler", seen.exit_handler_ran},
                                 {"afterDeveloperClosed", seen.after_developer_closed},
                                 {"page", page},
                                 {"windows", seen.windows},
                                 {"dispatched", seen.dispatched},
                                 {"screenshot", seen.screenshot}};
  common::write_line(1, report.dump());
  return seen.page ? 0 : 3;
}
