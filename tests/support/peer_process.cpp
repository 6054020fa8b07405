// Peer processes: spawn through the process layer, lines over their pipes, and a stop that
// follows every process the peer started.
#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "build_paths.h"
#include "platform/files/unique_fd.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;
namespace proc = platform::process;
using platform::files::UniqueFd;
using Clock = std::chrono::steady_clock;

// How long a peer has to end after SIGTERM before it is killed.
constexpr auto kStopGrace = 5s;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fields of /proc/<pid>/stat after the command name; empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  // A missing file reads as empty, so a process that is gone has no ')' and gives an empty result.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ')', so the split is made
  // at the last ')'; fields[0] is then field 3 of the stat line.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return {};
  }
  std::istringstream rest(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// A process as the kernel knows it: its id and its start time, so that an id used again by a
// later process is not taken for it.
struct ProcessIdentity {
  pid_t pid;
  std::string start_time;
};

// Returns nullopt both when the process is gone and when it is a zombie, so a dead child that has
// not been reaped already counts as ended.
std::optional<std::string> start_time_of(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  // Field 3 is the state, field 22 the start time.
  if (fields.size() < 20 || fields[0] == "Z") {
    return std::nullopt;
  }
  // With fields[0] being field 3, index 19 is field 22, which is why at least 20 fields are
  // required.
  return fields[19];
}

bool still_there(const ProcessIdentity& process) {
  // A pid now used by another process has a different start time, and a gone process gives
  // nullopt, so both compare unequal.
  return start_time_of(process.pid) == process.start_time;
}

// Every process started by pid, and by those, as they are now.
void collect_descendants(pid_t pid, std::vector<ProcessIdentity>& out) {
  // The error code keeps a process that has already gone from causing a throw; its task folder
  // then yields no entries. Each thread's children file lists the processes that thread started,
  // and a child that vanished between the two reads is skipped.
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::istringstream children(read_file(task.path().string() + "/children"));
    pid_t child = 0;
    while (children >> child) {
      if (auto start = start_time_of(child)) {
        out.push_back({child, *start});
        collect_descendants(child, out);
      }
    }
  }
}

bool send_signal(const UniqueFd& pidfd, int signal) {
  // Signalling through the pidfd reaches this very process even if its pid has since been reused.
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

}  // namespace

PeerProcess::PeerProcess(const PeerCommand& command)
    : name_(std::filesystem::path(command.program).filename().string()) {
  // Checked first so that a missing program is reported with its package rather than as a failed
  // spawn.
  if (::access(command.program.c_str(), X_OK) != 0) {
    throw std::runtime_error(command.program + " is missing: install the Debian package " +
                             command.package + " (./dev setup installs it)");
  }
  UniqueFd program(::open(command.program.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd folder(::open(command.working_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!program || !folder) {
    throw std::runtime_error("cannot open " + command.program + " or its working folder");
  }
  // With SIGPIPE ignored, a write to a peer that has ended fails with an error, which write_line
  // turns into an exception, instead of killing the test.
  proc::ignore_broken_pipe_signal();
  proc::SpawnSpec spec;
  spec.program_fd = program.get();
  spec.argv0 = name_;
  spec.arguments = command.arguments;
  spec.working_directory_fd = folder.get();
  spec.exec_deadline = Clock::now() + kPatience;
  auto child = proc::system_process_ops()->spawn(spec);
  if (!child) {
    throw std::runtime_error("cannot start " + command.program);
  }
  child_ = std::move(*child);
}

PeerProcess::~PeerProcess() {
  // A destructor must not throw, so a failed stop is swallowed here.
  try {
    stop();
  } catch (const std::exception&) {
    // The test that left the peer running has failed already, or fails on its own check.
  }
}

std::string PeerProcess::read_line(Clock::duration patience) {
  const auto give_up = Clock::now() + patience;
  for (;;) {
    // Lines already buffered are returned before any new read: with "a\nb" pending the call
    // returns "a" and keeps "b".
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Truncated to milliseconds for poll, so a remaining time under 1 ms already counts as run
    // out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error(name_ + " did not answer in time");
    }
    pollfd p{child_.stdout_pipe.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // A timeout or an interrupted poll loops back to the deadline check.
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
    // Zero means the peer closed its output; a partial line left in pending_ is not returned.
    if (n <= 0) {
      throw std::runtime_error(name_ + " ended its output");
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void PeerProcess::write_line(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  std::size_t done = 0;
  // A pipe write may take only part of the bytes, so the rest is written until all are done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(child_.stdin_pipe.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      throw std::runtime_error("cannot write to " + name_);
    }
    done += static_cast<std::size_t>(n);
  }
}

bool PeerProcess::running() {
  return proc::system_process_ops()->poll(child_) == proc::PollState::running;
}

void PeerProcess::stop() {
  if (stopped_) {
    return;
  }
  // Set before any step that can throw, so the destructor does not repeat a stop that failed.
  stopped_ = true;
  auto ops = proc::system_process_ops();
  std::vector<ProcessIdentity> descendants;
  // Taken before the signal: once the peer ends, its children are re-parented and no longer listed
  // under it.
  collect_descendants(child_.pid, descendants);
  send_signal(child_.handle, SIGTERM);
  const auto ended = [&] { return ops->poll(child_) != proc::PollState::running; };
  // The peer gets 5 s to end on SIGTERM, then is terminated and given up to kPatience more.
  bool peer_ended = eventually(ended, kStopGrace);
  if (!peer_ended) {
    ops->terminate(child_);
    peer_ended = eventually(ended);
  }
  // What the peer started ends with it (asked by the peer, or on its own when the peer is gone).
  const bool descendants_ended = eventually([&] {
    for (const ProcessIdentity& process : descendants) {
      if (still_there(process)) {
        return false;
      }
    }
    return true;
  });
  // Only processes whose pid still carries the recorded start time are killed, so a reused pid is
  // left alone.
  if (!descendants_ended) {
    for (const ProcessIdentity& process : descendants) {
      if (still_there(process)) {
        ::kill(process.pid, SIGKILL);
      }
    }
  }
  // The pipes are released even when the stop throws just after.
  child_.stdin_pipe.reset();
  child_.stdout_pipe.reset();
  if (!peer_ended || !descendants_ended) {
    throw std::runtime_error(name_ + " or a process it started did not end in time");
  }
}

bool process_alive(pid_t pid) {
  return start_time_of(pid).has_value();
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  if (!ok) {
    throw std::runtime_error("cannot find a free loopback port");
  }
  return ntohs(addr.sin_port);
}

void wait_until_accepting(PeerProcess& peer, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ended = false;
  const bool accepting = eventually([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    // The peer counts as ended only when the probe also failed, so a peer that accepted once and
    // then ended still counts as accepting; each probe opens and closes one connection.
    ended = !connected && !peer.running();
    return connected || ended;
  });
  // Checked before the timeout so that a peer that ended is reported as such.
  if (ended) {
    throw std::runtime_error(peer.name() + " ended at start (port " + std::to_string(port) +
                             "); its configuration or arguments may be refused");
  }
  if (!accepting) {
    throw std::runtime_error(peer.name() + " accepts no connection on port " +
                             std::to_string(port));
  }
}

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& arguments,
                       const std::string& working_directory)
    : process_([&] {
        PeerCommand command{"/usr/bin/python3", "python3", {}, working_directory};
        // A relative script name is resolved in tests/peers of the source tree.
        command.arguments.push_back(script.starts_with('/')
                                        ? script
                                        : std::string(build_paths::kTestPeersDir) + "/" + script);
        command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
        return command;
      }()) {
  // Waits up to kPatience for the announcement; parse or at throws when the line is not JSON or
  // has no port.
  const nlohmann::json first = nlohmann::json::parse(process_.read_line());
  port_ = first.at("port").get<std::uint16_t>();
}

nlohmann::json PythonPeer::request(const nlohmann::json& command, Clock::duration patience) {
  process_.write_line(command.dump());
  // Answers are matched to commands by order alone, one line each.
  return nlohmann::json::parse(process_.read_line(patience));
}

}  // namespace test_support
