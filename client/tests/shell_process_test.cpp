// The desktop shell on a virtual display: page calls, content policy (in pages and workers),
// events between windows, the developer window, and the three ends of the client (the tray's quit,
// closing the last window, SIGTERM), each leaving no tray icon folder and no worker behind, read
// from dravik_shell_check; and dravik without a display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_paths.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Child {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program in a process group of its own, so that at the limit the whole group goes: the
// virtual display, the session bus and the web processes with the program. `before_cleanup`
// looks at what the program left behind before the rest of the group is killed.
Child run_group(const std::vector<std::string>& args, const std::vector<std::string>& env_overrides,
                std::chrono::milliseconds limit,
                const std::function<void(const Child&)>& before_cleanup = {}) {
  Child result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const std::string& e : env_overrides) {
      const auto eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[8192];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        } else {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) {
      close(f.fd);
    }
  }
  if (result.timed_out) {
    kill(-pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  if (before_cleanup) {
    before_cleanup(result);
  }
  // Whatever the display wrapper left behind goes with the group.
  kill(-pid, SIGKILL);
  return result;
}

// A folder of this test, for the web views' data and the screenshot; removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/shell-check-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> desktop_env(const std::string& home) {
  mkdir((home + "/runtime").c_str(), 0700);
  return {"HOME=" + home,
          "XDG_DATA_HOME=" + home + "/data",
          "XDG_CACHE_HOME=" + home + "/cache",
          "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_RUNTIME_DIR=" + home + "/runtime",
          "NO_AT_BRIDGE=1",
          "LIBGL_ALWAYS_SOFTWARE=1",
          "DISPLAY",
          "WAYLAND_DISPLAY"};
}

// The check program's report: its last line that is a JSON object (helpers of the session bus
// may print to the same output before it).
json report_of(const Child& c) {
  std::string_view rest = c.out;
  json report;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with('{')) {
      report = json::parse(line, nullptr, false);
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return report;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the process the report names still runs: the same pid with the same start time, and
// not a zombie waiting for its reaper.
bool still_running(const json& process) {
  if (!process.is_object()) {
    return false;
  }
  const std::string stat = read_text("/proc/" + std::to_string(process["pid"].get<int>()) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return false;
  }
  std::istringstream fields(stat.substr(name_end + 2));
  std::string state;
  fields >> state;
  std::string field;
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start = 0;
  fields >> start;
  return state != "Z" && state != "X" && start == process["start"].get<unsigned long long>();
}

// What an ended client left behind.
struct LeftBehind {
  std::vector<std::string> tray_folders;  // in its runtime folder
  bool worker_running = false;
};

struct ShellCheck {
  Child child;
  json report;
  LeftBehind left;
};

// Runs dravik_shell_check on a virtual display of its own with a session bus.
// `display` is where xvfb-run starts looking for a free display number: the tests of this program
// may run side by side, and two xvfb-run picking the same first free number would collide.
ShellCheck run_shell_check(const ScratchDir& dir, int display,
                           const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      "/usr/bin/xvfb-run",         "-a", "-n",
      std::to_string(display),     "-s", "-screen 0 1280x1024x24",
      "/usr/bin/dbus-run-session", "--", build_paths::kDravikShellCheckPath};
  args.insert(args.end(), extra.begin(), extra.end());
  ShellCheck check;
  check.child = run_group(args, desktop_env(dir.path()), 240s, [&](const Child& c) {
    check.report = report_of(c);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/runtime", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("veltaro-tray-")) {
        check.left.tray_folders.push_back(name);
      }
    }
    // The worker is killed as its client ends; the kernel may take a moment to finish it. The
    // deadline only keeps a broken build from hanging here.
    const json worker = check.report.is_object() ? check.report["worker"] : json();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (still_running(worker) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    check.left.worker_running = still_running(worker);
  });
  return check;
}

// The end of a client that had its tray and a running worker stream: exit code 0 after the exit
// handler, and neither the tray icon's folder nor the worker left.
void expect_clean_end(const ShellCheck& check) {
  const json& r = check.report;
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["exitHandler"], true);
  EXPECT_EQ(r["page"]["pcmStart"], json({{"resolved", nullptr}})) << r["page"].dump();
  EXPECT_TRUE(r["worker"].is_object()) << "a worker ran before the end";
  EXPECT_EQ(r["trayFolders"].size(), 1u) << r["trayFolders"].dump();
  EXPECT_TRUE(check.left.tray_folders.empty()) << check.left.tray_folders.front();
  EXPECT_FALSE(check.left.worker_running) << r["worker"].dump();
}

TEST(DesktopShell, PagesCallThroughThePermissionCheckUnderTheirPolicyAndTheTrayQuits) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string shot = dir.path() + "/screen.png";
  const ShellCheck check = run_shell_check(dir, 140, {"--screenshot", shot});
  const Child& c = check.child;
  ASSERT_FALSE(c.timed_out) << c.err;
  ASSERT_EQ(c.exit_code, 0) << c.out << c.err;
  const json& r = check.report;
  ASSERT_TRUE(r.is_object()) << c.out;
  const json& page = r["page"];
  ASSERT_TRUE(page.is_object()) << c.out;
  ASSERT_FALSE(page.contains("failure")) << page.dump(2);

  // The tray's quit ends the loop with 0 after the exit handler, while both windows are up.
  expect_clean_end(check);
  EXPECT_EQ(r["windows"], json::array({"developer", "main"}));
  EXPECT_EQ(r["screenshot"], "taken");
  struct stat shot_stat {};
  ASSERT_EQ(stat(shot.c_str(), &shot_stat), 0);
  EXPECT_GT(shot_stat.st_size, 1000);

  // Calls from the main page.
  EXPECT_TRUE(page["marker"].get<bool>());
  const json& caps = page["capabilities"]["resolved"];
  EXPECT_EQ(caps["schemaVersion"], 1) << page["capabilities"].dump();
  EXPECT_EQ(caps["maxProbeBytes"], 65536);
  EXPECT_EQ(page["probe"], json({{"resolved", "bytes"}, {"length", 65536}, {"same", true}}));
  EXPECT_EQ(page["probeTooLarge"], json({{"rejected", "probe_too_large"}}));
  EXPECT_EQ(page["probeJson"], json({{"rejected", "probe_requires_bytes"}}));
  // A body of exactly the cap reaches the handler, which answers with its own size code; one
  // byte more is refused by the shell.
  EXPECT_EQ(page["atBodyCap"], json({{"rejected", "probe_too_large"}}));
  EXPECT_NE(page["overBodyCap"]["rejected"].get<std::string>().find("larger than 1048576 bytes"),
            std::string::npos)
      << page["overBodyCap"].dump();
  EXPECT_EQ(page["forbidden"],
            json({{"rejected",
                   "command platform_probe_report is not allowed for the window labelled main"}}));
  EXPECT_EQ(page["emitToAll"],
            json({{"rejected", "command event_emit is not allowed for the window labelled main"}}));
  EXPECT_TRUE(page["unknownTarget"].contains("rejected")) << page["unknownTarget"].dump();

  // The content policy holds: no inline script, no eval, no outside connection.
  EXPECT_EQ(page["inlineScriptRan"], false);
  EXPECT_EQ(page["evalRan"], false);
  EXPECT_EQ(page["outsideFetch"], "failed");
  bool inline_blocked = false;
  bool fetch_blocked = false;
  for (const json& v : page["violations"]) {
    const std::string directive = v["directive"];
    inline_blocked |= directive.starts_with("script-src") && v["blocked"] == "inline";
    fetch_blocked |= directive == "connect-src" && v["blocked"] == "http://127.0.0.1:9/csp-probe";
  }
  EXPECT_TRUE(inline_blocked) << page["violations"].dump();
  EXPECT_TRUE(fetch_blocked) << page["violations"].dump();
  // A worker runs under its own script's policy, which is the same: no eval, and its fetch never
  // reaches the loopback server.
  EXPECT_EQ(page["worker"], json({{"evalRan", false}, {"outsideFetch", "failed"}}));
  EXPECT_EQ(r["outsideConnections"], 0);

  // The microphone, alone, is granted; a camera is not.
  EXPECT_EQ(page["microphone"], json({{"granted", json::array({"audio"})}}));
  EXPECT_EQ(page["camera"], json({{"refused", "NotAllowedError"}}));
  EXPECT_EQ(page["microphoneAndCamera"], json({{"refused", "NotAllowedError"}}));

  // No new windows, no navigation away.
  EXPECT_EQ(page["windowOpenOutside"], "refused");
  EXPECT_EQ(page["windowOpenOwn"], "refused");
  EXPECT_EQ(page["location"], "veltaro://app/index.html");

  // dev_window_open twice at once and once more: all answer null, and there is one window.
  EXPECT_EQ(page["devOpen"],
            json::array({json({{"resolved", nullptr}}), json({{"resolved", nullptr}})}));
  EXPECT_EQ(page["devOpenAgain"], json({{"resolved", nullptr}}));

  // The developer window: only runtime_capabilities and the events; the label is the shell's.
  const json& dev = page["developer"];
  ASSERT_TRUE(dev.is_object()) << page.dump(2);
  ASSERT_FALSE(dev.contains("failure")) << dev.dump(2);
  EXPECT_TRUE(dev["marker"].get<bool>());
  EXPECT_EQ(dev["capabilities"]["resolved"], caps);
  EXPECT_EQ(
      dev["probe"],
      json({{"rejected", "command probe_bytes is not allowed for the window labelled developer"}}));
  EXPECT_EQ(
      dev["apiRequest"],
      json({{"rejected", "command api_request is not allowed for the window labelled developer"}}));
  EXPECT_EQ(dev["devWindowOpen"],
            json({{"rejected",
                   "command dev_window_open is not allowed for the window labelled developer"}}));
  EXPECT_EQ(
      dev["forged"],
      json({{"kind", "refused"},
            {"body", "\"command probe_bytes is not allowed for the window labelled developer\""}}));

  // Events between the windows arrive in order, both ways; none after unlisten.
  json expected = json::array();
  for (int i = 0; i < 40; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(dev["results"], expected);
  json requests = expected;
  requests.push_back(40);
  EXPECT_EQ(page["requests"], requests);

  // What reached the dispatcher, window by window: nothing that the permission check or the
  // body cap refused.
  std::map<std::string, std::vector<std::string>> calls;
  for (const json& d : r["dispatched"]) {
    calls[d["window"].get<std::string>()].push_back(d["command"].get<std::string>() + " " +
                                                    std::to_string(d["bytes"].get<long long>()));
  }
  EXPECT_EQ(calls["main"], (std::vector<std::string>{
                               "runtime_capabilities -1",
                               "probe_bytes 65536",
                               "probe_bytes 65537",
                               "probe_bytes -1",
                               "probe_bytes 1048576",
                               "dev_window_open -1",
                               "dev_window_open -1",
                               "dev_window_open -1",
                               "animation_pcm_start -1",
                           }));
  EXPECT_EQ(calls["developer"], (std::vector<std::string>{"runtime_capabilities -1"}));
  EXPECT_EQ(calls.size(), 2u);
}

TEST(DesktopShell, ClosingTheDeveloperWindowLeavesMainAndClosingMainEndsWithZero) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const ShellCheck check = run_shell_check(dir, 170, {"--end-by", "closing"});
  const Child& c = check.child;
  ASSERT_FALSE(c.timed_out) << c.err;
  ASSERT_EQ(c.exit_code, 0) << c.out << c.err;
  ASSERT_TRUE(check.report.is_object()) << c.out;
  EXPECT_EQ(check.report["afterDeveloperClosed"], json::array({"main"}));
  expect_clean_end(check);
}

TEST(DesktopShell, SigtermEndsTheClientAsTheTraysQuitDoes) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const ShellCheck check = run_shell_check(dir, 200, {"--end-by", "signal"});
  const Child& c = check.child;
  ASSERT_FALSE(c.timed_out) << c.err;
  ASSERT_EQ(c.exit_code, 0) << c.out << c.err;
  ASSERT_TRUE(check.report.is_object()) << c.out;
  expect_clean_end(check);
}

// A scenario's report: the program ended well, with what each step saw.
json scenario_report(const ShellCheck& check) {
  const Child& c = check.child;
  EXPECT_FALSE(c.timed_out) << c.err;
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
  const json& r = check.report;
  if (!r.is_object() || !r["scenario"].is_object()) {
    ADD_FAILURE() << c.out << c.err;
    return json();
  }
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["exitHandler"], true);
  return r;
}

// The main window's events as its handler got them, but focus changes.
std::vector<std::string> main_event_kinds(const json& report) {
  std::vector<std::string> kinds;
  for (const json& e : report["mainEvents"]) {
    if (e["kind"] != "focus_changed") {
      kinds.push_back(e["kind"].get<std::string>());
    }
  }
  return kinds;
}

TEST(DesktopShell, AReloadedOrCrashedMainPageLeavesTheFrameClockToTheNextPage) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const json r = scenario_report(run_shell_check(dir, 230, {"--scenario", "frame-clock"}));
  ASSERT_TRUE(r.is_object());
  const json& s = r["scenario"];
  std::set<std::string> owners;
  std::set<std::string> pages;
  for (const char* step : {"first", "reloaded", "afterWebProcessEnded"}) {
    SCOPED_TRACE(step);
    const json& pacer = s[step]["pacer"];
    ASSERT_TRUE(pacer.is_object()) << s.dump(2);
    // Each new page opens the clock (without the release its open would answer
    // "avatar_frame_owner_active") and pulls ticks from 1 on.
    ASSERT_TRUE(pacer["open"].contains("resolved")) << pacer.dump();
    EXPECT_EQ(pacer["failure"], nullptr) << pacer.dump();
    EXPECT_GE(pacer["ticks"].get<int>(), 2);
    owners.insert(pacer["owner"].get<std::string>());
    pages.insert(s[step]["pageId"].get<std::string>());
  }
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_EQ(pages.size(), 3u);

  // A fragment change is no new page: the same owner pulls on.
  const json& moved = s["afterHashChange"];
  EXPECT_EQ(moved["hash"], "#driven-moved");
  EXPECT_EQ(moved["pageId"], s["afterWebProcessEnded"]["pageId"]);
  EXPECT_EQ(moved["pacer"]["owner"], s["afterWebProcessEnded"]["pacer"]["owner"]);
  EXPECT_EQ(moved["pacer"]["failure"], nullptr) << moved.dump();
  EXPECT_GE(moved["pacer"]["ticks"].get<int>(),
            s["afterWebProcessEnded"]["pacer"]["ticks"].get<int>() + 2);

  // The shell reported each document and the end of the web process, and nothing for the
  // fragment.
  EXPECT_EQ(main_event_kinds(r), (std::vector<std::string>{"page_committed", "page_committed",
                                                           "web_process_ended", "page_committed"}));
}

TEST(DesktopShell, TheTrayOfBackgroundOutputAndItsCommandsWithoutABackendSession) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const json r = scenario_report(run_shell_check(dir, 260, {"--scenario", "background"}));
  ASSERT_TRUE(r.is_object());
  const json& s = r["scenario"];

  // Built at setup, passive, with its title standing for the tooltip and three items in order.
  const json items = json::array({
      {{"id", "output-open"}, {"label", "打开应用"}, {"enabled", true}},
      {{"id", "output-stop"}, {"label", "停止投流并返回"}, {"enabled", true}},
      {{"id", "output-quit"}, {"label", "退出应用"}, {"enabled", true}},
  });
  EXPECT_EQ(s["trayAfterSetup"],
            json({{"visible", false}, {"title", "Veltaro · 设备投流"}, {"items", items}}));
  // "output-stop" is reported to the page once.
  EXPECT_EQ(s["stopRecorded"], true);
  EXPECT_EQ(s["takeStop"], json::array({json({{"resolved", true}}), json({{"resolved", false}})}));
  // "output-open" on a visible main window leaves the tray passive.
  EXPECT_EQ(s["trayAfterOpen"]["visible"], false);
  EXPECT_EQ(s["hide"], json({{"rejected", "avatar_background_inactive"}}));
  // With no backend session a close request goes ahead: the last window goes and the loop ends.
  for (const json& e : r["mainEvents"]) {
    if (e["kind"] == "close_requested") {
      EXPECT_EQ(e["closePrevented"], false);
    }
  }
  const std::vector<std::string> kinds = main_event_kinds(r);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"close_requested", "destroyed"}));
}

TEST(DesktopShell, DravikWithoutADisplayEndsWith101) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Child c = run_group({build_paths::kDravikPath}, desktop_env(dir.path()), 60s);
  ASSERT_FALSE(c.timed_out);
  EXPECT_EQ(c.exit_code, 101);
  EXPECT_NE(c.err.find("cannot open a display"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("client runtime failed: "), std::string::npos) << c.err;
}

}  // namespace
