// Generation settings: the value checks, seeding of the two noise generators by seed and by the
// entropy source, and known answers for the twister and the normal sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "pipeline/generation_config.h"
#include "pipeline/ort_speech_session.h"
#include "session_test_pipeline.h"

namespace morvek {
namespace {

using testing::install_statistics_pipeline;

// Settings that pass every check: 4 steps each, as the config requires, and style indices inside
// the ranges the range tests show (0 to 82 for body, 0 to 96 for face), with the given seed.
GenerationSettings settings_with_seed(std::int32_t seed) {
  GenerationSettings s;
  s.body_steps = 4;
  s.face_steps = 4;
  s.body_style = 3;
  s.face_style = 5;
  s.seed = seed;
  return s;
}

// cached_normal is compared only while has_cached_normal is set, so a value left behind under a
// cleared flag does not count.
bool same_state(const NoiseGenerator& a, const NoiseGenerator& b) {
  return a.twister == b.twister && a.has_cached_normal == b.has_cached_normal &&
         (!a.has_cached_normal || a.cached_normal == b.cached_normal);
}

// A fresh generator passed through seed_rng: the reference state the configuration tests compare
// against.
NoiseGenerator seeded_generator(std::uint32_t seed) {
  NoiseGenerator g;
  seed_rng(g, seed);
  return g;
}

// An entropy source that hands out the given values in order and counts its calls; past the end it
// fails with "device gone".
struct ScriptedEntropy {
  std::vector<std::uint32_t> values;
  std::size_t calls = 0;

  // The lambda captures `this`, so the ScriptedEntropy must outlive every call of the returned
  // source.
  EntropySource source() {
    return [this]() -> common::Expected<std::uint32_t, std::string> {
      // The count goes up before the bounds check, so a failing call is counted too.
      const std::size_t at = calls++;
      if (at >= values.size()) {
        return common::fail(std::string("device gone"));
      }
      return values[at];
    };
  }
};

TEST(SessionGenerator, TwisterMatchesTheStandardSeeding) {
  // The standard check value: the 10000th output after seeding with 5489.
  NoiseGenerator g = seeded_generator(5489);
  std::uint32_t last = 0;
  for (int i = 0; i < 10000; ++i) {
    last = static_cast<std::uint32_t>(g.twister());
  }
  EXPECT_EQ(last, 4123659995u);

  // First outputs as numpy's RandomState(seed) gives them.
  const struct {
    std::uint32_t seed;
    std::uint32_t outputs[3];
  } cases[] = {
      {0, {2357136044u, 2546248239u, 3071714933u}},
      {7, {327741615u, 976413892u, 3349725721u}},
      {2147483647u, {1689602031u, 3831148394u, 2820341149u}},
      {4294967295u, {419326371u, 479346978u, 3918654476u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    NoiseGenerator h = seeded_generator(c.seed);
    // Each seed's first three outputs are compared in order.
    for (const std::uint32_t expected : c.outputs) {
      EXPECT_EQ(static_cast<std::uint32_t>(h.twister()), expected);
    }
  }
}

TEST(SessionGenerator, NormalSamplerKnownAnswers) {
  // Seed 7, from the numpy reference (float32 polar method, correctly rounded logarithm).
  const float expected[] = {0x1.11bd36p+0f, -0x1.621002p-1f, -0x1.8ec48p-5f,
                            0x1.8307bp-2f,  0x1.bd3532p+0f,  -0x1.61f38p-2f};
  // The polar method makes two normals per accepted pair: draws 0, 2 and 4 compute a pair and
  // cache its second value, so after draw i the cache is set exactly when i is even.
  NoiseGenerator g = seeded_generator(7);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(draw_standard_normal(g), expected[i]);
    // Every second value comes from the cache, without touching the twister.
    EXPECT_EQ(g.has_cached_normal, i % 2 == 0);
  }
}

TEST(SessionGenerator, SeedingDropsTheCachedValue) {
  NoiseGenerator g = seeded_generator(7);
  const float first = draw_standard_normal(g);
  ASSERT_TRUE(g.has_cached_normal);
  // Reseeding clears the cache, so the next draw computes afresh from the restarted twister and
  // matches the first draw after the original seeding.
  seed_rng(g, 7);
  EXPECT_FALSE(g.has_cached_normal);
  EXPECT_EQ(draw_standard_normal(g), first);
}

// Runs the numpy reference and compares raw outputs exactly and normal values within four units in
// the last place (the C library's logarithm may differ from the correctly rounded one by one unit).
TEST(SessionGenerator, MatchesTheNumpyReference) {
  constexpr int kRaw = 700;  // past one regeneration of the 624-word state
  constexpr int kNormals = 2000;
  const std::uint32_t seeds[] = {0u, 7u, 2147483647u, 4294967295u};
  // The script gets the two counts and then the seeds, and must print, seed by seed, 700 raw
  // outputs and then 2000 normals, one per line: 4 × 2700 = 10800 lines in all.
  std::string command = std::string("/usr/bin/python3 -B ") + build_paths::kSessionNormalReference +
                        " " + std::to_string(kRaw) + " " + std::to_string(kNormals);
  for (const std::uint32_t seed : seeds) {
    command += " " + std::to_string(seed);
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    text.append(buffer, n);
  }
  // A nonzero exit status fails the test and shows whatever the script printed.
  ASSERT_EQ(::pclose(pipe), 0) << text;

  std::istringstream lines(text);
  std::string line;
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE(seed);
    // The raw and normal streams each start from a fresh seeding, because each is compared from
    // its own first value.
    NoiseGenerator raw = seeded_generator(seed);
    for (int i = 0; i < kRaw; ++i) {
      ASSERT_TRUE(std::getline(lines, line));
      ASSERT_EQ(static_cast<std::uint32_t>(raw.twister()), std::stoul(line)) << "raw " << i;
    }
    NoiseGenerator normal = seeded_generator(seed);
    for (int i = 0; i < kNormals; ++i) {
      ASSERT_TRUE(std::getline(lines, line));
      ASSERT_FLOAT_EQ(draw_standard_normal(normal), std::strtof(line.c_str(), nullptr))
          << "normal " << i;
    }
  }
  // No lines may remain once every seed has been checked.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(SessionGenerationConfig, ValuesOutOfRangeChangeNothing) {
  const struct {
    const char* name;
    std::int32_t body_steps, face_steps, body_style, face_style;
    const char* reason;
  } cases[] = {
      {"bodySteps 8", 8, 4, 0, 0, "formal bodySteps and faceSteps must both be 4"},
      {"faceSteps 3", 4, 3, 0, 0, "formal bodySteps and faceSteps must both be 4"},
      {"bodyStyle 83", 4, 4, 83, 0, "formal style index out of range"},
      {"faceStyle 97", 4, 4, 0, 97, "formal style index out of range"},
      {"bodyStyle -1", 4, 4, -1, 0, "formal style index out of range"},
      {"faceStyle -2147483648", 4, 4, 0, INT32_MIN, "formal style index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHolder holder;
    install_statistics_pipeline(holder);
    // The source has values to give, so a zero call count shows the range checks reject before any
    // entropy is drawn.
    ScriptedEntropy entropy{{1, 2}};
    GenerationSettings s = settings_with_seed(7);
    s.body_steps = c.body_steps;
    s.face_steps = c.face_steps;
    s.body_style = c.body_style;
    s.face_style = c.face_style;
    // Taken before the call, to show that a refusal leaves the face generator where it was.
    const NoiseGenerator face_before = holder.pipeline->face_noise;
    std::string reason;
    EXPECT_FALSE(apply_generation_config(holder, s, entropy.source(), reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(holder.configured);
    EXPECT_EQ(holder.settings, GenerationSettings{});
    EXPECT_FALSE(holder.pipeline->seeded);
    EXPECT_TRUE(same_state(holder.pipeline->face_noise, face_before));
    EXPECT_EQ(entropy.calls, 0u);
  }
}

TEST(SessionGenerationConfig, RangeEdgesAreAccepted) {
  for (const auto& [body_style, face_style] : {std::pair{0, 0}, std::pair{82, 96}}) {
    PipelineHolder holder;
    install_statistics_pipeline(holder);
    GenerationSettings s = settings_with_seed(0);
    s.body_style = body_style;
    s.face_style = face_style;
    // Starts non-empty to show that success clears the reason.
    std::string reason = "stale";
    // Seed 0 is non-negative, so this source is not called.
    ASSERT_TRUE(apply_generation_config(holder, s, ScriptedEntropy{}.source(), reason));
    EXPECT_TRUE(reason.empty());
    EXPECT_TRUE(holder.configured);
    EXPECT_EQ(holder.settings, s);
  }
}

TEST(SessionGenerationConfig, ANonNegativeSeedReseedsBothGeneratorsEveryTime) {
  PipelineHolder holder;
  install_statistics_pipeline(holder);
  // An empty source fails on any call, so success here shows a non-negative seed never draws
  // entropy.
  ScriptedEntropy entropy;
  std::string reason;
  ASSERT_TRUE(apply_generation_config(holder, settings_with_seed(7), entropy.source(), reason));
  EXPECT_TRUE(holder.pipeline->seeded);
  EXPECT_TRUE(same_state(holder.pipeline->face_noise, seeded_generator(7)));
  EXPECT_TRUE(same_state(holder.pipeline->body_noise, seeded_generator(7)));

  // Draws move both on; the same seed again restarts them, the cached value included.
  draw_standard_normal(holder.pipeline->face_noise);
  draw_standard_normal(holder.pipeline->body_noise);
  ASSERT_TRUE(apply_generation_config(holder, settings_with_seed(7), entropy.source(), reason));
  EXPECT_TRUE(same_state(holder.pipeline->face_noise, seeded_generator(7)));
  EXPECT_TRUE(same_state(holder.pipeline->body_noise, seeded_generator(7)));
  EXPECT_EQ(entropy.calls, 0u);
}

TEST(SessionGenerationConfig, ANegativeSeedAfterASeedLetsTheGeneratorsRunOn) {
  PipelineHolder holder;
  install_statistics_pipeline(holder);
  ScriptedEntropy entropy{{11, 22}};
  std::string reason;
  ASSERT_TRUE(apply_generation_config(holder, settings_with_seed(7), entropy.source(), reason));
  // The draw leaves a cached normal in face_noise, so the comparison also shows the cache survives
  // a negative seed.
  draw_standard_normal(holder.pipeline->face_noise);
  const NoiseGenerator face = holder.pipeline->face_noise;
  const NoiseGenerator body = holder.pipeline->body_noise;

  ASSERT_TRUE(apply_generation_config(holder, settings_with_seed(-5), entropy.source(), reason));
  EXPECT_TRUE(same_state(holder.pipeline->face_noise, face));
  EXPECT_TRUE(same_state(holder.pipeline->body_noise, body));
  EXPECT_EQ(entropy.calls, 0u);
  // The negative seed is still stored in the settings, though it changes neither generator.
  EXPECT_EQ(holder.settings.seed, -5);
}

TEST(SessionGenerationConfig, ANegativeSeedSeedsFromEntropyOnlyOnce) {
  PipelineHolder holder;
  install_statistics_pipeline(holder);
  ScriptedEntropy entropy{{11, 22}};
  std::string reason;
  // With no earlier seeding a negative seed draws twice from the source.
  ASSERT_TRUE(apply_generation_config(holder, settings_with_seed(-1), entropy.source(), reason));
  EXPECT_EQ(entropy.calls, 2u);
  // The face generator takes the first value, the body generator the second.
  EXPECT_TRUE(same_state(holder.pipeline->face_noise, seeded_generator(11)));
  EXPECT_TRUE(same_state(holder.pipeline->body_noise, seeded_generator(22)));
  EXPECT_TRUE(holder.pipeline->seeded);

  draw_standard_normal(holder.pipeline->body_noise);
  const NoiseGenerator body = holder.pipeline->body_noise;
  // Any negative seed after seeding draws nothing more: the call count stays 2 and the body
  // generator keeps the state its draw left.
  ASSERT_TRUE(
      apply_generation_config(holder, settings_with_seed(INT32_MIN), entropy.source(), reason));
  EXPECT_EQ(entropy.calls, 2u);
  EXPECT_TRUE(same_state(holder.pipeline->body_noise, body));
}

TEST(SessionGenerationConfig, AFailingEntropySourceChangesNothing) {
  // Failing on the first draw, and on the second after the first succeeded.
  for (const std::vector<std::uint32_t>& values :
       {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{11}}) {
    // With one value the first draw succeeds and the second fails, yet the face generator is
    // unchanged, so nothing is seeded until both values are in hand.
    SCOPED_TRACE(values.size());
    PipelineHolder holder;
    install_statistics_pipeline(holder);
    const NoiseGenerator face = holder.pipeline->face_noise;
    ScriptedEntropy entropy{values};
    std::string reason;
    EXPECT_FALSE(apply_generation_config(holder, settings_with_seed(-1), entropy.source(), reason));
    // The source's own message follows the fixed prefix.
    EXPECT_EQ(reason, "local entropy unavailable: device gone");
    EXPECT_FALSE(holder.pipeline->seeded);
    EXPECT_FALSE(holder.configured);
    EXPECT_EQ(holder.settings, GenerationSettings{});
    EXPECT_TRUE(same_state(holder.pipeline->face_noise, face));
  }
}

TEST(SessionGenerationConfig, TheSystemSourceSeedsDifferentStreams) {
  // Two fresh pipelines seeded from the random device: equal only with chance 2^-64.
  PipelineHolder a, b;
  install_statistics_pipeline(a);
  install_statistics_pipeline(b);
  std::string reason;
  ASSERT_TRUE(apply_generation_config(a, settings_with_seed(-1), system_entropy_source(), reason));
  ASSERT_TRUE(apply_generation_config(b, settings_with_seed(-1), system_entropy_source(), reason));
  // Fails only when both the face pair and the body pair are equal.
  EXPECT_FALSE(same_state(a.pipeline->face_noise, b.pipeline->face_noise) &&
               same_state(a.pipeline->body_noise, b.pipeline->body_noise));
}

TEST(SessionGenerationConfig, TheSessionAnswersWorkerUnavailableForEveryRefusal) {
  // A session with no pipeline installed refuses even valid settings.
  OrtSpeechSession unloaded;
  EXPECT_EQ(unloaded.configure(settings_with_seed(7)), Error::kWorkerUnavailable);

  ScriptedEntropy entropy;
  // The source is empty, so seed -1 fails on entropy and comes back as the same error as an
  // out-of-range step count.
  OrtSpeechSession session(entropy.source());
  install_statistics_pipeline(session.holder());
  GenerationSettings eight_steps = settings_with_seed(7);
  eight_steps.body_steps = 8;
  EXPECT_EQ(session.configure(eight_steps), Error::kWorkerUnavailable);
  EXPECT_EQ(session.configure(settings_with_seed(-1)), Error::kWorkerUnavailable);
  EXPECT_FALSE(session.holder().configured);
  // No error means the settings were applied.
  EXPECT_EQ(session.configure(settings_with_seed(7)), std::nullopt);
  EXPECT_TRUE(session.holder().configured);
  EXPECT_EQ(session.holder().settings, settings_with_seed(7));
}

}  // namespace
}  // namespace morvek
