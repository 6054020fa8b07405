// Tests of the record sink: capture, restoring the sink, concurrent writers, and the standard
// sink's one line per record on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "print.h"

namespace {

namespace log = quellor::log;

// Every target name carries the "quellor::" prefix, and Warning prints as "WARN" rather than its
// full name.
TEST(Log, TargetsAndLevelsHaveTheirNames) {
  EXPECT_EQ(log::target_name(log::Target::Resolver), "quellor::resolver");
  EXPECT_EQ(log::target_name(log::Target::Types), "quellor::types");
  EXPECT_EQ(log::target_name(log::Target::Wpad), "quellor::wpad");
  EXPECT_EQ(log::level_name(log::Level::Debug), "DEBUG");
  EXPECT_EQ(log::level_name(log::Level::Info), "INFO");
  EXPECT_EQ(log::level_name(log::Level::Warning), "WARN");
}

// A Capture installs itself as the sink and puts the previous sink back when destroyed. Records
// written while inner is alive reach only inner, so outer sees "one" and "three". Debug records
// are captured too.
TEST(Log, CapturesNestAndPutTheEarlierSinkBack) {
  log::Capture outer;
  log::debug(log::Target::Resolver, "one");
  {
    log::Capture inner;
    log::info(log::Target::Wpad, "two");
    EXPECT_EQ(inner.records(),
              (std::vector<log::Record>{{log::Level::Info, log::Target::Wpad, "two"}}));
  }
  log::warning(log::Target::Types, "three");
  EXPECT_EQ(outer.records(),
            (std::vector<log::Record>{{log::Level::Debug, log::Target::Resolver, "one"},
                                      {log::Level::Warning, log::Target::Types, "three"}}));
  // clear drops what was captured so far while the capture stays installed.
  outer.clear();
  EXPECT_TRUE(outer.records().empty());
}

// Four threads each write 500 records while the main thread switches sinks 200 times. A total of
// 2000 across both counters shows each record reached exactly one sink.
TEST(Log, SinksCanBeSwappedWhileOthersWriteAndNoRecordIsLost) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  const log::Sink to_first = [&first](const log::Record&) { ++first; };
  const log::Sink to_second = [&second](const log::Record&) { ++second; };
  // set_sink returns the sink it replaced. That sink is restored at the end so later tests write
  // through the standard sink again.
  const log::Sink original = log::set_sink(to_first);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        log::info(log::Target::Resolver, "x");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    log::set_sink(i % 2 == 0 ? to_second : to_first);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  log::set_sink(original);
  EXPECT_EQ(first + second, 2000);
}

// Runs fn with standard error sent to a pipe and returns what was written.
template <class Fn>
std::string stderr_of(Fn fn) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Keeps a copy of the real standard error so it can be put back after fn.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // Both write ends, the pipe's own and the one dup2 placed on STDERR_FILENO, are closed by now.
  // That lets read reach end of file instead of blocking.
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  return out;
}

// Each record is written as level, target, ": " and message, then a newline, and debug records are
// dropped. The newline and DEL inside a message are escaped as "\x0a" and "\x7f", so a message
// cannot start a line of its own, while U+3000 passes through unchanged.
TEST(Log, StandardSinkWritesOneLinePerRecordAndDropsDebug) {
  const std::string written = stderr_of([] {
    log::debug(log::Target::Resolver, "not shown");
    log::info(log::Target::Resolver, "WPAD: using DHCP URL http://wpad/wpad.dat");
    log::warning(log::Target::Types, "a\nWARN forged\x7f\u3000ok");
  });
  EXPECT_EQ(written,
            "INFO quellor::resolver: WPAD: using DHCP URL http://wpad/wpad.dat\n"
            "WARN quellor::types: a\\x0aWARN forged\\x7f\u3000ok\n");
}

}  // namespace
