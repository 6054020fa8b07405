// Analysis windows: when they fall due, what they hold, the bounded buffer, and the window counts
// of streams pushed in packets of every size at the accepted rates.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio_intake.h"

namespace morvek {
namespace {

constexpr std::size_t kWindow = kAudioWindowSamples;

// A 15 kHz ramp: sample s holds s + 1, exact in a float for the lengths used here, never 0.
std::vector<float> ramp(std::uint64_t from, std::uint64_t count) {
  std::vector<float> values(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    values[i] = static_cast<float>(from + i + 1);
  }
  return values;
}

// Cuts every due window; each must hold absolute samples 6000k - 7125 to 6000k + 11124 of the ramp
// with zeros before the stream and past total.
int cut_due_windows(ChunkAssembler& assembler) {
  // One buffer for every call: pushing a sample at a time calls this 200,000 times, and filling a
  // new window each time takes minutes in the thread-sanitizer build.
  static std::vector<float> window(kWindow);
  int cut = 0;
  for (;;) {
    const std::uint64_t k = assembler.windows();
    bool produced = false;
    EXPECT_FALSE(assembler.next_audio_window(window, produced));
    if (!produced) {
      return cut;
    }
    ++cut;
    for (std::size_t j = 0; j < kWindow; ++j) {
      const std::int64_t s =
          static_cast<std::int64_t>(6000 * k) - 7125 + static_cast<std::int64_t>(j);
      const float expected = s >= 0 && static_cast<std::uint64_t>(s) < assembler.total()
                                 ? static_cast<float>(s + 1)
                                 : 0.0f;
      if (window[j] != expected) {
        ADD_FAILURE() << "window " << k << " sample " << j << ": " << window[j]
                      << " != " << expected;
        break;
      }
    }
  }
}

TEST(AudioWindow, WindowsFallDueAtTheirLookAheadOrAtTheEnd) {
  struct Case {
    std::uint64_t total;
    int before_end;
    int after_end;  // in all
  };
  const Case cases[] = {
      {0, 0, 0},      {5999, 0, 0},   {6000, 0, 1},    {11124, 0, 1},
      {11125, 1, 1},  {11999, 1, 1},  {12000, 1, 2},   {17124, 1, 2},
      {17125, 2, 2},  {18000, 2, 3},  {23125, 3, 3},   {60000, 9, 10},
      {60001, 9, 10}, {65124, 9, 10}, {65125, 10, 10}, {65999, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    ChunkAssembler assembler;
    ASSERT_FALSE(assembler.append_15k_samples(ramp(0, c.total)));
    EXPECT_EQ(cut_due_windows(assembler), c.before_end);
    assembler.set_end_of_stream();
    cut_due_windows(assembler);
    EXPECT_EQ(assembler.windows(), static_cast<std::uint64_t>(c.after_end));
    EXPECT_EQ(assembler.windows(), c.total / 6000);
  }
}

TEST(AudioWindow, FirstWindowStartsWithSilenceAndHoldsTheFirstSamples) {
  ChunkAssembler assembler;
  ASSERT_FALSE(assembler.append_15k_samples(ramp(0, 11125)));
  std::vector<float> window(kWindow, -1.0f);
  bool produced = false;
  ASSERT_FALSE(assembler.next_audio_window(window, produced));
  ASSERT_TRUE(produced);
  for (std::size_t j = 0; j < 7125; ++j) {
    ASSERT_EQ(window[j], 0.0f) << j;
  }
  for (std::size_t j = 7125; j < kWindow; ++j) {
    ASSERT_EQ(window[j], static_cast<float>(j - 7125 + 1)) << j;
  }
}

TEST(AudioWindow, BufferStaysWithinAboutOneWindow) {
  for (std::size_t push : {1u, 700u, 4096u, 6000u}) {
    SCOPED_TRACE(push);
    ChunkAssembler assembler;
    std::uint64_t total = 0;
    while (total < 200000) {
      ASSERT_FALSE(assembler.append_15k_samples(ramp(total, push)));
      total += push;
      cut_due_windows(assembler);
      // Everything from the next window's first sample on, which is not due yet.
      EXPECT_LT(assembler.buffered(), kWindow);
      EXPECT_EQ(assembler.total() - assembler.base(), assembler.buffered());
    }
    assembler.set_end_of_stream();
    cut_due_windows(assembler);
    EXPECT_EQ(assembler.windows(), total / 6000);
  }
}

TEST(AudioWindow, RefusalsAndReset) {
  ChunkAssembler assembler;
  std::vector<float> short_window(kWindow - 1);
  bool produced = true;
  EXPECT_EQ(assembler.next_audio_window(short_window, produced), Error::kInvalidPacket);
  EXPECT_FALSE(produced);

  ASSERT_FALSE(assembler.append_15k_samples(ramp(0, 100)));
  const std::vector<float> bad = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(assembler.append_15k_samples(bad), Error::kInvalidPacket);
  EXPECT_EQ(assembler.total(), 100u);

  ASSERT_FALSE(assembler.append_15k_samples(ramp(100, 20000)));
  assembler.set_end_of_stream();
  EXPECT_EQ(cut_due_windows(assembler), 3);
  assembler.reset_chunk_assembler();
  EXPECT_EQ(assembler.windows(), 0u);
  EXPECT_EQ(assembler.total(), 0u);
  EXPECT_FALSE(assembler.end_of_stream());
  // Windows restart at k = 0, with the leading silence.
  ASSERT_FALSE(assembler.append_15k_samples(ramp(0, 11125)));
  EXPECT_EQ(cut_due_windows(assembler), 1);
}

// Window counts of whole streams through the resampler and the assembler together. The resampler's
// output count depends only on how much input it has seen, never on how the input was cut (the
// reference test checks that bit for bit for many cuts), so each rate's cumulative output count is
// taken once from the real resampler, one input sample at a time; then the assembler is fed what
// pushes of every size from 1 to 4096 would add, with the dispatcher's one-window-per-packet rule.
class AudioWindowCounts : public ::testing::TestWithParam<std::uint32_t> {};

// Windows due while streaming once total 15 kHz samples have arrived.
std::uint64_t due_while_streaming(std::uint64_t total) {
  return total < 11125 ? 0 : (total - 11125) / 6000 + 1;
}

TEST_P(AudioWindowCounts, HoldForPushesOfEverySize) {
  const std::uint32_t rate = GetParam();
  // About five windows' worth of 15 kHz audio.
  const auto input_total = static_cast<std::uint64_t>(31000.0 * rate / 15000.0) + 64;

  std::vector<std::uint64_t> produced_after(input_total + 1, 0);  // by input samples seen
  std::uint64_t flushed_total = 0;
  {
    SincResampler resampler;
    ASSERT_FALSE(resampler.set_input_rate(rate));
    std::vector<float> sink;
    const std::vector<float> one = {0.5f};
    for (std::uint64_t n = 1; n <= input_total; ++n) {
      ASSERT_FALSE(resampler.resample_to_15k(one, sink));
      produced_after[n] = resampler.produced();
    }
    ASSERT_FALSE(resampler.finish_resampling(sink));
    flushed_total = resampler.produced();
  }

  const std::vector<float> zeros(8192, 0.0f);
  std::vector<float> window(kWindow);
  bool any_push_made_two = false;
  std::uint64_t largest_added = 0;
  ChunkAssembler assembler;
  for (std::uint64_t push = 1; push <= 4096; ++push) {
    assembler.reset_chunk_assembler();
    std::uint64_t seen = 0;
    while (seen < input_total) {
      const std::uint64_t next = std::min(seen + push, input_total);
      const std::uint64_t added = produced_after[next] - produced_after[seen];
      seen = next;
      largest_added = std::max(largest_added, added);
      ASSERT_FALSE(assembler.append_15k_samples(std::span(zeros).first(added)));
      int made = 0;
      for (bool produced = true; produced;) {
        ASSERT_FALSE(assembler.next_audio_window(window, produced));
        made += produced ? 1 : 0;
      }
      ASSERT_EQ(assembler.windows(), due_while_streaming(assembler.total())) << push;
      if (made > 1) {
        // The dispatcher refuses such a packet; it can only happen when it adds over one hop.
        ASSERT_GT(added, kAudioWindowHop) << push;
        any_push_made_two = true;
      }
    }
    ASSERT_FALSE(
        assembler.append_15k_samples(std::span(zeros).first(flushed_total - assembler.total())));
    assembler.set_end_of_stream();
    for (bool produced = true; produced;) {
      ASSERT_FALSE(assembler.next_audio_window(window, produced));
    }
    ASSERT_EQ(assembler.windows(), flushed_total / 6000) << push;
  }
  // A push of at most 4096 samples stays within one window from 10240 Hz up; below, a full-size
  // push adds more than one hop and does complete two windows at some point of the stream.
  if (rate >= 10240) {
    EXPECT_LE(largest_added, kAudioWindowHop);
    EXPECT_FALSE(any_push_made_two);
  } else {
    EXPECT_GT(largest_added, kAudioWindowHop);
    EXPECT_TRUE(any_push_made_two);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioWindowCounts,
                         ::testing::Values(8000u, 11025u, 15000u, 16000u, 44100u, 48000u, 192000u),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

}  // namespace
}  // namespace morvek
