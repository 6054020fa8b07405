// The 15 kHz resampler: bit-exact against an independent numpy reference, however the input is cut,
// its bounded buffer, and its refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/sinc_resampler.h"
#include "build_paths.h"
#include "common/little_endian.h"

namespace morvek {
namespace {

// One rate's record of the reference output (layout in the reference script).
struct ReferenceCase {
  // Input sample rate of the case, passed to set_input_rate before any push.
  std::uint32_t rate = 0;
  std::vector<float> input;
  // Length of the prefix of output that must already exist once all input has been pushed and
  // before finish_resampling is called.
  std::size_t streaming = 0;  // outputs before the end of stream
  std::vector<float> output;  // streaming outputs, then the flushed ones
};

// Runs the numpy reference script through popen and parses its stdout: records of a 16-byte header
// (four little-endian uint32: rate, input count, streaming count, whole output count), followed by
// that many input floats and then that many output floats.
std::vector<ReferenceCase> load_reference() {
  std::vector<ReferenceCase> cases;
  const std::string command =
      std::string("/usr/bin/python3 ") + build_paths::kAudioResamplerReference;
  FILE* pipe = ::popen(command.c_str(), "r");
  // With no reference process there are no cases, so the main test then also fails its check for
  // at least five cases.
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start the reference";
    return cases;
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  std::size_t n;
  // Reads the whole stdout in 64 KiB chunks until fread returns 0 at end of stream, before
  // anything is parsed.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  // A nonzero exit status is reported, but whatever bytes arrived are still parsed.
  EXPECT_EQ(::pclose(pipe), 0) << "the reference failed";
  std::size_t at = 0;
  // Reads count floats starting at the shared cursor and advances it by 4 each; it has no bounds
  // check of its own and relies on the length check made before it is called.
  auto floats = [&](std::size_t count) {
    std::vector<float> values(count);
    for (float& v : values) {
      v = common::load_le<float>(bytes.data() + at);
      at += 4;
    }
    return values;
  };
  // A record header needs 16 bytes; any shorter remainder ends the loop and is then caught by the
  // check that every byte was consumed.
  while (bytes.size() - at >= 16) {
    ReferenceCase c;
    c.rate = common::load_le<std::uint32_t>(bytes.data() + at);
    const auto count = common::load_le<std::uint32_t>(bytes.data() + at + 4);
    c.streaming = common::load_le<std::uint32_t>(bytes.data() + at + 8);
    // Despite the name, this word is the length of the whole output, streaming part included,
    // which is why all of output is compared after the flush.
    const auto flushed = common::load_le<std::uint32_t>(bytes.data() + at + 12);
    at += 16;
    // count is widened to size_t before the sum, so two large 32-bit counts cannot wrap before the
    // multiplication by 4.
    if (bytes.size() - at < 4 * (std::size_t{count} + flushed)) {
      ADD_FAILURE() << "reference output cut short";
      break;
    }
    c.input = floats(count);
    c.output = floats(flushed);
    cases.push_back(std::move(c));
  }
  // Trailing bytes or a record cut short leave the cursor before the end.
  EXPECT_EQ(at, bytes.size());
  return cases;
}

// The static local runs the script once per test process, on first use, and every test then shares
// the parsed cases.
const std::vector<ReferenceCase>& reference() {
  static const std::vector<ReferenceCase> cases = load_reference();
  return cases;
}

// Index of the first output whose bits differ, or -1.
long first_difference(std::span<const float> got, std::span<const float> want) {
  // Compares bit patterns rather than float values, so 0.0 against -0.0, or two different NaNs,
  // count as differences.
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) {
      return static_cast<long>(i);
    }
  }
  // When one span is a prefix of the other, the first missing index is the difference: got 5 equal
  // values, want 7 gives 5.
  return got.size() == want.size() ? -1 : static_cast<long>(std::min(got.size(), want.size()));
}

// Push sizes, used in turn until the input runs out.
struct PushPlan {
  const char* name;
  std::vector<std::size_t> sizes;
};

std::vector<PushPlan> push_plans() {
  std::vector<std::size_t> random_sizes;
  // A fixed seed gives the same 64 sizes on every run; a size of 0 can be drawn and makes an empty
  // push.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> size(0, 4096);
  for (int i = 0; i < 64; ++i) {
    random_sizes.push_back(size(rng));
  }
  // "whole" uses the largest size_t, which the clamp to the remaining input turns into a single
  // push; the 0 in the third plan checks that an empty push between others changes nothing.
  return {
      {"whole", {std::numeric_limits<std::size_t>::max()}},
      {"one sample at a time", {1}},
      {"sizes near the kernel's reach", {2, 3, 5, 30, 31, 32, 33, 62, 63, 64, 65, 0, 127}},
      {"client-sized pushes", {4096, 4095, 1000, 512}},
      {"random sizes up to 4096", random_sizes},
  };
}

TEST(AudioResampler, MatchesTheReferenceToTheLastBitHoweverTheInputIsCut) {
  ASSERT_GE(reference().size(), 5u);
  for (const ReferenceCase& c : reference()) {
    for (const PushPlan& plan : push_plans()) {
      SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + plan.name);
      SincResampler resampler;
      // set_input_rate returns an optional error, so ASSERT_FALSE means the rate was accepted.
      ASSERT_FALSE(resampler.set_input_rate(c.rate));
      std::vector<float> output;
      std::span<const float> rest(c.input);
      for (std::size_t turn = 0; !rest.empty(); ++turn) {
        // Sizes are used cyclically by turn number and clamped to what is left of the input.
        const std::size_t take = std::min(plan.sizes[turn % plan.sizes.size()], rest.size());
        ASSERT_FALSE(resampler.resample_to_15k(rest.first(take), output));
        rest = rest.subspan(take);
        // Only the input that later outputs still reach is kept: the kernel spans 63 samples.
        EXPECT_LE(resampler.buffered(), 66u);
        // base is the absolute index of the oldest kept input sample, so what is buffered must be
        // exactly the span from base to total.
        EXPECT_EQ(resampler.total() - resampler.base(), resampler.buffered());
      }
      // Before the flush the count must match exactly, not only as a prefix.
      ASSERT_EQ(output.size(), c.streaming);
      EXPECT_EQ(first_difference(output, std::span(c.output).first(c.streaming)), -1);
      // The flush appends to the same vector, so afterwards it must equal the reference's whole
      // output.
      ASSERT_FALSE(resampler.finish_resampling(output));
      EXPECT_EQ(first_difference(output, c.output), -1);
      EXPECT_EQ(resampler.produced(), c.output.size());
    }
  }
}

// Outputs exist up to the input position total - 32 while streaming and total + 30 after the flush:
// counted here with exact integers, apart from the resampler's floating-point stop rule.
std::uint64_t streaming_outputs(std::uint64_t total, std::uint32_t rate) {
  // Example at 48000 Hz: total 31 gives 0 outputs, total 32 gives 1, and total 40000 gives 39968 ×
  // 15000 / 48000 + 1 = 12491.
  return total < 32 ? 0 : (total - 32) * 15000 / rate + 1;
}
std::uint64_t flushed_outputs(std::uint64_t total, std::uint32_t rate) {
  // Example at 48000 Hz: total 40000 gives 40030 × 15000 / 48000 = 12509 (rounded down), plus 1,
  // so 12510.
  return (total + 30) * 15000 / rate + 1;
}

TEST(AudioResampler, OutputCountsFollowTheKernelsReach) {
  // These rates include both ends of the accepted range, 8000 and 192000.
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
    SCOPED_TRACE(rate);
    SincResampler resampler;
    ASSERT_FALSE(resampler.set_input_rate(rate));
    std::vector<float> output;
    const std::vector<float> one = {0.25f};
    for (std::uint64_t total = 1; total <= 40000; ++total) {
      ASSERT_FALSE(resampler.resample_to_15k(one, output));
      // Pushing one sample at a time checks the count after every single input sample, not only at
      // chunk boundaries.
      ASSERT_EQ(resampler.produced(), streaming_outputs(total, rate)) << total;
    }
    ASSERT_FALSE(resampler.finish_resampling(output));
    EXPECT_EQ(resampler.produced(), flushed_outputs(40000, rate));
    EXPECT_EQ(output.size(), resampler.produced());
  }
  // At 48000 Hz the flush adds about 10 outputs beyond total x 15000 / 48000.
  EXPECT_EQ(flushed_outputs(48000, 48000) - 15000, 10u);
}

TEST(AudioResampler, FifteenKilohertzPassesThroughUnchanged) {
  SincResampler resampler;
  // At 15000 Hz the input is copied straight through: nothing is buffered, and even the tiny 1e-30
  // value comes out unchanged.
  ASSERT_FALSE(resampler.set_input_rate(15000));
  const std::vector<float> input = {0.5f, -0.25f, 1e-30f, 3.0f};
  std::vector<float> output;
  ASSERT_FALSE(resampler.resample_to_15k(input, output));
  EXPECT_EQ(output, input);
  EXPECT_EQ(resampler.buffered(), 0u);
  EXPECT_EQ(resampler.produced(), 4u);
  // The flush adds nothing at this rate, because no input was held back.
  ASSERT_FALSE(resampler.finish_resampling(output));
  EXPECT_EQ(output, input);
}

TEST(AudioResampler, RatesOutsideTheRangeAreRefused) {
  struct Case {
    std::uint32_t rate;
    MaybeError expected;
  };
  // Each bound is checked on both sides; a refused rate leaves input_rate at 0.
  for (const Case& c :
       {Case{0, Error::kInvalidPacket}, Case{7999, Error::kInvalidPacket}, Case{8000, std::nullopt},
        Case{192000, std::nullopt}, Case{192001, Error::kInvalidPacket}}) {
    SCOPED_TRACE(c.rate);
    SincResampler resampler;
    EXPECT_EQ(resampler.set_input_rate(c.rate), c.expected);
    EXPECT_EQ(resampler.input_rate(), c.expected ? 0u : c.rate);
  }
}

TEST(AudioResampler, RefusedPushesLeaveEverythingAsItWas) {
  std::vector<float> output;
  SincResampler unset;
  // With no rate set, both pushing and flushing are refused.
  EXPECT_EQ(unset.resample_to_15k(std::vector<float>{0.5f}, output), Error::kInvalidPacket);
  EXPECT_EQ(unset.finish_resampling(output), Error::kInvalidPacket);

  SincResampler resampler;
  ASSERT_FALSE(resampler.set_input_rate(16000));
  ASSERT_FALSE(resampler.resample_to_15k(std::vector<float>(100, 0.5f), output));
  const std::size_t produced = output.size();
  // A push with a NaN or an infinity anywhere is refused as a whole: total stays 100 and no output
  // is appended, not even for the valid sample before the bad one.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(resampler.resample_to_15k(std::vector<float>{0.5f, bad, 0.5f}, output),
              Error::kInvalidPacket);
    EXPECT_EQ(resampler.total(), 100u);
    EXPECT_EQ(output.size(), produced);
  }
  // An empty push is accepted and produces nothing.
  EXPECT_FALSE(resampler.resample_to_15k({}, output));
  EXPECT_EQ(output.size(), produced);

  ASSERT_FALSE(resampler.finish_resampling(output));
  const std::size_t flushed = output.size();
  EXPECT_GT(flushed, produced);
  EXPECT_FALSE(resampler.finish_resampling(output));  // a second flush adds nothing
  EXPECT_EQ(output.size(), flushed);
  // After a flush, pushes are refused with kOutOfOrder and append nothing until reset_resampler is
  // called.
  EXPECT_EQ(resampler.resample_to_15k(std::vector<float>{0.5f}, output), Error::kOutOfOrder);
  EXPECT_EQ(output.size(), flushed);
}

TEST(AudioResampler, ResetKeepsTheRateAndStartsAfresh) {
  // Picks the 48000 Hz reference case; if there are several, the last one is used.
  const ReferenceCase* c = nullptr;
  for (const ReferenceCase& candidate : reference()) {
    if (candidate.rate == 48000) {
      c = &candidate;
    }
  }
  ASSERT_NE(c, nullptr);
  SincResampler resampler;
  ASSERT_FALSE(resampler.set_input_rate(48000));
  std::vector<float> output;
  // A full stream, flushed, leaves both history and the finished flag set, and the reset must
  // clear both.
  ASSERT_FALSE(resampler.resample_to_15k(std::vector<float>(5000, 0.75f), output));
  ASSERT_FALSE(resampler.finish_resampling(output));
  resampler.reset_resampler();
  EXPECT_EQ(resampler.input_rate(), 48000u);
  EXPECT_FALSE(resampler.finished());
  EXPECT_EQ(resampler.total(), 0u);
  EXPECT_EQ(resampler.produced(), 0u);
  EXPECT_EQ(resampler.buffered(), 0u);
  // Nothing of the earlier stream leaks into the next one.
  output.clear();
  // After the reset the whole input goes in one push and must reproduce the reference bit for bit.
  ASSERT_FALSE(resampler.resample_to_15k(c->input, output));
  ASSERT_FALSE(resampler.finish_resampling(output));
  EXPECT_EQ(first_difference(output, c->output), -1);
}

}  // namespace
}  // namespace morvek
