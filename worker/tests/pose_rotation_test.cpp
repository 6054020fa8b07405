// Quaternion and matrix conversions, the strict and fast six-value decoders, and the unit checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "pose/body_frame.h"
#include "pose/rotation.h"
#include "pose_test_frames.h"

namespace morvek {
namespace {

using testing::axis_angle;
using testing::quat_distance;

constexpr double kPi = std::numbers::pi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct NamedRotation {
  const char* name;
  Quatd q;
};

// Every branch of the matrix conversion: trace > 0, and a largest m00, m11 or m22; half turns
// (w = 0) about each axis, about horizontal and oblique diagonals, and rotations near them.
std::vector<NamedRotation> rotation_table() {
  return {
      {"identity", {1, 0, 0, 0}},
      {"90 about x", axis_angle(1, 0, 0, kPi / 2)},
      {"90 about y", axis_angle(0, 1, 0, kPi / 2)},
      {"-90 about z", axis_angle(0, 0, 1, -kPi / 2)},
      {"180 about x", {0, 1, 0, 0}},
      {"180 about y", {0, 0, 1, 0}},
      {"180 about z", {0, 0, 0, 1}},
      {"180 about x+y", axis_angle(1, 1, 0, kPi)},
      {"180 about x-z", axis_angle(1, 0, -1, kPi)},
      {"180 about y+z", axis_angle(0, 1, 1, kPi)},
      {"180 about x+y+z", axis_angle(1, 1, 1, kPi)},
      {"179.99 about x", axis_angle(1, 0, 0, kPi - 2e-4)},
      {"180.01 about x+y", axis_angle(1, 1, 0, kPi + 2e-4)},
      {"120 about x+y+z", axis_angle(1, 1, 1, 2 * kPi / 3)},
      {"170 about 0.3,-0.8,0.5", axis_angle(0.3, -0.8, 0.5, 170 * kPi / 180)},
      {"tiny about z", axis_angle(0, 0, 1, 1e-6)},
  };
}

// The six-value form of a rotation: its matrix's column 0, then column 1.
std::array<float, 6> sixd_of(const Quatd& q) {
  const Matrix3 m = quat_to_matrix(q);
  return {static_cast<float>(m[0]), static_cast<float>(m[3]), static_cast<float>(m[6]),
          static_cast<float>(m[1]), static_cast<float>(m[4]), static_cast<float>(m[7])};
}

Quatd widen(const Quatf& q) {
  return {q[0], q[1], q[2], q[3]};
}

TEST(PoseRotation, MatrixOfAQuaternionRotatesVectors) {
  // 90 degrees about z takes +x to +y: column 0 of the matrix is (0, 1, 0).
  const Matrix3 m = quat_to_matrix(axis_angle(0, 0, 1, kPi / 2));
  const double expected[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(m[i], expected[i], 1e-15) << i;
  }
  // Heading h turns +z toward +x: the heading quaternion's third column is (sin h, 0, cos h).
  const Matrix3 turned = quat_to_matrix(heading_quat(0.3));
  EXPECT_NEAR(turned[2], std::sin(0.3), 1e-15);
  EXPECT_NEAR(turned[8], std::cos(0.3), 1e-15);
}

TEST(PoseRotation, MatrixToQuaternionInvertsEveryBranch) {
  for (const auto& [name, q] : rotation_table()) {
    SCOPED_TRACE(name);
    const Quatd back = matrix_to_quat(quat_to_matrix(q));
    EXPECT_LT(quat_distance(back, q), 1e-12);
    EXPECT_NEAR(quat_norm(back), 1.0, 1e-15);
  }
}

TEST(PoseRotation, HamiltonProductAppliesTheRightOperandFirst) {
  // 90 about z after 90 about x: +y goes to +z, then stays; +x goes to +x, then to +y.
  const Quatd q = quat_multiply(axis_angle(0, 0, 1, kPi / 2), axis_angle(1, 0, 0, kPi / 2));
  const Matrix3 m = quat_to_matrix(q);
  EXPECT_NEAR(m[1 * 3 + 0], 1.0, 1e-15);  // x -> y
  EXPECT_NEAR(m[2 * 3 + 1], 1.0, 1e-15);  // y -> z
}

// Transformations of a six-value pair that keep the rotation it stands for.
struct PairVariant {
  const char* name;
  std::array<float, 6> (*apply)(const std::array<float, 6>&);
  bool fast_too;  // within reach of 32-bit arithmetic
};

const PairVariant kPairVariants[] = {
    {"as is", [](const std::array<float, 6>& p) { return p; }, true},
    {"scaled by 1e-3",
     [](const std::array<float, 6>& p) {
       std::array<float, 6> out;
       for (std::size_t i = 0; i < 6; ++i) {
         out[i] = p[i] * 1e-3f;
       }
       return out;
     },
     true},
    {"column 1 at 0.6 degrees from column 0",
     [](const std::array<float, 6>& p) {
       return std::array<float, 6>{
           p[0], p[1], p[2], p[0] + 0.01f * p[3], p[1] + 0.01f * p[4], p[2] + 0.01f * p[5]};
     },
     true},
    {"column 1 at 0.06 degrees from column 0, lengths 1e-3 and 40",
     [](const std::array<float, 6>& p) {
       return std::array<float, 6>{1e-3f * p[0],
                                   1e-3f * p[1],
                                   1e-3f * p[2],
                                   40.0f * p[0] + 0.04f * p[3],
                                   40.0f * p[1] + 0.04f * p[4],
                                   40.0f * p[2] + 0.04f * p[5]};
     },
     false},
};

TEST(PoseRotation, BothSixValueDecodersRecoverTheRotation) {
  for (const auto& [name, q] : rotation_table()) {
    for (const PairVariant& variant : kPairVariants) {
      SCOPED_TRACE(std::string(name) + ", " + variant.name);
      const std::array<float, 6> pair = variant.apply(sixd_of(q));
      Quatf strict{};
      ASSERT_TRUE(sixd_to_quat(pair, strict));
      EXPECT_LT(quat_distance(widen(strict), q), 1e-4);
      if (variant.fast_too) {
        const Quatf fast = sixd_to_quat_fast(pair);
        EXPECT_LT(quat_distance(widen(fast), q), 1e-4);
        EXPECT_NEAR(quat_norm(widen(fast)), 1.0, 1e-6);
      }
    }
  }
}

TEST(PoseRotation, AHalfTurnAboutAHorizontalAxisDecodesFast) {
  // The fast formula alone would give the zero quaternion here (w = z = 0).
  for (const Quatd& q : {Quatd{0, 1, 0, 0}, Quatd{0, 0, 1, 0}, axis_angle(1, 1, 0, kPi)}) {
    const Quatf fast = sixd_to_quat_fast(sixd_of(q));
    EXPECT_LT(quat_distance(widen(fast), q), 1e-6);
  }
}

TEST(PoseRotation, DegeneratePairs) {
  const struct {
    const char* name;
    std::array<float, 6> pair;
  } cases[] = {
      {"column 0 zero", {0, 0, 0, 0, 1, 0}},
      {"columns parallel", {1, 0, 0, 2, 0, 0}},
      {"column 1 zero", {0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quatf strict = {9, 9, 9, 9};
    EXPECT_FALSE(sixd_to_quat(c.pair, strict));
    EXPECT_EQ(sixd_to_quat_fast(c.pair), kIdentityQuatf);
  }
  // The strict decoder refuses what is not finite.
  for (const float bad : {kNaN, kInf, -kInf}) {
    for (std::size_t at : {0u, 5u}) {
      std::array<float, 6> pair = {1, 0, 0, 0, 1, 0};
      pair[at] = bad;
      Quatf strict;
      EXPECT_FALSE(sixd_to_quat(pair, strict)) << bad << " at " << at;
    }
  }
}

TEST(PoseRotation, NormalizeQuat) {
  const struct {
    const char* name;
    Quatf q;
    bool ok;
  } cases[] = {
      {"length 2", {2, 0, 0, 0}, true},
      {"length 0.5", {0, 0.3f, 0, 0.4f}, true},
      {"zero", {0, 0, 0, 0}, false},
      {"NaN", {kNaN, 0, 0, 0}, false},
      {"infinite", {kInf, 0, 0, 0}, false},
      {"length overflowing a float", {3e19f, 3e19f, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quatf q = c.q;
    EXPECT_EQ(normalize_quat(q), c.ok);
    if (c.ok) {
      EXPECT_NEAR(quat_norm(widen(q)), 1.0, 1e-6);
      const float n = quat_norm(c.q);
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(q[k], c.q[k] / (n + 1e-8f));
      }
    } else {
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(std::isnan(c.q[k]) ? std::isnan(q[k]) : q[k] == c.q[k]);
      }
    }
  }
}

// The float w whose square, as a float, is the float `s` or the first one above it.
float w_with_square(float s) {
  float w = std::sqrt(s);
  while (w * w < s) {
    w = std::nextafter(w, 2.0f);
  }
  return w;
}

TEST(PoseRotation, QuatIsUnitLooksAtTheSquaredNorm) {
  const float above_1_002 = std::nextafter(1.002f, 2.0f);  // 1.002f itself is 1.0019999742...
  const struct {
    const char* name;
    Quatf q;
    bool unit;
  } cases[] = {
      {"identity", {1, 0, 0, 0}, true},
      {"squared norm 1.0019", {w_with_square(1.0019f), 0, 0, 0}, true},
      {"squared norm 0.9981", {0, 0, w_with_square(0.9981f), 0}, true},
      {"squared norm just above 1.002", {w_with_square(above_1_002), 0, 0, 0}, false},
      {"squared norm 0.9979", {0, w_with_square(0.9979f), 0, 0}, false},
      {"w = 1.0009997, squared norm 1.0020004", {1.0009997f, 0, 0, 0}, false},
      {"NaN", {kNaN, 0, 0, 0}, false},
      {"infinite", {0, 0, 0, kInf}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quat_is_unit(c.q), c.unit);
  }
}

TEST(PoseRotation, ValidateBodyFramesAllowsANormOffByAThousandth) {
  const auto frames_with = [](float w) {
    std::vector<float> frames = testing::rest_frame();
    frames.insert(frames.end(), frames.begin(), frames.end());
    frames[BodyFrame::kValues + BodyFrame::quaternion(60)] = w;
    return frames;
  };
  EXPECT_TRUE(validate_body_frames(frames_with(1.0f), 2));
  EXPECT_TRUE(validate_body_frames(frames_with(1.0009f), 2));
  EXPECT_TRUE(validate_body_frames(frames_with(0.9991f), 2));
  EXPECT_FALSE(validate_body_frames(frames_with(1.0011f), 2));
  EXPECT_FALSE(validate_body_frames(frames_with(0.9989f), 2));
  EXPECT_FALSE(validate_body_frames(frames_with(1.0f), 1));
  EXPECT_FALSE(validate_body_frames(frames_with(1.0f), 3));
  std::vector<float> nan_position = frames_with(1.0f);
  nan_position[100] = kNaN;
  EXPECT_FALSE(validate_body_frames(nan_position, 2));
  EXPECT_TRUE(validate_body_frames({}, 0));
}

}  // namespace
}  // namespace morvek
