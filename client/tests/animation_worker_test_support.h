// Helpers of the worker client tests: a folder holding the test worker as "morvek" with its mode
// file, process operations that can be made to misreport, and checks of what a process sees and
// whether it is gone.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "animation_test_support.h"
#include "animation_worker/worker_supervision.h"
#include "common/sanitizer_slowdown.h"
#include "morvek/animation_pack.h"
#include "platform/process/child_process.h"
#include "test_worker_pack.h"

namespace worker_test {

namespace anim = client::animation;
namespace proc = platform::process;
using namespace std::chrono_literals;

// Only keeps a broken build from hanging the run: nothing is asserted about how long things take.
// It stays above the longest deadline of the worker client (a create's), which the sanitizer
// builds stretch, so that a slow worker is told apart by the client and never by this net.
inline constexpr auto kSafetyNet = 60s * common::kSanitizerSlowdown;

inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kSafetyNet;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Gone for good: not running, and not a zombie child of ours either (which this check would reap,
// and report as left behind).
inline bool process_gone(pid_t pid) {
  return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

inline std::string proc_file(pid_t pid, const std::string& name) {
  const auto bytes = animation_test::read_file("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string proc_link(pid_t pid, const std::string& name) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name).string();
}

// A folder with the test worker copied in as "morvek" and its mode file beside it.
class TestWorkerFolder {
 public:
  explicit TestWorkerFolder(const std::string& mode = "normal") {
    EXPECT_TRUE(lay_out_test_worker(dir_.path(), mode)) << dir_.path();
  }

  const std::string& path() const { return dir_.path(); }

  // The pack the client would get from the check.
  anim::VerifiedAnimationPack pack() const {
    anim::VerifiedAnimationPack pack = test_worker_pack(dir_.path());
    EXPECT_EQ(pack.held_files.size(), 2u) << dir_.path();
    return pack;
  }

 private:
  animation_test::ScratchDir dir_;
};

// The real process operations, recording every child, and able to misreport:
// - never_ends: polls answer "running" without asking (a killed process that is never reaped);
// - vanishes: kills are not sent and polls answer "exited" (a process that looks gone but runs
//   on, holding its pipes open).
// Every child's handle is kept, so that the test can end and reap what the client let go of.
class ScriptedOps final : public proc::ProcessOps {
 public:
  std::atomic<bool> never_ends{false};
  std::atomic<bool> vanishes{false};

  common::Expected<proc::ChildProcess, proc::SpawnFailure> spawn(
      const proc::SpawnSpec& spec) override {
    auto child = real_->spawn(spec);
    if (child) {
      std::lock_guard lock(mu_);
      pids_.push_back(child->pid);
      handles_.emplace_back(::fcntl(child->handle.get(), F_DUPFD_CLOEXEC, 3));
    }
    return child;
  }
  proc::PollState poll(proc::ChildProcess& child) override {
    if (vanishes) {
      return proc::PollState::exited;
    }
    if (never_ends) {
      return proc::PollState::running;
    }
    return real_->poll(child);
  }
  bool terminate(proc::ChildProcess& child) override {
    return vanishes ? true : real_->terminate(child);
  }

  std::vector<pid_t> pids() const {
    std::lock_guard lock(mu_);
    return pids_;
  }

  // Kills and reaps every child that is still there (a SIGKILL needs no cooperation).
  void end_all() {
    std::lock_guard lock(mu_);
    for (auto& handle : handles_) {
      ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(handle.get()), &info, WEXITED) != 0 &&
             errno == EINTR) {
      }
    }
    handles_.clear();
  }

 private:
  std::shared_ptr<proc::ProcessOps> real_ = proc::system_process_ops();
  mutable std::mutex mu_;
  std::vector<pid_t> pids_;
  std::vector<platform::files::UniqueFd> handles_;
};

// n body frames: plain values, then unit quaternions (1, 0, 0, 0).
inline std::vector<float> body_frames(std::size_t n) {
  std::vector<float> values(n * 427, 0.0f);
  for (std::size_t f = 0; f < n; ++f) {
    for (std::size_t i = 0; i < 183; ++i) {
      values[f * 427 + i] = 0.01f * static_cast<float>((f + i) % 50);
    }
    for (std::size_t q = 0; q < 61; ++q) {
      values[f * 427 + 183 + 4 * q] = 1.0f;
    }
  }
  return values;
}

inline std::vector<float> face_history() {
  return std::vector<float>(208, 0.5f);
}

inline std::vector<float> samples(std::size_t n, float value = 0.125f) {
  return std::vector<float>(n, value);
}

// What the worker client module keeps process-wide is back to rest.
inline void expect_at_rest() {
  EXPECT_FALSE(anim::worker_slot_taken());
  EXPECT_EQ(anim::stale_worker_count(), 0u);
}

}  // namespace worker_test
