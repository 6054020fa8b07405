// Child processes for the client's process tests.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace client_test {

// Runs `path` with `args` as argv[1..] and collects stdout and stderr until both pipes reach
// end-of-file or the deadline passes. Any failure before the fork returns the default result:
// exit_code -1, not timed out, nothing captured.
ChildResult run_child(const std::string& path, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these pipe ends from leaking into the exec'd program. The copies dup2 places
  // on 1 and 2 do not carry the flag, so the child still writes to them.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  // The argument vector is built before the fork, so the child only has to call dup2, execv and
  // _exit. Its pointers borrow `path` and `args`, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails, so the result reads exit code 127.
    _exit(127);
  }
  // The parent drops its write ends so that read returns 0 once the child closes its streams.
  // While the parent holds a write end, end-of-file never comes.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are drained in one loop. A child that fills one pipe is never left blocked while
  // the parent waits on the other.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed each turn. At zero or below, the child is killed and
    // reading stops; open read ends are closed just after the loop.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) {
      close(f.fd);
    }
  }
  // A child may close its streams and still run: wait for it within the same deadline.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(2000);
  }
  // A child ended by a signal, including the SIGKILL above, leaves exit_code at -1.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace client_test
