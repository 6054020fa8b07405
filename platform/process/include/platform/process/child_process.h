// Child processes with piped standard streams: started from an open program descriptor, so that
// what runs is the file that was checked, then polled without waiting and killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/files/unique_fd.h"

namespace platform::process {

using platform::files::UniqueFd;

// What to start. The child always gets an empty environment, its standard input and output as
// pipes to the parent, standard error on /dev/null, none of the parent's other descriptors, and
// every signal at its default action with none blocked. It is killed (SIGKILL) when the thread
// that spawned it ends, even when the whole parent is killed: that thread must outlive the child.
struct SpawnSpec {
  // An open descriptor of the program file; the child executes exactly this file (fexecve).
  int program_fd = -1;
  // The child's argv[0].
  std::string argv0;
  // The arguments after argv[0]; the worker gets none (test peers do).
  std::vector<std::string> arguments;
  // An open descriptor of the folder the child starts in.
  int working_directory_fd = -1;
  // How long spawn waits to learn whether the program could be executed. A child that has not
  // told by then is handed back as started; whatever went wrong shows on its pipes.
  std::chrono::steady_clock::time_point exec_deadline;
};

// One started child. `handle` (a pidfd) names exactly this process for as long as it is held, so a
// kill can never reach another process that later gets the same id. The pipe ends are the
// parent's: the child's standard input to write, its standard output to read.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd handle;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
};

enum class SpawnFailure {
  resources,    // a pipe, /dev/null or the child's handle could not be had
  no_fork,      // the process could not be created
  exec_failed,  // the child could not run the program (it has been reaped)
};

enum class PollState {
  exited,   // the child has ended and has been reaped: its id is free again
  running,  // still alive (or ended but not yet collectable)
  failed,   // the child cannot be asked (no handle, or it was reaped before)
};

// The process operations, as a seam: tests put a child that never ends in front of the real ones.
class ProcessOps {
 public:
  virtual ~ProcessOps() = default;
  virtual common::Expected<ChildProcess, SpawnFailure> spawn(const SpawnSpec& spec) = 0;
  // One look, without waiting.
  virtual PollState poll(ChildProcess& child) = 0;
  // Kills at once (SIGKILL, which the child cannot catch or ignore); false when the signal could
  // not be sent, for instance because the child was already reaped.
  virtual bool terminate(ChildProcess& child) = 0;
};

// The real operations of this system.
std::shared_ptr<ProcessOps> system_process_ops();

// Ignores SIGPIPE for the whole process, so that writing to a pipe whose reader is gone fails with
// EPIPE instead of ending the program. Safe to call more than once.
void ignore_broken_pipe_signal();

}  // namespace platform::process
