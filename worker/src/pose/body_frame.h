// The body frame the worker hands to its client: layout, joint hierarchy and the frame check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morvek {

// Pose frames run at 30 per second; every velocity below is per second at this rate.
inline constexpr double kPoseFrameRate = 30.0;

// One body frame, 427 little-endian f32 values:
//
//   index  count  content
//   0      3      root joint's world position x, y (height), z
//   3      180    joints 1 to 60: translation relative to the parent (the bone offsets)
//   183    244    joints 0 to 60: unit quaternion w, x, y, z; joint 0's is its world rotation,
//                 every other joint's is relative to its parent
//   427    end
struct BodyFrame {
  static constexpr std::size_t kValues = 427;
  static constexpr std::size_t kJoints = 61;
  static constexpr std::size_t kRootX = 0;
  static constexpr std::size_t kRootY = 1;
  static constexpr std::size_t kRootZ = 2;
  static constexpr std::size_t kBoneOffsets = 3;
  static constexpr std::size_t kBoneOffsetValues = 3 * (kJoints - 1);
  static constexpr std::size_t kQuaternions = 183;

  // Index of joint j's quaternion (its w) within a frame.
  static constexpr std::size_t quaternion(std::size_t joint) { return kQuaternions + 4 * joint; }

  std::array<float, kValues> values{};
};
static_assert(BodyFrame::kBoneOffsets + BodyFrame::kBoneOffsetValues == BodyFrame::kQuaternions);
static_assert(BodyFrame::quaternion(BodyFrame::kJoints) == BodyFrame::kValues);

// Parent of joints 1 to 60 (index j - 1). Joints 0 to 8 are one chain; 9 to 12 and 31 to 34 branch
// off joint 5 and each end in five chains; 53 to 56 and 57 to 60 branch off the root.
inline constexpr std::array<std::uint8_t, BodyFrame::kJoints - 1> kJointParents = {
    0,  1,  2,  3,  4,  5,  6,  7,  5,  9,  10, 11, 12, 13, 14, 12, 16, 17, 12, 19,
    20, 21, 12, 23, 24, 25, 12, 27, 28, 29, 5,  31, 32, 33, 34, 35, 36, 34, 38, 39,
    34, 41, 42, 43, 34, 45, 46, 47, 34, 49, 50, 51, 0,  53, 54, 55, 0,  57, 58, 59,
};

// The parent of joint 1 to 60.
constexpr std::size_t joint_parent(std::size_t joint) {
  return kJointParents[joint - 1];
}

// Every joint comes after its parent, so one pass in joint order reaches each parent first.
constexpr bool parents_come_first() {
  for (std::size_t j = 1; j < BodyFrame::kJoints; ++j) {
    if (joint_parent(j) >= j) {
      return false;
    }
  }
  return true;
}
static_assert(parents_come_first());

// True when `values` holds exactly `frames` body frames, every value is finite and every
// quaternion's norm is within 0.001 of 1.
bool validate_body_frames(std::span<const float> values, std::size_t frames);

}  // namespace morvek
