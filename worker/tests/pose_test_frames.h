// Body frames and rotations for the pose tests: rest frames, axis-angle quaternions, turned roots,
// and comparisons of quaternions up to sign.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "pose/body_frame.h"
#include "pose/feature_frame.h"
#include "pose/rotation.h"

namespace morvek::testing {

// The rotation by `angle` about the axis (ax, ay, az), which need not be unit.
inline Quatd axis_angle(double ax, double ay, double az, double angle) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double s = std::sin(angle / 2) / n;
  return {std::cos(angle / 2), ax * s, ay * s, az * s};
}

inline Quatf to_float(const Quatd& q) {
  return {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
          static_cast<float>(q[3])};
}

// A frame standing at height 1 at the origin with every rotation the identity and bone offsets
// that differ per joint.
inline std::vector<float> rest_frame() {
  std::vector<float> frame(BodyFrame::kValues, 0.0f);
  frame[BodyFrame::kRootY] = 1.0f;
  for (std::size_t i = 0; i < BodyFrame::kBoneOffsetValues; ++i) {
    frame[BodyFrame::kBoneOffsets + i] = 0.01f * static_cast<float>(i % 17) - 0.05f;
  }
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    frame[BodyFrame::quaternion(j)] = 1.0f;
  }
  return frame;
}

inline void set_quat(std::vector<float>& frames, std::size_t frame, std::size_t joint,
                     const Quatd& q) {
  const Quatf f = to_float(q);
  for (std::size_t k = 0; k < 4; ++k) {
    frames[frame * BodyFrame::kValues + BodyFrame::quaternion(joint) + k] = f[k];
  }
}

inline Quatd get_quat(std::span<const float> frames, std::size_t frame, std::size_t joint) {
  return load_quatd(frames, frame * BodyFrame::kValues + BodyFrame::quaternion(joint));
}

// The largest component difference between a and b or a and -b, whichever is smaller.
inline double quat_distance(const Quatd& a, const Quatd& b) {
  double same = 0.0, flipped = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    same = std::max(same, std::fabs(a[k] - b[k]));
    flipped = std::max(flipped, std::fabs(a[k] + b[k]));
  }
  return std::min(same, flipped);
}

// Statistics that leave raw values unchanged.
inline std::vector<float> zero_mean() {
  return std::vector<float>(FeatureFrame::kValues, 0.0f);
}
inline std::vector<float> unit_deviation() {
  return std::vector<float>(FeatureFrame::kValues, 1.0f);
}

// Denormalises features made with the statistics below.
inline std::vector<float> denormalize(std::span<const float> features, std::span<const float> mean,
                                      std::span<const float> deviation) {
  std::vector<float> raw(features.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t k = i % FeatureFrame::kValues;
    raw[i] = static_cast<float>(static_cast<double>(features[i]) * deviation[k] + mean[k]);
  }
  return raw;
}

// Body statistics of a realistic spread, differing between neighbouring values.
inline std::vector<float> spread_mean() {
  std::vector<float> mean(FeatureFrame::kValues);
  for (std::size_t i = 0; i < mean.size(); ++i) {
    mean[i] = 0.02f * static_cast<float>(i % 9) - 0.08f;
  }
  return mean;
}
inline std::vector<float> spread_deviation() {
  std::vector<float> deviation(FeatureFrame::kValues);
  for (std::size_t i = 0; i < deviation.size(); ++i) {
    deviation[i] = 0.25f + 0.125f * static_cast<float>(i % 6);
  }
  return deviation;
}

}  // namespace morvek::testing
