// Starting children by fork and fexecve, polling them through their pidfd, killing them.
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::process {
namespace {

// Through syscall(): this C library declares the pidfd calls without C linkage for C++.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool send_kill(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

bool make_pipe(PipeEnds& ends) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return false;
  }
  ends.read.reset(fds[0]);
  ends.write.reset(fds[1]);
  return true;
}

// Marks every descriptor from 3 up close-on-exec, so that nothing but the standard streams
// crosses into the program. Where the kernel lacks close_range's close-on-exec mode, each
// descriptor below the open-file limit is marked one by one.
void mark_inherited_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : rlim_t{1} << 20;
  for (rlim_t fd = 3; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

// Every signal back to its default action and none blocked: an ignored SIGINT or SIGQUIT of
// whoever started the parent, or a signal the parent blocks, is not the program's business.
// Handled signals are reset by exec anyway; ignored ones and the mask would be inherited.
void reset_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &default_action, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the forked child, where only async-signal-safe calls are allowed. Never returns: either
// the program replaces this process, or the child reports errno on the status pipe and exits.
[[noreturn]] void become_program(pid_t parent, int stdin_read, int stdout_write, int null_fd,
                                 int program_fd, int directory_fd, int status_write,
                                 char* const argv[], char* const envp[]) {
  // Every descriptor used below is first lifted above 2, so that none of the dup2 calls onto the
  // standard streams can overwrite another one of them (the parent may run with 0, 1 or 2 closed).
  const int status = ::fcntl(status_write, F_DUPFD_CLOEXEC, 3);
  if (status < 0) {
    ::_exit(127);
  }
  int failure = 0;
  // The child must not outlive whoever started it: it is killed when the thread that forked it
  // ends (the kernel ties the signal to that thread, not to the process). A parent that died
  // before the signal was armed shows as a changed parent id, and the child goes at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    failure = errno;
  } else if (::getppid() != parent) {
    ::_exit(127);
  }
  std::array<int, 5> fds = {stdin_read, stdout_write, null_fd, program_fd, directory_fd};
  for (int& fd : fds) {
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 && failure == 0) {
      failure = errno;
    }
  }
  // dup2 clears close-on-exec on the copies, so exactly 0, 1 and 2 survive the exec: the program
  // descriptor is read by the kernel before the exec closes it.
  if (failure == 0 && (::dup2(fds[0], STDIN_FILENO) < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0 ||
                       ::dup2(fds[2], STDERR_FILENO) < 0 || ::fchdir(fds[4]) != 0)) {
    failure = errno;
  }
  if (failure == 0) {
    mark_inherited_close_on_exec();
    reset_signals();
    ::fexecve(fds[3], argv, envp);
    failure = errno;
  }
  ssize_t ignored = ::write(status, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Reaps a child that is known to be ending (it reported a failed exec and exits right after, or
// it was sent SIGKILL): the kernel ends it without its cooperation, so the wait is short.
void reap_ending(int pidfd) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// Waits until the child has executed its program (the close-on-exec status pipe reaches its end)
// or has reported why not, at most until the deadline. Answers the child's errno, 0 for a
// successful exec, or -1 when the deadline passed first.
int exec_outcome(int status_read, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return -1;
    }
    pollfd p{status_read, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      return -1;
    }
    if (ready <= 0) {
      continue;
    }
    int failure = 0;
    ssize_t n;
    do {
      n = ::read(status_read, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      return 0;
    }
    // The child writes its errno in one piece (well below the pipe's atomic size); anything else
    // tells nothing, and the child is treated as started.
    return n == static_cast<ssize_t>(sizeof failure) && failure > 0 ? failure : -1;
  }
}

class SystemProcessOps final : public ProcessOps {
 public:
  common::Expected<ChildProcess, SpawnFailure> spawn(const SpawnSpec& spec) override {
    if (::fcntl(spec.program_fd, F_GETFD) < 0 || ::fcntl(spec.working_directory_fd, F_GETFD) < 0) {
      return common::fail(SpawnFailure::exec_failed);
    }
    PipeEnds in;
    PipeEnds out;
    PipeEnds status;
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(status)) {
      return common::fail(SpawnFailure::resources);
    }
    UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_fd) {
      return common::fail(SpawnFailure::resources);
    }
    // Everything the child needs is built before the fork: after it, the child may not allocate.
    std::vector<std::string> arguments = spec.arguments;
    std::string argv0 = spec.argv0;
    std::vector<char*> argv = {argv0.data()};
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::array<char*, 1> envp = {nullptr};

    const pid_t parent = ::getpid();
    // Every signal is held back across the fork, so that no handler of this process runs in the
    // child before the child has reset them all; the parent's mask is restored right after.
    sigset_t all;
    sigset_t kept;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &kept);
    const pid_t pid = ::fork();
    if (pid == 0) {
      become_program(parent, in.read.get(), out.write.get(), null_fd.get(), spec.program_fd,
                     spec.working_directory_fd, status.write.get(), argv.data(), envp.data());
    }
    ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    if (pid < 0) {
      return common::fail(SpawnFailure::no_fork);
    }
    in.read.reset();
    out.write.reset();
    status.write.reset();
    null_fd.reset();

    // Nobody else reaps this child, so its id still names it here.
    UniqueFd handle(pidfd_open(pid));
    if (!handle) {
      ::kill(pid, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      return common::fail(SpawnFailure::resources);
    }
    if (exec_outcome(status.read.get(), spec.exec_deadline) > 0) {
      reap_ending(handle.get());
      return common::fail(SpawnFailure::exec_failed);
    }
    ChildProcess child;
    child.pid = pid;
    child.handle = std::move(handle);
    child.stdin_pipe = std::move(in.write);
    child.stdout_pipe = std::move(out.read);
    return child;
  }

  PollState poll(ChildProcess& child) override {
    if (!child.handle) {
      return PollState::failed;
    }
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(child.handle.get()), &info, WEXITED | WNOHANG) == 0) {
        return info.si_pid == 0 ? PollState::running : PollState::exited;
      }
      if (errno != EINTR) {
        return PollState::failed;
      }
    }
  }

  bool terminate(ChildProcess& child) override {
    if (!child.handle) {
      return false;
    }
    return send_kill(child.handle.get());
  }
};

}  // namespace

std::shared_ptr<ProcessOps> system_process_ops() {
  static const std::shared_ptr<ProcessOps> ops = std::make_shared<SystemProcessOps>();
  return ops;
}

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace platform::process
