// Rotation smoothing and blending: the argument checks, the window of frames each smoothed
// rotation averages, sign alignment, the joint mask, and the blend weights toward the target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pose/body_frame.h"
#include "pose/rotation.h"
#include "pose/rotation_smoothing.h"
#include "pose_test_frames.h"

namespace morvek {
namespace {

using testing::axis_angle;
using testing::get_quat;
using testing::quat_distance;
using testing::set_quat;

constexpr std::uint64_t kAllJoints = (std::uint64_t{1} << 61) - 1;

// N frames whose joint j in frame k is turned by 0.05 k about an axis of its own, with positions
// that differ per frame.
std::vector<float> turning_frames(std::size_t n) {
  std::vector<float> frames;
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<float> frame = testing::rest_frame();
    frame[BodyFrame::kRootX] = 0.1f * static_cast<float>(k);
    frames.insert(frames.end(), frame.begin(), frame.end());
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      set_quat(frames, k, j, axis_angle(1.0 + j, 2.0, -0.5 * j, 0.05 * static_cast<double>(k)));
    }
  }
  return frames;
}

std::vector<float> target_rotations() {
  std::vector<float> target;
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    const Quatf q = testing::to_float(axis_angle(0.0, 1.0, 0.1 * j, 1.0));
    target.insert(target.end(), q.begin(), q.end());
  }
  return target;
}

// The smoothed rotation of joint j in frame n as the sum of the listed frames' rotations.
Quatd expected_average(std::span<const float> frames, std::size_t j,
                       std::initializer_list<std::size_t> ks, std::size_t n) {
  const Quatd r = get_quat(frames, n, j);
  Quatd sum = {0, 0, 0, 0};
  for (const std::size_t k : ks) {
    const Quatd q = get_quat(frames, k, j);
    const double d = r[0] * q[0] + r[1] * q[1] + r[2] * q[2] + r[3] * q[3];
    for (std::size_t c = 0; c < 4; ++c) {
      sum[c] += (d < 0 ? -1.0 : 1.0) * q[c];
    }
  }
  return quat_guarded_unit(sum);
}

TEST(PoseSmoothing, RefusesBadArgumentsAndLeavesTheOutput) {
  const std::vector<float> frames = turning_frames(10);
  const std::vector<float> target = target_rotations();
  std::vector<float> nan_frames = frames;
  nan_frames[5] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> long_frame_quaternion = frames;
  long_frame_quaternion[3 * 427 + BodyFrame::quaternion(9)] *= 1.0011f;
  std::vector<float> long_target = target;
  long_target[4 * 60] = 1.0011f;
  const std::vector<float> one_frame(frames.begin(), frames.begin() + 427);
  std::vector<float> sixty_one = turning_frames(61);

  const struct {
    const char* name;
    std::span<const float> frames;
    std::span<const float> target;
    int window;
    std::uint64_t mask;
    int start;
    bool ok;
  } cases[] = {
      {"good", frames, target, 6, kAllJoints, 4, true},
      {"one frame", one_frame, target, 1, kAllJoints, 0, false},
      {"61 frames", sixty_one, target, 6, kAllJoints, 24, false},
      {"frames not whole", std::span<const float>(frames).first(900), target, 6, kAllJoints, 0,
       false},
      {"target of 60 quaternions", frames, std::span<const float>(target).first(240), 6, kAllJoints,
       4, false},
      {"window 0", frames, target, 0, kAllJoints, 4, false},
      {"window 61", frames, target, 61, kAllJoints, 4, false},
      {"window 60", frames, target, 60, kAllJoints, 4, true},
      {"mask 2^61", frames, target, 6, kAllJoints + 1, 4, false},
      {"blend start -1", frames, target, 6, kAllJoints, -1, false},
      {"blend start N - 1", frames, target, 6, kAllJoints, 9, false},
      {"blend start N - 2", frames, target, 6, kAllJoints, 8, true},
      {"a NaN position", nan_frames, target, 6, kAllJoints, 4, false},
      {"a frame quaternion off unit", long_frame_quaternion, target, 6, kAllJoints, 4, false},
      {"a target quaternion off unit", frames, long_target, 6, kAllJoints, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = {42.0f};
    EXPECT_EQ(smooth_frames(c.frames, c.target, c.window, c.mask, c.start, out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out, std::vector<float>{42.0f});
    }
  }
}

TEST(PoseSmoothing, AveragesTheWindowAroundEachFrameClampedToTheRun) {
  const std::vector<float> frames = turning_frames(10);
  std::vector<float> out;
  // Blending starts at the last pair, so frames 0 to 8 are only smoothed.
  ASSERT_TRUE(smooth_frames(frames, target_rotations(), 6, kAllJoints, 8, out));
  ASSERT_EQ(out.size(), frames.size());
  for (const std::size_t j : {0u, 30u, 60u}) {
    SCOPED_TRACE(j);
    // A window of 6 takes frames n - 3 to n + 2.
    EXPECT_LT(
        quat_distance(get_quat(out, 0, j), expected_average(frames, j, {0, 0, 0, 0, 1, 2}, 0)),
        1e-6);
    EXPECT_LT(
        quat_distance(get_quat(out, 5, j), expected_average(frames, j, {2, 3, 4, 5, 6, 7}, 5)),
        1e-6);
    EXPECT_LT(
        quat_distance(get_quat(out, 8, j), expected_average(frames, j, {5, 6, 7, 8, 9, 9}, 8)),
        1e-6);
  }
  // Only rotations change.
  for (std::size_t f = 0; f < 10; ++f) {
    for (std::size_t i = 0; i < BodyFrame::kQuaternions; ++i) {
      ASSERT_EQ(out[f * 427 + i], frames[f * 427 + i]) << f << " " << i;
    }
  }
}

TEST(PoseSmoothing, AlignsSignsAndSkipsJointsOutsideTheMask) {
  std::vector<float> frames = turning_frames(6);
  // Frame 2's joint 4 written as its negative: the same rotation, and it must not cancel.
  Quatd negated = get_quat(frames, 2, 4);
  for (double& v : negated) {
    v = -v;
  }
  set_quat(frames, 2, 4, negated);
  const std::uint64_t mask = std::uint64_t{1} << 4;
  std::vector<float> out;
  ASSERT_TRUE(smooth_frames(frames, target_rotations(), 3, mask, 4, out));
  EXPECT_LT(quat_distance(get_quat(out, 2, 4), expected_average(frames, 4, {1, 2, 3}, 2)), 1e-6);
  std::vector<float> unaligned = turning_frames(6);
  EXPECT_LT(quat_distance(get_quat(out, 2, 4), expected_average(unaligned, 4, {1, 2, 3}, 2)), 1e-6);
  // Joint 5 is outside the mask: frames 0 to 4 keep its input rotation exactly.
  for (std::size_t f = 0; f <= 4; ++f) {
    EXPECT_EQ(get_quat(out, f, 5), get_quat(frames, f, 5)) << f;
  }
  // A window of 1 smooths nothing, whatever the mask.
  ASSERT_TRUE(smooth_frames(frames, target_rotations(), 1, kAllJoints, 4, out));
  for (std::size_t f = 0; f <= 4; ++f) {
    EXPECT_EQ(get_quat(out, f, 4), get_quat(frames, f, 4)) << f;
  }
}

TEST(PoseSmoothing, BlendsLinearlyIntoTheTarget) {
  // N = 60, blend start 24: frame 25 takes 1/35 of the target, frame 59 all of it.
  const std::vector<float> frames = turning_frames(60);
  std::vector<float> target = target_rotations();
  // One target written as its negative, to show the sign of each pairing follows the frame.
  for (std::size_t k = 0; k < 4; ++k) {
    target[4 * 7 + k] = -target[4 * 7 + k];
  }
  std::vector<float> smoothed_only;
  ASSERT_TRUE(smooth_frames(frames, target, 6, kAllJoints, 58, smoothed_only));
  std::vector<float> out;
  ASSERT_TRUE(smooth_frames(frames, target, 6, kAllJoints, 24, out));
  for (std::size_t f = 0; f <= 24; ++f) {
    for (std::size_t j = 0; j < 61; ++j) {
      ASSERT_EQ(get_quat(out, f, j), get_quat(smoothed_only, f, j)) << f << " " << j;
    }
  }
  for (const std::size_t j : {0u, 7u, 60u}) {
    SCOPED_TRACE(j);
    const Quatd t = load_quatd(target, 4 * j);
    const Quatd q = get_quat(smoothed_only, 25, j);
    const double d = t[0] * q[0] + t[1] * q[1] + t[2] * q[2] + t[3] * q[3];
    const double e = 1.0 / 35.0;
    Quatd blend;
    for (std::size_t k = 0; k < 4; ++k) {
      blend[k] = (1 - e) * q[k] + e * (d < 0 ? -1.0 : 1.0) * t[k];
    }
    EXPECT_LT(quat_distance(get_quat(out, 25, j), quat_guarded_unit(blend)), 1e-6);
    EXPECT_LT(quat_distance(get_quat(out, 59, j), t), 1e-6);
  }
}

}  // namespace
}  // namespace morvek
