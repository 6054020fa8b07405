// Child processes: what the child sees (argument, environment, folder, streams, descriptors,
// signals), polling, killing, a program that cannot be executed, and a child whose parent is
// killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "launcher_leftovers.h"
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

// Everything the descriptor gives until its end.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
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
  // None of what a launching shell left the parent reaches the child.
  process_test::LauncherLeftovers leftovers;
  ASSERT_GE(leftovers.descriptor(), 3);
  auto ops = proc::system_process_ops();
  auto child = ops->spawn(shell_spec());
  EXPECT_TRUE(leftovers.undo()) << "the parent's own mask is left as it was";
  ASSERT_TRUE(child);
  const std::string proc_dir = "/proc/" + std::to_string(child->pid);

  // Once the shell answers, it has finished starting (its loader has closed what it opened) and
  // waits for its next command.
  const std::string ready = "echo ready\n";
  ASSERT_EQ(::write(child->stdin_pipe.get(), ready.data(), ready.size()),
            static_cast<ssize_t>(ready.size()));
  std::string answer;
  char c;
  while (answer.size() < 6 && ::read(child->stdout_pipe.get(), &c, 1) == 1) {
    answer += c;
  }
  ASSERT_EQ(answer, "ready\n");

  EXPECT_EQ(read_whole(proc_dir + "/cmdline"), std::string("sh", 3));
  EXPECT_EQ(read_whole(proc_dir + "/environ"), "");
  EXPECT_EQ(std::filesystem::read_symlink(proc_dir + "/cwd").string(), folder_);
  EXPECT_EQ(std::filesystem::read_symlink(proc_dir + "/fd/2").string(), "/dev/null");
  EXPECT_EQ(process_test::open_descriptors(child->pid), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(process_test::signal_set(child->pid, "SigIgn"), 0u);
  EXPECT_EQ(process_test::signal_set(child->pid, "SigBlk"), 0u);
  EXPECT_EQ(ops->poll(*child), proc::PollState::running);

  const std::string script = "echo out; echo err >&2; exit 0\n";
  ASSERT_EQ(::write(child->stdin_pipe.get(), script.data(), script.size()),
            static_cast<ssize_t>(script.size()));
  EXPECT_EQ(read_to_end(child->stdout_pipe.get()), "out\n");

  EXPECT_EQ(wait_for_end(*ops, *child), proc::PollState::exited);
  // Reaped: the handle answers no more, and nothing can be signalled through it.
  EXPECT_EQ(ops->poll(*child), proc::PollState::failed);
  EXPECT_FALSE(ops->terminate(*child));
  EXPECT_EQ(::waitpid(child->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildProcessTest, ArgumentsFollowArgvZeroUnchanged) {
  auto ops = proc::system_process_ops();
  proc::SpawnSpec spec = shell_spec();
  // An empty argument and one with spaces arrive as they are, one argv entry each.
  spec.arguments = {"-c", "printf '%s|' \"$0\" \"$@\"", "x", "", "a b"};
  auto child = ops->spawn(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_to_end(child->stdout_pipe.get()), "x||a b|");
  EXPECT_EQ(wait_for_end(*ops, *child), proc::PollState::exited);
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

// The start time of a process in clock ticks since boot (field 22 of its stat file), or nothing
// once it is gone; a zombie waiting for its reaper counts as gone. Together with the pid it names
// one process, even if the pid is used again.
std::optional<unsigned long long> live_start_time(pid_t pid) {
  const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(name_end + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") {
    return std::nullopt;
  }
  std::string skipped;
  for (int field = 4; field < 22; ++field) {
    fields >> skipped;
  }
  unsigned long long start = 0;
  if (!(fields >> start)) {
    return std::nullopt;
  }
  return start;
}

TEST(ChildLifetime, AChildDoesNotOutliveAParentThatIsKilled) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(build_paths::kSpawnParentPath), nullptr};
  char* envp[] = {nullptr};
  pid_t parent = -1;
  const int spawned =
      posix_spawn(&parent, build_paths::kSpawnParentPath, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  // The parent reports its child once the child runs.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) {
    line += c;
  }
  ::close(out[0]);
  const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(child, 0) << line;
  const auto started = live_start_time(child);
  ASSERT_TRUE(started) << "the child runs while its parent lives";

  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  auto alive = [&] { return live_start_time(child) == started; };
  while (alive() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(alive()) << "the child runs on without its parent";
  if (alive()) {
    ::kill(child, SIGKILL);  // nothing of this test stays behind
  }
}

}  // namespace
