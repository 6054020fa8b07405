// Applying a configure request's generation settings to a session's pipeline: the value checks and
// the seeding of the two noise generators, and the normal draws the branches take from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "pipeline/speech_pipeline.h"
#include "protocol/generation_settings.h"

namespace morvek {

// Accepted settings: both step counts exactly 4, styles 0 to 82 (body) and 0 to 96 (face).
inline constexpr std::int32_t kRequiredSteps = 4;
inline constexpr std::uint32_t kMaxBodyStyle = 82;
inline constexpr std::uint32_t kMaxFaceStyle = 96;

// A source of non-deterministic 32-bit values; a failure carries the source's message.
using EntropySource = std::function<common::Expected<std::uint32_t, std::string>()>;

// The system's random device.
EntropySource system_entropy_source();

// Seeds one generator with the standard MT19937 initialisation (the next draw regenerates the
// state) and drops its cached normal value.
void seed_rng(NoiseGenerator& generator, std::uint32_t seed);

// One standard normal value by the polar method, in 32-bit float arithmetic throughout so that a
// seed gives the same values on every machine: uniforms 2 (float(x) 2^-32) - 1 from pairs of
// twister outputs until 0 < s <= 1, then f = sqrt(ln(s) (-2) / s); returns f u1 and keeps f u2 for
// the next draw.
float draw_standard_normal(NoiseGenerator& generator);

// The body of configure. Checks the settings, then seeds: a seed of 0 or more reseeds both
// generators (face first) on every call; a negative seed draws two values from `entropy` (face,
// then body) only while the pipeline has never been seeded, and otherwise lets both generators run
// on. Then stores the settings and marks the holder configured. False with a reason, and nothing
// changed, for settings out of range, a holder without a pipeline, or a failing entropy source.
bool apply_generation_config(PipelineHolder& holder, const GenerationSettings& settings,
                             const EntropySource& entropy, std::string& reason);

}  // namespace morvek
