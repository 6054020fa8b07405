// The history a stream carries to its next window: the last four frames of a window, normalised.
#pragma once

#include <span>
#include <vector>

namespace morvek {

inline constexpr std::size_t kHistoryFeatureFrames = 4;
inline constexpr std::size_t kWindowFeatureFrames = 12;

// Frames 8 to 11 of 12 denormalised feature frames (6696 values), each value i normalised as
// (value - mean[i]) / deviation[i]: 2232 values into `out`. False, with `out` as it was, when a
// size is wrong.
bool normalize_body_history(std::span<const float> features, std::span<const float> mean,
                            std::span<const float> deviation, std::vector<float>& out);

// Frames 8 to 11 of 12 face frames (624 values), normalised with the 52 face statistics: 208
// values into `out`. False, with `out` as it was, when a size is wrong.
bool normalize_face_history(std::span<const float> faces, std::span<const float> mean,
                            std::span<const float> deviation, std::vector<float>& out);

}  // namespace morvek
