// Tests of the shared helpers: digests, byte order, thread names, parallel work, clocks and line
// writes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/each_in_parallel.h"
#include "common/error.h"
#include "common/little_endian.h"
#include "common/named_thread.h"
#include "common/sha256.h"
#include "common/stderr_line.h"

namespace {

// The span views the string's own storage, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigestsInLowerCaseHex) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // Inputs include the empty text, and a million bytes that take many block updates in one call.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::sha256_hex(c.input), c.hex) << "input size " << c.input.size();
  }
}

TEST(Sha256, IncrementalMatchesOneShotAndRestartsAfterFinish) {
  std::string data(10000, '\0');
  // Each byte is i*31+7 cut to a char, so the data is not one repeated value.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  common::Sha256 h;
  // Uneven pieces, including an empty one, cross every block boundary.
  std::size_t at = 0;
  for (std::size_t piece : {0u, 1u, 63u, 64u, 65u, 1000u}) {
    h.update(bytes_of(std::string_view(data).substr(at, piece)));
    at += piece;
  }
  // The pieces sum to 1193 bytes; the remaining 8807 go in one last update.
  h.update(bytes_of(std::string_view(data).substr(at)));
  EXPECT_EQ(h.finish(), common::sha256(bytes_of(data)));
  // The second finish, with nothing fed since the first, must equal the digest of empty text,
  // which shows that finish restarts the context.
  EXPECT_EQ(common::to_hex(h.finish()), common::sha256_hex(""));
}

TEST(LittleEndian, RoundTripsAndByteLayout) {
  std::vector<std::uint8_t> out;
  common::append_le<std::uint16_t>(out, 0x0102);
  common::append_le<std::uint32_t>(out, 0x03040506u);
  common::append_le<std::uint64_t>(out, 0x0708090A0B0C0D0Eull);
  common::append_le<std::int32_t>(out, -2);
  common::append_le<float>(out, 1.0f);
  const std::vector<std::uint8_t> expected = {
      0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09,
      0x08, 0x07, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(out, expected);
  // The offsets 0, 2, 6, 14 and 18 follow the widths 2, 4, 8, 4 and 4 of the values appended
  // above.
  EXPECT_EQ(common::read_le<std::uint16_t>(out, 0), 0x0102);
  EXPECT_EQ(common::read_le<std::uint32_t>(out, 2), 0x03040506u);
  EXPECT_EQ(common::read_le<std::uint64_t>(out, 6), 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(common::read_le<std::int32_t>(out, 14), -2);
  EXPECT_EQ(common::read_le<float>(out, 18), 1.0f);
}

TEST(LittleEndian, FloatBitsSurviveIncludingNaNPayload) {
  const std::uint32_t nan_bits = 0x7FC00123u;
  std::array<std::uint8_t, 4> buf{};
  // The float's bits are stored and read back unchanged, so a NaN's payload must come through as
  // is.
  common::store_le<float>(buf.data(), std::bit_cast<float>(nan_bits));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(common::load_le<float>(buf.data())), nan_bits);
  common::store_le<float>(buf.data(), -0.0f);
  // Negative zero is the sign bit alone, and its bytes read back as an integer must keep exactly
  // that bit.
  EXPECT_EQ(common::load_le<std::uint32_t>(buf.data()), 0x80000000u);
}

TEST(LittleEndian, ReadsPastTheEndAreRefused) {
  const std::array<std::uint8_t, 4> buf{1, 2, 3, 4};
  EXPECT_TRUE(common::read_le<std::uint32_t>(buf, 0).has_value());
  // Offset 1 with a 4-byte read would end at 5 in a 4-byte buffer.
  EXPECT_FALSE(common::read_le<std::uint32_t>(buf, 1).has_value());
  EXPECT_FALSE(common::read_le<std::uint8_t>(buf, 4).has_value());
  // An offset at the size_t limit, where adding the width would wrap, must be refused too.
  EXPECT_FALSE(common::read_le<std::uint16_t>(buf, std::numeric_limits<std::size_t>::max()));
}

TEST(ThreadName, LongNamesKeepTheirStartWithinFifteenBytes) {
  struct Case {
    std::string name;
    std::string os;
  };
  const Case cases[] = {
      {"", ""},
      {"animation-pipe", "animation-pipe"},
      {"animation-owner", "animation-owner"},        // exactly 15 bytes
      {"quellor-resolver", "quellor-resolve"},       // 16 bytes
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},  // a two-byte character would be split
  };
  for (const auto& c : cases) {
    // Each name must come back at most 15 bytes long; the last case has 14 ASCII bytes and a
    // 2-byte character, so it is cut to 14 rather than split at 15.
    EXPECT_EQ(common::os_thread_name(c.name), c.os) << c.name;
  }
}

TEST(ThreadName, NamedThreadRunsUnderItsName) {
  std::string seen;
  common::NamedThread t("quellor-resolver", [&] { seen = common::current_thread_name(); });
  t.join();
  // The thread sees the shortened name, the same one os_thread_name gives for this input.
  EXPECT_EQ(seen, "quellor-resolve");
  EXPECT_FALSE(t.joinable());
}

TEST(EachInParallel, EveryIndexRunsExactlyOnceWhateverTheLanes) {
  struct Case {
    std::size_t count;
    std::size_t lanes;
  };
  // The cases cover zero items, zero lanes, one lane and more lanes than items.
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{5, 0}, Case{5, 1}, Case{7, 3}, Case{3, 16}}) {
    std::vector<std::atomic<int>> runs(c.count);
    // at() checks the bounds, so an index past the count is caught rather than written out of
    // range.
    common::each_in_parallel("each-test", c.count, c.lanes,
                             [&](std::size_t i) { runs.at(i).fetch_add(1); });
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << c.count << ", lanes " << c.lanes;
    }
  }
}

// Two pieces that each wait for the other can only both finish side by side; a one-lane run would
// have the first give up waiting.
TEST(EachInParallel, TwoLanesRunSideBySideOnNamedThreads) {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::array<bool, 2> met{};
  std::vector<std::string> names;
  common::each_in_parallel("each-test", 2, 2, [&](std::size_t i) {
    std::unique_lock lock(mutex);
    // The names vector is only touched under the lock, since both pieces may run at once.
    names.push_back(common::current_thread_name());
    ++arrived;
    changed.notify_all();
    // Each piece counts itself in, wakes the other and waits up to 30 seconds for both to have
    // arrived.
    met[i] = changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; });
  });
  EXPECT_TRUE(met[0]);
  EXPECT_TRUE(met[1]);
  // Exactly one of the two recorded names must be "each-test".
  EXPECT_EQ(std::count(names.begin(), names.end(), "each-test"), 1);
}

TEST(Clock, ManualClockMovesOnlyWhenToldOrSlept) {
  common::ManualClock clock;
  const auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.sleep_for(std::chrono::milliseconds(5));
  clock.advance(std::chrono::seconds(2));
  // A negative sleep leaves the time alone, so the total is 5 + 2000 + 0 = 2005 ms.
  clock.sleep_for(std::chrono::milliseconds(-1));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2005));
}

TEST(Clock, SteadyClockDoesNotGoBack) {
  auto& clock = common::steady_clock();
  auto a = clock.now();
  clock.sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(clock.now() - a, std::chrono::milliseconds(1));
}

// Each waiter's status and the clock's time when it returned.
struct WaitOutcome {
  std::cv_status status;
  common::MonotonicClock::time_point at;
};

TEST(Clock, ManualWaitsEndWhenAdvanceReachesTheirDeadlinesOrWhenNotified) {
  using namespace std::chrono_literals;
  common::ManualClock clock;
  std::mutex mu;
  // One condition variable per wait: an advance notifies the whole variable of a due wait.
  std::condition_variable cv[3];
  const auto t0 = clock.now();
  auto wait = [&](std::condition_variable& on, common::MonotonicClock::time_point deadline) {
    // The deadline is captured by value because the task outlives the call that received it.
    return std::async(std::launch::async, [&, deadline] {
      std::unique_lock lock(mu);
      const std::cv_status status = clock.wait_until(on, lock, deadline);
      return WaitOutcome{status, clock.now()};
    });
  };

  // A deadline already reached answers at once.
  {
    std::unique_lock lock(mu);
    // The deadline is the present time, so the wait returns at once without blocking.
    EXPECT_EQ(clock.wait_until(cv[0], lock, t0), std::cv_status::timeout);
  }

  // Two deadlines: each wait ends exactly when the time reaches its own. An advance short of a
  // deadline wakes nobody, or the wait would have answered no_timeout.
  auto first = wait(cv[0], t0 + 10ms);
  auto second = wait(cv[1], t0 + 20ms);
  // The advances must come only after both tasks are inside their waits, or one could pass before
  // a wait begins.
  ASSERT_TRUE(clock.await_waiters(2));
  clock.advance(9ms);
  // Nine then one millisecond reach the first deadline exactly, so that wait sees the time at 10
  // ms.
  clock.advance(1ms);
  const WaitOutcome a = first.get();
  EXPECT_EQ(a.status, std::cv_status::timeout);
  EXPECT_EQ(a.at - t0, 10ms);
  // At 10 ms the second wait, due at 20 ms, must still be pending.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  clock.advance(15ms);
  const WaitOutcome b = second.get();
  EXPECT_EQ(b.status, std::cv_status::timeout);
  // One 15 ms advance jumps past the 20 ms deadline, and the waiter sees the time where the jump
  // landed, 25 ms.
  EXPECT_EQ(b.at - t0, 25ms);

  // A notification ends a wait before its deadline.
  auto notified = wait(cv[2], t0 + 1h);
  ASSERT_TRUE(clock.await_waiters(1));
  { std::lock_guard lock(mu); }
  cv[2].notify_all();
  EXPECT_EQ(notified.get().status, std::cv_status::no_timeout);
}

TEST(Clock, ManyAdvancesRacingManyWaitsLoseNoWakeUp) {
  using namespace std::chrono_literals;
  common::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  constexpr int kWaiters = 8;
  const auto t0 = clock.now();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      // The deadlines are 1 to 8 ms after the start, all well inside the 20 ms the advances add up
      // to.
      const auto deadline = t0 + std::chrono::milliseconds(1 + i);
      std::unique_lock lock(mu);
      // A no_timeout answer, such as one from the notifications below, only sends the waiter back
      // to wait; only a timeout ends it.
      while (clock.wait_until(cv, lock, deadline) == std::cv_status::no_timeout) {
      }
    }));
  }
  // Advances from two threads (20 ms in all) while the waits come and go; every wait must end.
  auto mover = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      clock.advance(5us);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    clock.advance(5us);
    // Notifying after each advance makes the waits return and start again while the clock keeps
    // moving.
    cv.notify_all();
  }
  mover.get();
  for (auto& w : waiters) {
    // Each waiter must have finished within ten seconds.
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  }
}

TEST(Clock, SteadyWaitTimesOutAtItsDeadline) {
  using namespace std::chrono_literals;
  auto& clock = common::steady_clock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  const auto deadline = clock.now() + 20ms;
  // The wait is repeated on no_timeout because a wake-up may come before the deadline.
  while (clock.wait_until(cv, lock, deadline) == std::cv_status::no_timeout) {
  }
  EXPECT_GE(clock.now(), deadline);
}

TEST(StderrLine, EachLineArrivesWholeWithItsNewline) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(common::write_line(fds[1], "worker_unavailable"));
  // An empty text still writes a lone newline.
  EXPECT_TRUE(common::write_line(fds[1], ""));
  // Closing the write end lets the read loop below see end of file and stop.
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "worker_unavailable\n\n");
}

TEST(StderrLine, ClosedDescriptorIsReportedNotIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  // Both ends are closed, so the descriptor is no longer open, and the failed write must show up
  // as false.
  EXPECT_FALSE(common::write_line(fds[1], "lost"));
}

TEST(ErrorValues, CodesCompareByText) {
  constexpr common::Code a("invalid_packet");
  common::Expected<int> ok = 3;
  common::Expected<int> bad = common::fail(a);
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad.has_value());
  // A Code built separately from the same text compares equal to the one passed to fail.
  EXPECT_EQ(bad.error(), common::Code("invalid_packet"));
  EXPECT_EQ(bad.error().text(), "invalid_packet");
}

}  // namespace
