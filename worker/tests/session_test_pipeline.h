// A pipeline for session tests that need no models: statistics and generators only.
#pragma once

#include <cstddef>
#include <memory>

#include "pipeline/speech_pipeline.h"

namespace morvek::testing {

// Body and face statistics with a different mean and deviation for neighbouring values, so that a
// value normalised with the wrong index shows.
inline std::unique_ptr<SpeechPipeline> make_statistics_pipeline() {
  auto pipeline = std::make_unique<SpeechPipeline>();
  pipeline->body_mean.resize(kBodyFeatureDimension);
  pipeline->body_std.resize(kBodyFeatureDimension);
  for (std::size_t i = 0; i < kBodyFeatureDimension; ++i) {
    pipeline->body_mean[i] = 0.01f * static_cast<float>(i % 7) - 0.02f;
    pipeline->body_std[i] = 0.5f + 0.1f * static_cast<float>(i % 5);
  }
  pipeline->face_mean.resize(kFaceDimension);
  pipeline->face_std.resize(kFaceDimension);
  for (std::size_t i = 0; i < kFaceDimension; ++i) {
    pipeline->face_mean[i] = 0.3f + 0.01f * static_cast<float>(i % 11);
    pipeline->face_std[i] = 0.2f + 0.05f * static_cast<float>(i % 3);
  }
  pipeline->face_dimension = kFaceDimension;
  pipeline->body_feature_dimension = kBodyFeatureDimension;
  return pipeline;
}

// A holder as loading leaves it: loaded, not configured, default settings.
inline void install_statistics_pipeline(PipelineHolder& holder) {
  holder.pipeline = make_statistics_pipeline();
  holder.loaded = true;
  holder.configured = false;
  holder.settings = GenerationSettings{};
}

}  // namespace morvek::testing
