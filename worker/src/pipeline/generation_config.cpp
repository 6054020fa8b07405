// Generation settings checks, generator seeding and the polar normal sampler.
#include "pipeline/generation_config.h"

#include <cmath>
#include <exception>
#include <random>

namespace morvek {

// Each call of the returned source opens a new random device and takes one value from it.
EntropySource system_entropy_source() {
  return []() -> common::Expected<std::uint32_t, std::string> {
    // The device reports its failures as exceptions; they end here as the failure's message.
    try {
      std::random_device device;
      return static_cast<std::uint32_t>(device());
    } catch (const std::exception& failure) {
      return common::fail(std::string(failure.what()));
    }
  };
}

// Dropping the cache means the first draw after seeding comes from fresh twister output, so a seed
// always gives the same sequence.
void seed_rng(NoiseGenerator& generator, std::uint32_t seed) {
  generator.twister.seed(seed);
  generator.cached_normal = 0.0f;
  generator.has_cached_normal = false;
}

// Every second call returns the value cached by the previous pair, without touching the twister.
float draw_standard_normal(NoiseGenerator& generator) {
  if (generator.has_cached_normal) {
    generator.has_cached_normal = false;
    return generator.cached_normal;
  }
  // 0x1p-32f is 2^-32, so float(x) times it lies in [0, 1]. For example, x = 0 gives u = -1, and x
  // = 2^31 gives u = 0.
  constexpr float kTwoToMinus32 = 0x1p-32f;
  float u1 = 0.0f;
  float u2 = 0.0f;
  float s = 0.0f;
  do {
    const auto x1 = static_cast<std::uint32_t>(generator.twister());
    const auto x2 = static_cast<std::uint32_t>(generator.twister());
    u1 = 2.0f * (static_cast<float>(x1) * kTwoToMinus32) - 1.0f;
    u2 = 2.0f * (static_cast<float>(x2) * kTwoToMinus32) - 1.0f;
    s = u1 * u1 + u2 * u2;
  } while (!(s > 0.0f && s <= 1.0f));
  // Example: u1 = 0.6 and u2 = 0 give s = 0.36. Then ln(s) times -2 divided by s is about 5.676,
  // so f is about 2.382. This call returns about 1.429 and caches 0.
  const float f = std::sqrt(std::log(s) * -2.0f / s);
  generator.cached_normal = f * u2;
  generator.has_cached_normal = true;
  return f * u1;
}

bool apply_generation_config(PipelineHolder& holder, const GenerationSettings& settings,
                             const EntropySource& entropy, std::string& reason) {
  // The checks run in this order: steps, then styles, then the pipeline. Each failure returns
  // before anything is written.
  if (settings.body_steps != kRequiredSteps || settings.face_steps != kRequiredSteps) {
    reason = "formal bodySteps and faceSteps must both be 4";
    return false;
  }
  // Casting to unsigned turns a negative style into a huge value, so one comparison rejects both
  // ends. For example, -1 becomes 4294967295, which is greater than 82.
  if (static_cast<std::uint32_t>(settings.body_style) > kMaxBodyStyle ||
      static_cast<std::uint32_t>(settings.face_style) > kMaxFaceStyle) {
    reason = "formal style index out of range";
    return false;
  }
  // The generators live in the pipeline; a session always has one once it is created.
  SpeechPipeline* pipeline = holder.pipeline.get();
  if (pipeline == nullptr) {
    reason = "pipeline not loaded";
    return false;
  }

  // With an explicit seed, both generators receive the same value, so the face and body streams
  // draw identical sequences.
  if (settings.seed >= 0) {
    const auto seed = static_cast<std::uint32_t>(settings.seed);
    seed_rng(pipeline->face_noise, seed);
    seed_rng(pipeline->body_noise, seed);
    pipeline->seeded = true;
  } else if (!pipeline->seeded) {
    // Both values are drawn before either generator is seeded, so a failure on the second draw
    // still leaves both generators untouched.
    const common::Expected<std::uint32_t, std::string> face_seed = entropy();
    if (!face_seed) {
      reason = "local entropy unavailable: " + face_seed.error();
      return false;
    }
    const common::Expected<std::uint32_t, std::string> body_seed = entropy();
    if (!body_seed) {
      reason = "local entropy unavailable: " + body_seed.error();
      return false;
    }
    seed_rng(pipeline->face_noise, *face_seed);
    seed_rng(pipeline->body_noise, *body_seed);
    pipeline->seeded = true;
  }
  // A negative seed on a seeded pipeline: both streams run on from where they are.

  holder.settings = settings;
  // The settings are stored and the holder marked configured only after seeding has succeeded.
  holder.configured = true;
  // Clearing `reason` means a success leaves no text from an earlier failure.
  reason.clear();
  return true;
}

}  // namespace morvek
