// dravik_shell_check (test-only, never installed): the client in the desktop shell with test pages.
//
//   dravik_shell_check [--screenshot PATH] [--end-by tray|closing|signal]
//   dravik_shell_check --scenario frame-clock|background
//
// Runs the client's start-up registrations, permission check and dispatcher in the real desktop
// shell, serving the pages of client/tests/shell_pages instead of the interface; the animation
// commands start the test worker (worker/test_worker) from a folder of this program's own. The
// main page runs its checks (shell_pages/check.js, which end by starting a worker stream) and
// leaves its results in the page; this program reads them, takes a screenshot of the display with
// `import -window root` while both windows are up, and then ends the client as a user would:
// through the tray's "output-quit" item (the default), by closing the developer window and then
// the main one, or by sending itself SIGTERM. A loopback HTTP server of its own counts every
// connection that reaches it: the page's scripts are given its port and must never get through.
//
// Prints one line: {"exitCode":N,"exitHandler":B,"page":{...},"windows":[...],
// "dispatched":[...],"screenshot":"taken"|"failed"|"skipped","trayFolders":[...],
// "worker":{"pid":P,"start":S}|null,"outsideConnections":N}. "page" is what the main page found,
// "dispatched" every call that reached the dispatcher (command and body size, -1 for arguments),
// "exitHandler" whether the client's exit handler ran, "trayFolders" the tray icon folders in
// $XDG_RUNTIME_DIR and "worker" the running worker process (its pid and start time) just before
// the client was ended. Exit code 0 when the page's results were read, 1 on a set-up failure, 2
// for bad usage, 3 when the page did not finish in time.
//
// With --scenario the main window opens "index.html#driven", a test user is signed in, and this
// program drives the page through one scenario instead of the checks, then quits from the tray
// (the background scenario ends by closing the main window). The report then also holds
// "scenario" (what each step saw) and "mainEvents" (the main window's events as the window handler
// got them: kind, and whether a close was prevented):
//   frame-clock  the page paces a frame clock; the main view is reloaded, then its web process
//                ended and the view reloaded, then the page changes its fragment: after each, what
//                the page's pacer saw ("first", "reloaded", "afterWebProcessEnded",
//                "afterHashChange")
//   background   the tray after setup ("trayAfterSetup"), "output-stop" and two
//                avatar_background_take_stop calls ("takeStop"), "output-open" and the tray after
//                it
//                ("trayAfterOpen"), avatar_background_hide ("hide"), then a close of the main
//                window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "animation_pcm/pcm_port.h"
#include "api/native_services.h"
#include "avatar_runtime/background_state.h"
#include "common/named_thread.h"
#include "common/stderr_line.h"
#include "context/app_context.h"
#include "dev_window/dev_window_open.h"
#include "lib/app.h"
#include "lib/desktop.h"
#include "lib/run.h"
#include "lib/tls_provider.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"
#include "platform/shell/desktop_shell.h"
#include "test_worker_pack.h"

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

// A loopback HTTP server that answers every request with a small page and counts the
// connections: nothing of the application may reach it.
class ProbeServer {
 public:
  ProbeServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = common::NamedThread("probe-server", [this] { serve(); });
  }
  ~ProbeServer() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      ++connections_;
      char request[4096];
      pollfd r{client, POLLIN, 0};
      if (::poll(&r, 1, 1000) > 0) {
        (void)::read(client, request, sizeof request);
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
          "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\nreached";
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  common::NamedThread thread_;
};

// A folder holding the test worker as the animation pack, removed at the end.
class TestWorkerFolder {
 public:
  TestWorkerFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/shell-worker-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      ready_ = worker_test::lay_out_test_worker(path_, "normal");
    }
  }
  ~TestWorkerFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ready_ = false;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// This process's worker: the child whose command line is the worker's one argument, with its
// start time (field 22 of its stat file), which tells it from a later process of the same pid.
nlohmann::json running_worker() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream children(read_text(task.path() / "children"));
    int pid = 0;
    while (children >> pid) {
      const std::string proc = "/proc/" + std::to_string(pid);
      if (read_text(proc + "/cmdline") != std::string("morvek", 7)) {
        continue;
      }
      const std::string stat = read_text(proc + "/stat");
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i < 22 && fields >> field; ++i) {
      }
      unsigned long long start = 0;
      fields >> start;
      return {{"pid", pid}, {"start", start}};
    }
  }
  return nullptr;
}

// The tray icon folders in the runtime folder.
nlohmann::json tray_folders() {
  nlohmann::json found = nlohmann::json::array();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(runtime != nullptr ? runtime : "/nonexistent", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("veltaro-tray-")) {
      found.push_back(name);
    }
  }
  return found;
}

struct Observations {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> page;
  nlohmann::json scenario = nullptr;
  nlohmann::json main_events = nlohmann::json::array();
  std::vector<std::string> windows;
  nlohmann::json dispatched = nlohmann::json::array();
  std::string screenshot = "skipped";
  bool loop_ended = false;
  bool exit_handler_ran = false;
  std::vector<std::string> after_developer_closed;
  nlohmann::json tray_folders = nlohmann::json::array();
  nlohmann::json worker = nullptr;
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

// ---- the scenarios ----

using nlohmann::json;
using platform::shell::DesktopShell;

std::string_view event_name(platform::shell::WindowEventKind kind) {
  using K = platform::shell::WindowEventKind;
  switch (kind) {
    case K::close_requested:
      return "close_requested";
    case K::destroyed:
      return "destroyed";
    case K::focus_changed:
      return "focus_changed";
    case K::page_committed:
      return "page_committed";
    case K::web_process_ended:
      return "web_process_ended";
    case K::other:
      break;
  }
  return "other";
}

// Runs f on the UI thread and answers its result; nothing when the loop has ended or did not run
// it in time.
template <class T>
std::optional<T> on_ui(DesktopShell& desktop, std::function<void(std::function<void(T)>)> f) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  if (!desktop.post([f = std::move(f), result] {
        f([result](T value) { result->set_value(std::move(value)); });
      })) {
    return std::nullopt;
  }
  if (future.wait_for(kPageLimit) != std::future_status::ready) {
    return std::nullopt;
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // dropped unrun: the loop has ended
  }
}

// The result of script in the main page as text; nothing when the page could not run it.
std::optional<std::string> evaluate_main(DesktopShell& desktop, const std::string& script) {
  auto text = on_ui<std::optional<std::string>>(
      desktop, [&desktop, script](std::function<void(std::optional<std::string>)> done) {
        desktop.evaluate_script("main", script, std::move(done));
      });
  return text ? *text : std::nullopt;
}

// What the driven page reports of itself; nothing while no driven page is loaded.
std::optional<json> driven_state(DesktopShell& desktop) {
  auto text = evaluate_main(desktop, "window.__drivenState ? window.__drivenState() : ''");
  if (!text || text->empty()) {
    return std::nullopt;
  }
  json state = json::parse(*text, nullptr, false);
  return state.is_discarded() ? std::nullopt : std::optional(std::move(state));
}

// Polls the driven page until done() holds for its state; the last state seen, or null.
json await_page(DesktopShell& desktop, Observations& seen,
                const std::function<bool(const json&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
  json last = nullptr;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(seen.mu);
      if (seen.loop_ended) {
        break;
      }
    }
    if (std::optional<json> state = driven_state(desktop)) {
      last = std::move(*state);
      if (done(last)) {
        return last;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  common::write_stderr_line("dravik_shell_check: the page did not reach the awaited state");
  return last;
}

// The tray icon as the desktop has it, read on the UI thread.
json tray_now(DesktopShell& desktop) {
  auto view = on_ui<json>(desktop, [&desktop](std::function<void(json)> done) {
    auto tray = desktop.tray_view("character-output");
    if (!tray) {
      done(nullptr);
      return;
    }
    json items = json::array();
    for (const auto& item : tray->items) {
      items.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
    }
    done({{"visible", tray->visible}, {"title", tray->title}, {"items", items}});
  });
  return view.value_or(nullptr);
}

// Asks the driven page to call a command and waits for its outcome.
json page_call(DesktopShell& desktop, Observations& seen, const std::string& name,
               const std::string& command) {
  (void)evaluate_main(
      desktop, "window.__call(" + json(name).dump() + ", " + json(command).dump() + ", {}); ''");
  const json state =
      await_page(desktop, seen, [&](const json& s) { return s["outcomes"].contains(name); });
  return state.is_object() ? state["outcomes"].value(name, json()) : json();
}

// The ticks a page's pacer has taken.
int ticks_of(const json& pacer) {
  return pacer.is_object() ? pacer.value("ticks", 0) : 0;
}

// Has the page pace a frame clock and waits until it has two ticks or has stopped.
json pace(DesktopShell& desktop, Observations& seen, const std::string& page_id) {
  (void)evaluate_main(desktop, "window.__pace(); ''");
  return await_page(desktop, seen, [&](const json& s) {
    const json& p = s["pacer"];
    return s["pageId"] == page_id && p.is_object() && !p["open"].is_null() &&
           (ticks_of(p) >= 2 || !p["failure"].is_null() || p["open"].contains("rejected"));
  });
}

// A new document in the main view: the state of the first page whose id is not `before`.
json next_page(DesktopShell& desktop, Observations& seen, const json& before) {
  return await_page(desktop, seen, [&](const json& s) { return s["pageId"] != before; });
}

json frame_clock_scenario(DesktopShell& desktop, Observations& seen) {
  // What a step saw: which page, and its pacer.
  auto step = [](const json& state) -> json {
    if (!state.is_object()) {
      return nullptr;
    }
    return {{"pageId", state["pageId"]}, {"hash", state["hash"]}, {"pacer", state["pacer"]}};
  };
  json out;
  json page = await_page(desktop, seen, [](const json&) { return true; });
  out["first"] = step(pace(desktop, seen, page["pageId"]));

  // The user reloads the page: the old page's teardown never runs.
  desktop.reload_page("main");
  page = next_page(desktop, seen, page["pageId"]);
  out["reloaded"] = step(pace(desktop, seen, page["pageId"]));

  // The page's web process dies and the view is reloaded.
  desktop.end_web_process("main");
  desktop.reload_page("main");
  page = next_page(desktop, seen, page["pageId"]);
  out["afterWebProcessEnded"] = step(pace(desktop, seen, page["pageId"]));

  // A fragment change replaces nothing: the same page pulls on with the same owner.
  const int ticks = ticks_of(out["afterWebProcessEnded"]["pacer"]);
  (void)evaluate_main(desktop, "location.hash = '#driven-moved'; ''");
  out["afterHashChange"] = step(await_page(desktop, seen, [&](const json& s) {
    const json& p = s["pacer"];
    return ticks_of(p) >= ticks + 2 || (p.is_object() && !p["failure"].is_null());
  }));
  return out;
}

json background_scenario(client::App& app, DesktopShell& desktop, Observations& seen) {
  json out;
  (void)await_page(desktop, seen, [](const json&) { return true; });
  out["trayAfterSetup"] = tray_now(desktop);

  // The stop request is recorded by a task on the runtime; the page takes it once.
  desktop.activate_tray_item("character-output", "output-stop");
  const auto background = app.state<client::BackgroundState>();
  out["stopRecorded"] =
      neighbour_test::eventually([&] { return background->stop_requested.load(); }, kPageLimit);
  out["takeStop"] = {page_call(desktop, seen, "take1", "avatar_background_take_stop"),
                     page_call(desktop, seen, "take2", "avatar_background_take_stop")};

  desktop.activate_tray_item("character-output", "output-open");
  out["trayAfterOpen"] = tray_now(desktop);  // read after the click, on the same queue
  out["hide"] = page_call(desktop, seen, "hide", "avatar_background_hide");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string screenshot_path;
  std::string end_by = "tray";
  std::string scenario;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--screenshot" && i + 1 < argc) {
      screenshot_path = argv[++i];
    } else if (flag == "--scenario" && i + 1 < argc &&
               (std::string_view(argv[i + 1]) == "frame-clock" ||
                std::string_view(argv[i + 1]) == "background")) {
      scenario = argv[++i];
    } else if (flag == "--end-by" && i + 1 < argc &&
               (std::string_view(argv[i + 1]) == "tray" ||
                std::string_view(argv[i + 1]) == "closing" ||
                std::string_view(argv[i + 1]) == "signal")) {
      end_by = argv[++i];
    } else {
      common::write_stderr_line(
          "usage: dravik_shell_check [--screenshot PATH] [--end-by tray|closing|signal] "
          "[--scenario frame-clock|background]");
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
  ProbeServer probe;
  const TestWorkerFolder worker_folder;
  if (!worker_folder.ready()) {
    common::write_stderr_line("dravik_shell_check: the test worker could not be laid out");
    return 1;
  }

  Observations seen;
  client::AppBuilder builder = client::client_builder();
  builder.on_window_event(
      [&seen](client::App& app, std::string_view label, platform::shell::WindowEvent& event) {
        client::handle_main_window_event(app, label, event);
        if (label == "main") {
          std::lock_guard lock(seen.mu);
          seen.main_events.push_back(
              {{"kind", event_name(event.kind)}, {"closePrevented", event.close_prevented}});
        }
      });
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
  client::context::AppContext context =
      client::context::build_app_context(client::context::EmbeddedAssets{});
  if (!scenario.empty()) {
    for (platform::shell::WindowConfig& window : context.config.windows) {
      if (window.label == "main") {
        window.page = "index.html#driven";
      }
    }
  }
  auto app = std::move(builder).build(std::move(context), std::move(shell));
  if (!app) {
    common::write_stderr_line("dravik_shell_check: " + app.error());
    return 1;
  }
  if (!scenario.empty()) {
    // The test user: signed in without the network, as a stored sign-in would leave it.
    const auto& auth = (*app)->state<client::NativeServices>()->clients()->auth_state;
    neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
  }
  client::animation::PcmPortEnvironment& pcm = (*app)->state<client::PcmPort>()->environment;
  pcm.resource_directory = [&worker_folder](client::App&) {
    return std::optional<std::string>(worker_folder.path());
  };
  pcm.verify_pack = [&worker_folder](std::string_view)
      -> common::Expected<client::animation::VerifiedAnimationPack, client::animation::PackFailure> {
    return worker_test::test_worker_pack(worker_folder.path());
  };
  const std::string poll_script = "window.__probePort = " + std::to_string(probe.port()) +
                                  "; window.__checkResults || ''";

  common::NamedThread watcher("shell-check", [&] {
    if (!scenario.empty()) {
      json result = scenario == "frame-clock" ? frame_clock_scenario(*desktop, seen)
                                              : background_scenario(**app, *desktop, seen);
      {
        std::lock_guard lock(seen.mu);
        seen.scenario = std::move(result);
        seen.page = "{}";
      }
      if (scenario == "background") {
        desktop->close_window("main");  // no backend session: it goes, and the loop with it
      } else {
        desktop->activate_tray_item("character-output", "output-quit");
      }
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
    std::unique_lock lock(seen.mu);
    while (!seen.page && !seen.loop_ended && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      (void)desktop->post([desktop, &seen, &poll_script] {
        desktop->evaluate_script("main", poll_script,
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
    {
      // What the end must take away: the tray icon's folder, and the worker the page started.
      nlohmann::json worker = running_worker();
      nlohmann::json folders = tray_folders();
      std::lock_guard inner(seen.mu);
      seen.worker = std::move(worker);
      seen.tray_folders = std::move(folders);
    }
    if (end_by == "tray") {
      desktop->activate_tray_item("character-output", "output-quit");
    } else if (end_by == "signal") {
      ::kill(::getpid(), SIGTERM);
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
                                 {"screenshot", seen.screenshot},
                                 {"trayFolders", seen.tray_folders},
                                 {"worker", seen.worker},
                                 {"outsideConnections", probe.connections()},
                                 {"scenario", seen.scenario},
                                 {"mainEvents", seen.main_events}};
  common::write_line(1, report.dump());
  return seen.page ? 0 : 3;
}
