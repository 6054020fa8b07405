// The private settings store checks and the gsettings child process of the desktop settings tests.
#include "keyfile_test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// The child is given this process's environment, so it writes to the same private store that
// GSETTINGS_BACKEND and XDG_CONFIG_HOME select.
extern char** environ;

namespace proxy_settings_test {

namespace {

// An unset variable and an empty one both come back as "".
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string private_store_problem() {
  if (env("GSETTINGS_BACKEND") != "keyfile") {
    return "GSETTINGS_BACKEND must be \"keyfile\" before the program starts";
  }
  const std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') {
    return "XDG_CONFIG_HOME must name a private folder before the program starts";
  }
  const std::string home = env("HOME");
  if (!home.empty() && (config == home + "/.config" || config == home + "/.config/")) {
    return "XDG_CONFIG_HOME is the user's own configuration folder";
  }
  return {};
}

void clear_private_store() {
  const std::string keyfile = env("XDG_CONFIG_HOME") + "/glib-2.0/settings/keyfile";
  // The result is ignored, so a store with no keyfile yet counts as already cleared.
  std::remove(keyfile.c_str());
}

std::string gsettings_set(const std::string& schema, const std::string& key,
                          const std::string& value) {
  std::vector<std::string> args = {"gsettings", "set", schema, key, value};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    // Each pointer stays valid because args outlives the spawn call below.
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns its error number instead of setting errno, hence
  // strerror(spawned).
  const int spawned = posix_spawnp(&pid, "gsettings", nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    return "cannot start gsettings: " + std::string(std::strerror(spawned));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    // Polling with WNOHANG every 5 ms lets the loop enforce the 10 s limit; a result of 0 means
    // the child is still running.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    if (done < 0 && errno != EINTR) {
      return "waitpid failed: " + std::string(std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child so it does not stay a zombie.
      waitpid(pid, &status, 0);
      return "gsettings did not finish within 10 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both a nonzero exit and death by a signal count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "gsettings set " + schema + " " + key + " " + value + " failed";
  }
  return {};
}

}  // namespace proxy_settings_test
