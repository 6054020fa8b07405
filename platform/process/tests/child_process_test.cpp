// Child processes: what the child sees (argument, environment, folder, streams), polling, killing,
// and a program that cannot be executed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/process/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace proc = platform::process;
using platform::files::UniqueFd;

UniqueFd open_fd(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls until the child has ended; the deadline only keeps a broken build from hanging.
proc::PollState wait_for_end(proc::ProcessOps& ops, proc::ChildProcess& child) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  proc::PollState state = ops.poll(child);
  while (state == proc::PollState::running && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(2ms);
    state = ops.poll(child);
  }
  return state;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = std::filesystem::canonical(pattern).string();
    folder_fd_ = open_fd(folder_, O_RDONLY | O_DIRECTORY);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The shell reads its commands from standard input when it gets no other argument.
  proc::SpawnSpec shell_spec() {
    shell_fd_ = open_fd("/bin/sh", O_RDONLY);
    proc::SpawnSpec spec;
    spec.program_fd = shell_fd_.get();
    spec.argv0 = "sh";
    spec.working_directory_fd = folder_fd_.get();
    spec.exec_deadline = std::chrono::steady_clock::now() + 30s;
    return spec;
  }

  std::string folder_;
  UniqueFd folder_fd_;
  UniqueFd shell_fd_;
};

TEST_F(ChildProcessTest, TheChildGetsOneArgumentNoEnvironmentItsFolderAndPipes) {
  ::setenv("PROCESS_TEST_MARKER", "leaks-if-seen", 1);
  auto ops = proc::system_process_ops();
  auto child = ops->spawn(shell_spec());
  ASSERT_TRUE(child);
  const std::string proc_dir = "/proc/" + std::to_string(child->pid);

  EXPECT_EQ(read_whole(proc_dir + "/cmdline"), std::string("sh", 3));
  EXPECT_EQ(read_whole(proc_dir + "/environ"), "");
  EXPECT_EQ(std::filesystem::read_symlink(proc_dir + "/cwd").string(), folder_);
  EXPECT_EQ(std::filesystem::read_symlink(proc_dir + "/fd/2").string(), "/dev/null");
  EXPECT_EQ(ops->poll(*child), proc::PollState::running);

  const std::string script = "echo out; echo err >&2; exit 0\n";
  ASSERT_EQ(::write(child->stdin_pipe.get(), script.data(), script.size()),
            static_cast<ssize_t>(script.size()));
  std::string output;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(output, "out\n");

  EXPECT_EQ(wait_for_end(*ops, *child), proc::PollState::exited);
  // Reaped: the handle answers no more, and nothing can be signalled through it.
  EXPECT_EQ(ops->poll(*child), proc::PollState::failed);
  EXPECT_FALSE(ops->terminate(*child));
  EXPECT_EQ(::waitpid(child->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildProcessTest, ARunningChildIsKilled) {
  auto ops = proc::system_process_ops();
  auto child = ops->spawn(shell_spec());
  ASSERT_TRUE(child);
  EXPECT_EQ(ops->poll(*child), proc::PollState::running);
  EXPECT_TRUE(ops->terminate(*child));
  EXPECT_EQ(wait_for_end(*ops, *child), proc::PollState::exited);
  char byte;
  EXPECT_EQ(::read(child->stdout_pipe.get(), &byte, 1), 0) << "its output ends with it";
}

TEST_F(ChildProcessTest, AProgramThatCannotRunIsReportedAndLeavesNoChild) {
  const std::string data = folder_ + "/not-a-program";
  std::ofstream(data) << "plain text\n";
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  UniqueFd data_fd = open_fd(data, O_RDONLY);

  auto ops = proc::system_process_ops();
  proc::SpawnSpec spec = shell_spec();
  spec.program_fd = data_fd.get();
  auto child = ops->spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), proc::SpawnFailure::exec_failed);

  spec.program_fd = -1;
  child = ops->spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), proc::SpawnFailure::exec_failed);

  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start leaves no child behind";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildProcessTest, BrokenPipeIsAnErrorNotASignal) {
  proc::ignore_broken_pipe_signal();
  proc::ignore_broken_pipe_signal();
  auto ops = proc::system_process_ops();
  auto child = ops->spawn(shell_spec());
  ASSERT_TRUE(child);
  ASSERT_TRUE(ops->terminate(*child));
  ASSERT_EQ(wait_for_end(*ops, *child), proc::PollState::exited);
  const char byte = 'x';
  EXPECT_EQ(::write(child->stdin_pipe.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
