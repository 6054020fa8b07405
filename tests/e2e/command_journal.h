// The command journal of dravik-e2e: one JSON line per command call the shell answered, so that a
// road can tell which commands ran, in which order and how they ended, without the journal ever
// holding what they carried (passwords, tokens and questions pass through these commands).
//
// Lines, each one JSON object:
//   {"pid":P}                                   first: the client's process id
//   {"start":S,"end":E,"window":W,"command":C,"request":"json"|"bytes","requestSize":N,
//    "outcome":"json"|"bytes"|"error"|"refused","resultSize":M, ...}
//                                               one per answered call; S and E are monotonic
//                                               milliseconds (CLOCK_MONOTONIC) when the shell
//                                               took the call and answered it; "error" adds
//                                               "code" (the handler's code, or null when its
//                                               failure is not a code); avatar_frame_next adds
//                                               "sequence", a pose batch "windows" and "frames",
//                                               a tail result "tailSize"
//   {"exit":X}                                  last: the exit code the event loop ended with
#pragma once

#include <memory>
#include <string>

#include "platform/shell/call_observer.h"

namespace e2e {

// The journal line of one finished call.
std::string journal_line(const platform::shell::FinishedCall& call);

class CommandJournal final : public platform::shell::CallObserver {
 public:
  // Creates (or truncates) the file, owner-only, and writes the first line; empty, with the
  // reason on standard error, when it cannot.
  static std::shared_ptr<CommandJournal> open(const std::string& path);
  ~CommandJournal() override;
  CommandJournal(const CommandJournal&) = delete;
  CommandJournal& operator=(const CommandJournal&) = delete;

  void call_finished(const platform::shell::FinishedCall& call) override;
  void loop_ended(int exit_code) override;

 private:
  explicit CommandJournal(int fd) : fd_(fd) {}
  // The whole line in one write, so that a reader never sees half of one.
  void write_line(const std::string& line);

  int fd_ = -1;
};

}  // namespace e2e
