// Normalising the last four frames of a window into the next window's history.
#include "pose/history_normalizer.h"

#include <cstddef>

#include "pose/face_frame.h"
#include "pose/feature_frame.h"

namespace morvek {
namespace {

// The last four of twelve frames of `width` values, normalised value by value in float.
bool normalize_last_four(std::span<const float> frames, std::span<const float> mean,
                         std::span<const float> deviation, std::size_t width,
                         std::vector<float>& out) {
  if (frames.size() != kWindowFeatureFrames * width || mean.size() != width ||
      deviation.size() != width) {
    return false;
  }
  const std::size_t first = (kWindowFeatureFrames - kHistoryFeatureFrames) * width;
  out.resize(kHistoryFeatureFrames * width);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::size_t i = k % width;
    out[k] = (frames[first + k] - mean[i]) / deviation[i];
  }
  return true;
}

}  // namespace

bool normalize_body_history(std::span<const float> features, std::span<const float> mean,
                            std::span<const float> deviation, std::vector<float>& out) {
  return normalize_last_four(features, mean, deviation, FeatureFrame::kValues, out);
}

bool normalize_face_history(std::span<const float> faces, std::span<const float> mean,
                            std::span<const float> deviation, std::vector<float>& out) {
  return normalize_last_four(faces, mean, deviation, FaceFrame::kValues, out);
}

}  // namespace morvek
