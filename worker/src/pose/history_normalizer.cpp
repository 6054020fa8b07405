// Normalising the last four frames of a window into the next window's history.
#include "pose/history_normalizer.h"

#include <cstddef>

#include "pose/face_frame.h"
#include "pose/feature_frame.h"

namespace morvek {
namespace {

// The last four of twelve frames of `width` values, normalised value by value in float.
std::optional<std::vector<float>> normalize_last_four(std::span<const float> frames,
                                                      std::span<const float> mean,
                                                      std::span<const float> deviation,
                                                      std::size_t width) {
  if (frames.size() != kWindowFeatureFrames * width || mean.size() != width ||
      deviation.size() != width) {
    return std::nullopt;
  }
  const std::size_t first = (kWindowFeatureFrames - kHistoryFeatureFrames) * width;
  std::vector<float> out(kHistoryFeatureFrames * width);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::size_t i = k % width;
    out[k] = (frames[first + k] - mean[i]) / deviation[i];
  }
  return out;
}

}  // namespace

std::optional<std::vector<float>> normalize_body_history(std::span<const float> features,
                                                         std::span<const float> mean,
                                                         std::span<const float> deviation) {
  return normalize_last_four(features, mean, deviation, FeatureFrame::kValues);
}

std::optional<std::vector<float>> normalize_face_history(std::span<const float> faces,
                                                         std::span<const float> mean,
                                                         std::span<const float> deviation) {
  return normalize_last_four(faces, mean, deviation, FaceFrame::kValues);
}

}  // namespace morvek
