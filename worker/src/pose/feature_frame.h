// The body models' frame representation: 558 values per frame, stored normalised.
#pragma once

#include <cstddef>

namespace morvek {

// One feature frame, 558 values. Stored normalised, value i being (raw - mean[i]) / std[i] with
// the body statistics; "raw" below is the value before normalising.
//
//   index        count  raw content
//   0            2      root ground velocity in the previous frame's heading frame (units/s)
//   2            1      heading rate, the heading change wrapped to [-pi, pi], times 30 (rad/s)
//   3            1      root offset from the trajectory point along the heading frame's x axis
//   4            1      root height y
//   5            1      root offset from the trajectory point along the heading frame's z axis
//   6            1      0, never read
//   7            1      vertical root velocity (units/s)
//   8            1      0, never read
//   9 + 6j       6      joint j's local rotation matrix, column 0 then column 1
//                       (m00, m10, m20, m01, m11, m21); the root's without its heading
//   375 + 3j     3      joint j's angular velocity: rotation vector of the change of its local
//                       rotation since the previous frame, times 30 (rad/s)
//   558          end
struct FeatureFrame {
  static constexpr std::size_t kValues = 558;
  static constexpr std::size_t kGroundVelocity = 0;
  static constexpr std::size_t kHeadingRate = 2;
  static constexpr std::size_t kRootOffsetX = 3;
  static constexpr std::size_t kRootHeight = 4;
  static constexpr std::size_t kRootOffsetZ = 5;
  static constexpr std::size_t kVerticalVelocity = 7;
  static constexpr std::size_t kRootValues = 9;
  static constexpr std::size_t kRotations = 9;
  static constexpr std::size_t kAngularVelocities = 375;

  static constexpr std::size_t rotation(std::size_t joint) { return kRotations + 6 * joint; }
  static constexpr std::size_t angular_velocity(std::size_t joint) {
    return kAngularVelocities + 3 * joint;
  }
};
static_assert(FeatureFrame::rotation(61) == FeatureFrame::kAngularVelocities);
static_assert(FeatureFrame::angular_velocity(61) == FeatureFrame::kValues);

}  // namespace morvek
