// Test support: what a launching shell may leave a process, and what a child process was given
// of it. For the tests that check that nothing but the standard streams and default signals
// reaches a child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace process_test {

// A descriptor without close-on-exec, ignored SIGINT and SIGQUIT (as a shell leaves a background
// job), and SIGUSR1 blocked on the calling thread; all of it undone by undo() or the destructor.
class LauncherLeftovers {
 public:
  LauncherLeftovers() {
    descriptor_ = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
  }
  LauncherLeftovers(const LauncherLeftovers&) = delete;
  LauncherLeftovers& operator=(const LauncherLeftovers&) = delete;
  ~LauncherLeftovers() { undo(); }

  // The inherited descriptor, above the standard streams.
  int descriptor() const { return descriptor_; }

  // Whether SIGUSR1 was still blocked on this thread, as it was left (checked before the undo).
  bool undo() {
    if (undone_) {
      return usr1_kept_;
    }
    undone_ = true;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, &mask);
    usr1_kept_ = sigismember(&mask, SIGUSR1) == 1;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    return usr1_kept_;
  }

 private:
  int descriptor_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
  sigset_t old_mask_{};
  bool undone_ = false;
  bool usr1_kept_ = false;
};

// The descriptors a process holds, as their numbers in text, sorted.
inline std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// One signal set of a process ("SigIgn", "SigBlk", ...), all bits set when it cannot be read.
inline std::uint64_t signal_set(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = status.find("\n" + field + ":\t");
  return at == std::string::npos ? ~std::uint64_t{0}
                                 : std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
}

inline std::uint64_t signal_bit(int signal) {
  return std::uint64_t{1} << (signal - 1);
}

}  // namespace process_test
