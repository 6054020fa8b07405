// Peer programs that tests talk to over the network, started by the test and stopped by their
// process id when it ends: any installed program, and the Python peers of tests/peers/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "platform/process/child_process.h"

namespace test_support {

// A peer asked to wait for something answers when it happened or when the time the test handed it
// (the patience) ran out; the test reads that answer for this much longer, so that what a failing
// test reports is the peer's "not reached", not a peer that seems to have stopped answering.
inline constexpr std::chrono::seconds kPeerAnswerMargin{10};

struct PeerCommand {
  // The program's absolute path.
  std::string program;
  // The Debian package that installs it, named when the program is missing.
  std::string package;
  std::vector<std::string> arguments;
  // The folder it starts in (absolute).
  std::string working_directory;
};

// One running peer, started through the platform's process layer: an empty environment, its
// standard input and output as pipes, standard error on /dev/null. The process layer kills it
// when the thread that started it ends, so a peer is started on the thread that runs the test.
class PeerProcess {
 public:
  // Throws std::runtime_error when the program is missing (naming its package) or cannot start.
  explicit PeerProcess(const PeerCommand& command);
  // Stops the peer when the test has not.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return child_.pid; }
  // The program's file name, for messages.
  const std::string& name() const { return name_; }

  // The next line of its standard output, without the line feed; throws when none comes within
  // `patience` or the output ends.
  std::string read_line(std::chrono::steady_clock::duration patience = kPatience);
  // Writes the text and a line feed to its standard input.
  void write_line(std::string_view line);

  // Whether it still runs (it is reaped once it has ended).
  bool running();

  // Asks it to end (SIGTERM), waits for it and for every process it started, and kills by id
  // what will not end in time (SIGKILL). Throws when the peer or one of its processes outlived
  // the patience. Once stopped it stays stopped.
  void stop();

 private:
  std::string name_;
  platform::process::ChildProcess child_;
  std::string pending_;  // output read past the last line handed out
  bool stopped_ = false;
};

// Whether a process with this id runs (a zombie does not).
bool process_alive(pid_t pid);

// A port on 127.0.0.1 that nothing listened on a moment ago: bound to port 0 and released.
std::uint16_t free_loopback_port();

// Waits until 127.0.0.1:port accepts a connection; throws when the peer ends first or the
// patience runs out.
void wait_until_accepting(PeerProcess& peer, std::uint16_t port);

// A Python peer (a script of tests/peers/ by its name, or any by its absolute path) run by
// Debian's /usr/bin/python3 (the first python3 on PATH may lack what the peers use). It announces
// its listening port as its first line, {"port": N}, and may then take JSON commands, one line
// each, answered with one JSON line.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, const std::vector<std::string>& arguments,
             const std::string& working_directory);

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  PeerProcess& process() { return process_; }

  // Sends one command and reads its answer, for at most `patience`.
  nlohmann::json request(const nlohmann::json& command,
                         std::chrono::steady_clock::duration patience = kPatience);
  void stop() { process_.stop(); }

 private:
  PeerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
