// The encoder from body frames to the normalised feature frames the body models read.
#pragma once

#include <span>
#include <vector>

namespace morvek {

// How many body frames go in and how many feature frames come out.
namespace encode_mode {
inline constexpr int kHistory = 0;  // 5 frames in, 4 out (frames 1 to 4)
inline constexpr int kClip = 1;     // 13 frames in, 12 out (frames 1 to 12)
inline constexpr int kWindow = 2;   // 4 frames in, 4 out (frame 0 takes its velocities from 0 -> 1)
}  // namespace encode_mode

// The encoder's outcome; the numbers are the codes its callers see.
enum class EncodeResult : int {
  kOk = 0,
  kBadMode = 1,
  kWrongSize = 2,
  kNonFinite = 3,
  kNonUnitQuaternion = 4,  // a norm off 1 by more than 0.001
  kBadStatistics = 5,      // a mean not finite, a deviation not finite or not > 0, a wrong size
  kNoFacing = 6,           // a frame whose facing gives no heading
  kFeatureOutOfRange = 7,  // a normalised value not finite or beyond the float range
};

// Encodes `frames` (427 values each) into normalised feature frames (558 values each) with the
// body statistics `mean` and `deviation` (558 each). On kOk `out` holds the features, written into
// its own storage; kFeatureOutOfRange, found while writing them, leaves it empty; any other result
// leaves it as it was. Each root rotation loses its frame's heading, which the velocities carry
// instead; all geometry runs in 64-bit arithmetic.
EncodeResult body_frames_to_features(int mode, std::span<const float> frames,
                                     std::span<const float> mean, std::span<const float> deviation,
                                     std::vector<float>& out);

}  // namespace morvek
