// process_spawn_parent (test-only): a parent for the child-lifetime test. Starts /bin/sh through
// the process layer, has it become a long sleep (a child that would not end by itself when its
// input closes), prints the child's pid on one line and waits to be killed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/process/child_process.h"

int main() {
  namespace proc = platform::process;
  proc::UniqueFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  proc::UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!shell || !folder) {
    return 1;
  }
  proc::SpawnSpec spec;
  spec.program_fd = shell.get();
  spec.argv0 = "sh";
  spec.working_directory_fd = folder.get();
  spec.exec_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto child = proc::system_process_ops()->spawn(spec);
  if (!child) {
    return 1;
  }
  const std::string script = "exec /bin/sleep 600\n";
  if (::write(child->stdin_pipe.get(), script.data(), script.size()) !=
      static_cast<ssize_t>(script.size())) {
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid));
  std::fflush(stdout);
  // Killed by the test long before this; the alarm only bounds a test that went wrong.
  ::alarm(120);
  for (;;) {
    ::pause();
  }
}
