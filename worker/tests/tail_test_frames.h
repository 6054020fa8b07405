// The frames of a tail request for the tail tests: 5 history frames, then 13 frames of a clip,
// all valid body frames that walk, turn a little and move every joint.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "pose/body_frame.h"

namespace morvek::testing {

inline constexpr std::size_t kTailRequestFrames = 18;
inline constexpr std::size_t kTailHistoryValues = 5 * BodyFrame::kValues;

// Frame n of the request: root at (0.02n, 1 + 0.01 sin n, 0.03n) turned by 0.05n about the
// vertical axis, fixed bone offsets, every other joint turned a little about the x, y or z axis.
inline std::vector<float> tail_request_frames() {
  std::vector<float> values(kTailRequestFrames * BodyFrame::kValues, 0.0f);
  for (std::size_t n = 0; n < kTailRequestFrames; ++n) {
    float* f = values.data() + n * BodyFrame::kValues;
    const double t = static_cast<double>(n);
    f[BodyFrame::kRootX] = static_cast<float>(0.02 * t);
    f[BodyFrame::kRootY] = static_cast<float>(1.0 + 0.01 * std::sin(t));
    f[BodyFrame::kRootZ] = static_cast<float>(0.03 * t);
    for (std::size_t i = 0; i < BodyFrame::kBoneOffsetValues; ++i) {
      f[BodyFrame::kBoneOffsets + i] = 0.01f * static_cast<float>(i % 9 + 1);
    }
    const double heading = 0.05 * t;
    float* root = f + BodyFrame::quaternion(0);
    root[0] = static_cast<float>(std::cos(heading / 2));
    root[2] = static_cast<float>(std::sin(heading / 2));
    for (std::size_t j = 1; j < BodyFrame::kJoints; ++j) {
      const double angle = 0.1 * std::sin(0.3 * t + static_cast<double>(j));
      float* q = f + BodyFrame::quaternion(j);
      q[0] = static_cast<float>(std::cos(angle / 2));
      q[1 + j % 3] = static_cast<float>(std::sin(angle / 2));
    }
  }
  return values;
}

}  // namespace morvek::testing
