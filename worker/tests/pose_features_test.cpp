// Body frames to feature frames and back: the encoder's codes and known values, the round trip
// through the strict and the fast decoder, the root state, and the history normalisers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "pose/body_frame.h"
#include "pose/feature_decoder.h"
#include "pose/feature_encoder.h"
#include "pose/feature_frame.h"
#include "pose/history_normalizer.h"
#include "pose/root_state.h"
#include "pose/rotation.h"
#include "pose_test_frames.h"

namespace morvek {
namespace {

using testing::axis_angle;
using testing::get_quat;
using testing::quat_distance;
using testing::rest_frame;
using testing::set_quat;

constexpr double kPi = std::numbers::pi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// `count` copies of the rest frame.
std::vector<float> rest_frames(std::size_t count) {
  // Frame-major: frame i occupies values i * BodyFrame::kValues up to the next frame, the stride
  // the tests also write as 427.
  std::vector<float> frames;
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<float> frame = rest_frame();
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  return frames;
}

// Returns a reference, so callers can write one value of one frame in place.
float& at(std::vector<float>& frames, std::size_t frame, std::size_t index) {
  return frames[frame * BodyFrame::kValues + index];
}

// Places the root of frame `f` at (x, y, z) turned to `heading`, with `tilt` applied before the
// heading (so the facing still comes out as `heading` for small tilts).
void place_root(std::vector<float>& frames, std::size_t f, double x, double y, double z,
                double heading, const Quatd& tilt = kIdentityQuatd) {
  // The root position is stored as floats, so the doubles computed by the motions are rounded
  // here.
  at(frames, f, BodyFrame::kRootX) = static_cast<float>(x);
  at(frames, f, BodyFrame::kRootY) = static_cast<float>(y);
  at(frames, f, BodyFrame::kRootZ) = static_cast<float>(z);
  // Joint 0 is the root; heading * tilt applies the tilt first, so the facing keeps `heading` as
  // long as the tilt is small.
  set_quat(frames, f, 0, quat_multiply(heading_quat(heading), tilt));
}

// 13-frame motions; the round trips use their first 4, 5 or all 13 frames.
struct Motion {
  const char* name;
  std::function<std::vector<float>()> make;
};

// Each call builds the motions afresh, and each motion only computes its frames when `make` runs.
std::vector<Motion> motions() {
  return {
      {"rest pose", [] { return rest_frames(13); }},
      {"half turns (w = 0) on every joint while walking",
       [] {
         std::vector<float> frames = rest_frames(13);
         // Quaternions with w = 0, rotations by exactly pi, where q and -q stand for the same
         // turn; cycling by (j + f) % 6 changes each joint's rotation every frame.
         const Quatd half_turns[] = {{0, 1, 0, 0},
                                     {0, 0, 1, 0},
                                     {0, 0, 0, 1},
                                     axis_angle(1, 1, 0, kPi),
                                     axis_angle(0, 1, -1, kPi),
                                     axis_angle(1, 2, 3, kPi)};
         for (std::size_t f = 0; f < 13; ++f) {
           place_root(frames, f, 0.01 * f, 0.95, 0.04 * f, 0.2);
           // Joints 1 to 3 keep their rest rotations; only joints from 4 on get the half turns.
           for (std::size_t j = 4; j < BodyFrame::kJoints; ++j) {
             set_quat(frames, f, j, half_turns[(j + f) % 6]);
           }
         }
         return frames;
       }},
      {"heading crossing pi",
       [] {
         std::vector<float> frames = rest_frames(13);
         for (std::size_t f = 0; f < 13; ++f) {
           // Headings run pi - 0.03, pi - 0.019, pi - 0.008, pi + 0.003, so the wrap past pi falls
           // between frames 2 and 3, inside even the 4-frame window.
           const double heading = kPi - 0.03 + 0.011 * static_cast<double>(f);
           place_root(frames, f, -0.02 * f, 1.0 + 0.003 * f, 0.5 - 0.03 * f, heading);
         }
         return frames;
       }},
      {"heading crossing -pi, turning the other way",
       [] {
         std::vector<float> frames = rest_frames(13);
         for (std::size_t f = 0; f < 13; ++f) {
           // Headings fall 0.009 per frame from -pi + 0.05: frame 5 is at -pi + 0.005 and frame 6
           // at -pi - 0.004, so only the 13-frame clip mode sees this crossing.
           const double heading = -kPi + 0.05 - 0.009 * static_cast<double>(f);
           place_root(frames, f, 3.0 + 0.02 * f, 1.0, -2.0, heading);
         }
         return frames;
       }},
      {"tilted, turning root and random joints",
       [] {
         std::vector<float> frames = rest_frames(13);
         // A fixed seed keeps the random joints the same on every run.
         std::mt19937 random(1234);
         std::normal_distribution<double> normal;
         for (std::size_t f = 0; f < 13; ++f) {
           place_root(frames, f, 0.3 * std::sin(0.2 * f), 0.9 + 0.01 * f, 0.05 * f,
                      -1.0 + 0.15 * static_cast<double>(f), axis_angle(1, 0, 0.3, 0.4));
           for (std::size_t j = 1; j < BodyFrame::kJoints; ++j) {
             // A normalised 4-vector of independent normal values is a uniformly random rotation.
             Quatd q = {normal(random), normal(random), normal(random), normal(random)};
             const double n = quat_norm(q);
             for (double& v : q) {
               v /= n;
             }
             set_quat(frames, f, j, q);
           }
         }
         return frames;
       }},
  };
}

// Makes each rotation pair of denormalised features nearly degenerate without changing the
// rotation it stands for: column 0 shortened to 1e-3 of its length, column 1 tipped to within
// 0.6 degrees of column 0.
void degrade_pairs(std::vector<float>& features) {
  // Column 1 is rebuilt from the full-length column 0 before column 0 is shrunk; reversing the two
  // steps would tip it toward a vector 1000 times shorter. The new column 1, column 0 plus 0.01
  // times column 1, is atan(0.01), about 0.57 degrees, from column 0, and its part orthogonal to
  // column 0 still points along the old column 1.
  for (std::size_t f = 0; f < features.size() / FeatureFrame::kValues; ++f) {
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      float* p = features.data() + f * FeatureFrame::kValues + FeatureFrame::rotation(j);
      for (std::size_t k = 0; k < 3; ++k) {
        p[3 + k] = p[k] + 0.01f * p[3 + k];
        p[k] *= 1e-3f;
      }
    }
  }
}

struct ModeCase {
  int mode;
  std::size_t in;
  std::size_t first_decoded;  // the input frame the first feature frame stands for
  std::size_t out;
};
// History mode turns 5 frames into 4 and clip mode 13 into 12, the first input frame only giving
// the one before for velocities; window mode turns 4 into 4, starting at frame 0.
const ModeCase kModes[] = {{encode_mode::kHistory, 5, 1, 4},
                           {encode_mode::kClip, 13, 1, 12},
                           {encode_mode::kWindow, 4, 0, 4}};

void expect_frames_near(std::span<const float> decoded, std::span<const float> expected,
                        std::size_t count) {
  for (std::size_t f = 0; f < count; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    // Values before BodyFrame::kQuaternions are compared directly; joint rotations go through
    // quat_distance, so a decoded -q still matches q.
    for (std::size_t i = 0; i < BodyFrame::kQuaternions; ++i) {
      ASSERT_NEAR(decoded[f * BodyFrame::kValues + i], expected[f * BodyFrame::kValues + i], 1e-4)
          << "value " << i;
    }
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      ASSERT_LT(quat_distance(get_quat(decoded, f, j), get_quat(expected, f, j)), 1e-4)
          << "joint " << j;
    }
  }
}

// Five motions, three modes, plain and degraded pairs: 30 round trips.
TEST(PoseRoundTrip, EncodeThenStrictDecodeGivesTheFramesBack) {
  const std::vector<float> mean = testing::spread_mean();
  const std::vector<float> deviation = testing::spread_deviation();
  for (const Motion& motion : motions()) {
    for (const ModeCase& mode : kModes) {
      for (const bool degraded : {false, true}) {
        SCOPED_TRACE(std::string(motion.name) + ", mode " + std::to_string(mode.mode) +
                     (degraded ? ", near-degenerate pairs" : ""));
        const std::vector<float> all = motion.make();
        const std::span<const float> input(all.data(), mode.in * BodyFrame::kValues);
        std::vector<float> features;
        ASSERT_EQ(body_frames_to_features(mode.mode, input, mean, deviation, features),
                  EncodeResult::kOk);
        ASSERT_EQ(features.size(), mode.out * FeatureFrame::kValues);
        // The decoder takes raw features, so the normalisation the encoder applied is undone
        // first.
        std::vector<float> raw = testing::denormalize(features, mean, deviation);
        if (degraded) {
          degrade_pairs(raw);
        }

        const std::span<const float> expected =
            input.subspan(mode.first_decoded * BodyFrame::kValues);
        // The decoder starts from the root state of the first frame the features stand for, and
        // advances that same object in place.
        std::optional<RootState> root = root_state_from_frame(expected.first(BodyFrame::kValues));
        ASSERT_TRUE(root);
        // Read from the last input frame, to compare with the root state the decoder leaves
        // behind.
        const std::optional<RootState> last = root_state_from_frame(input.last(BodyFrame::kValues));
        ASSERT_TRUE(last);
        std::vector<float> decoded;
        ASSERT_TRUE(feature_frames_to_body_frames(raw, mode.out, *root, decoded));
        ASSERT_EQ(decoded.size(), mode.out * BodyFrame::kValues);
        expect_frames_near(decoded, expected, mode.out);
        // The root state written back is the last frame's, the heading up to whole turns.
        EXPECT_NEAR(root->root_x, last->root_x, 1e-4);
        EXPECT_NEAR(root->root_z, last->root_z, 1e-4);
        // std::remainder maps the difference into [-pi, pi], so headings one whole turn apart
        // compare equal, as they can after the motions that cross pi.
        EXPECT_NEAR(std::remainder(root->heading - last->heading, 2 * kPi), 0.0, 1e-5);
      }
    }
  }
}

TEST(PoseRoundTrip, EncodeThenFastDecodeGivesTheJointRotationsBack) {
  // From the origin the trajectory starts anew, but every joint's own rotation, the root's height
  // and, in frame 0, the root rotation without its heading come back.
  const std::vector<float> mean = testing::spread_mean();
  const std::vector<float> deviation = testing::spread_deviation();
  for (const Motion& motion : motions()) {
    SCOPED_TRACE(motion.name);
    const std::vector<float> all = motion.make();
    // Window mode, the only mode whose first feature frame stands for input frame 0.
    const std::span<const float> input(all.data(), 4 * BodyFrame::kValues);
    std::vector<float> features;
    ASSERT_EQ(body_frames_to_features(encode_mode::kWindow, input, mean, deviation, features),
              EncodeResult::kOk);
    std::vector<float> decoded;
    // No root state is given or returned: the trajectory starts at the origin.
    features_to_body_frames_from_origin(testing::denormalize(features, mean, deviation), 4,
                                        decoded);
    ASSERT_EQ(decoded.size(), 4 * BodyFrame::kValues);
    for (std::size_t f = 0; f < 4; ++f) {
      SCOPED_TRACE(f);
      // The height is stored absolute, so it comes back even though the ground position starts
      // anew.
      EXPECT_NEAR(decoded[f * BodyFrame::kValues + BodyFrame::kRootY],
                  input[f * BodyFrame::kValues + BodyFrame::kRootY], 1e-5);
      // Joint 0 is left out here; its heading is lost, and only frame 0's is checked, below.
      for (std::size_t j = 1; j < BodyFrame::kJoints; ++j) {
        ASSERT_LT(quat_distance(get_quat(decoded, f, j), get_quat(input, f, j)), 1e-4) << j;
      }
    }
    const std::optional<RootState> root = root_state_from_frame(input.first(BodyFrame::kValues));
    ASSERT_TRUE(root);
    // Multiplying by the inverse heading on the left strips the facing, leaving the root rotation
    // relative to it.
    const Quatd local =
        quat_guarded_unit(quat_multiply(heading_quat(-root->heading), get_quat(input, 0, 0)));
    EXPECT_LT(quat_distance(get_quat(decoded, 0, 0), local), 1e-4);
  }
}

TEST(PoseRootState, ReadsTheTrajectoryPointHeadingAndOffsets) {
  std::vector<float> frame = rest_frame();
  // The 0.2 tilt about x is applied before the heading, so the heading still reads 0.7.
  place_root(frame, 0, 1.5, 0.9, -2.5, 0.7, axis_angle(1, 0, 0, 0.2));
  const std::optional<RootState> root = root_state_from_frame(frame);
  ASSERT_TRUE(root);
  // 1.5 and -2.5 are exact in float, so exact equality holds after the float round trip.
  EXPECT_EQ(root->root_x, 1.5);
  EXPECT_EQ(root->root_z, -2.5);
  EXPECT_NEAR(root->heading, 0.7, 1e-6);
  for (std::size_t i = 0; i < BodyFrame::kBoneOffsetValues; ++i) {
    ASSERT_EQ(root->bone_offsets[i], frame[BodyFrame::kBoneOffsets + i]);
  }
  // Joint 3 weighs 0.6 in the facing: turning joint 1 alone by 0.5 turns the heading part way.
  set_quat(frame, 0, 0, kIdentityQuatd);
  set_quat(frame, 0, 1, heading_quat(0.5));
  const std::optional<RootState> blended = root_state_from_frame(frame);
  ASSERT_TRUE(blended);
  // The facing blends the root's facing, weight 0.4 at heading 0, with joint 1's, weight 0.6 at
  // heading 0.5, as vectors: atan2(0.2877, 0.9266) is about 0.301, not 0.6 * 0.5.
  EXPECT_NEAR(blended->heading, std::atan2(0.6 * std::sin(0.5), 0.4 + 0.6 * std::cos(0.5)), 1e-7);

  // The history's last frame decides.
  std::vector<float> history = rest_frames(5);
  // Only frame 4, the last of five, moves; the other four stay at rest at heading 0.
  place_root(history, 4, 7.0, 1.0, 8.0, -0.4);
  const std::optional<RootState> from_history = root_state_from_history(history);
  ASSERT_TRUE(from_history);
  EXPECT_EQ(from_history->root_x, 7.0);
  EXPECT_NEAR(from_history->heading, -0.4, 1e-6);
  // Four frames are refused, as is an empty span.
  EXPECT_FALSE(root_state_from_history(std::span<const float>(history).first(4 * 427)));
  EXPECT_FALSE(root_state_from_history({}));
}

TEST(PoseRootState, AFrameWithoutAUsableFacingIsRefused) {
  const struct {
    const char* name;
    Quatd root;
    Quatd joint1;
    bool usable;
  } cases[] = {
      {"root and joint 3 facing exactly -z", {0, 0, 1, 0}, kIdentityQuatd, false},
      {"root +z, joint 3 -z: blend straight back", kIdentityQuatd, {0, 0, 1, 0}, false},
      {"facing straight up", axis_angle(1, 0, 0, -kPi / 2), kIdentityQuatd, false},
      {"0.01 short of -z", heading_quat(kPi - 0.01), kIdentityQuatd, true},
      {"0.01 past -z", heading_quat(-kPi + 0.01), kIdentityQuatd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only frame 2 of a five-frame history is changed, so kNoFacing shows the encoder checks a
    // frame that is neither the first nor the last.
    std::vector<float> frames = rest_frames(5);
    set_quat(frames, 2, 0, c.root);
    set_quat(frames, 2, 1, c.joint1);
    // Frame 2 alone, 427 values starting at 2 * 427.
    EXPECT_EQ(
        root_state_from_frame(std::span<const float>(frames).subspan(2 * 427, 427)).has_value(),
        c.usable);
    std::vector<float> features;
    EXPECT_EQ(body_frames_to_features(encode_mode::kHistory, frames, testing::zero_mean(),
                                      testing::unit_deviation(), features),
              c.usable ? EncodeResult::kOk : EncodeResult::kNoFacing);
  }
}

TEST(PoseEncoder, RefusalsAnswerTheirCodes) {
  const std::vector<float> mean = testing::zero_mean();
  const std::vector<float> deviation = testing::unit_deviation();
  // Five rest frames with a single value replaced.
  const auto with = [](std::size_t frame, std::size_t index, float value) {
    std::vector<float> frames = rest_frames(5);
    at(frames, frame, index) = value;
    return frames;
  };
  std::vector<float> zero_deviation = deviation;
  zero_deviation[300] = 0.0f;
  std::vector<float> negative_deviation = deviation;
  negative_deviation[0] = -1.0f;
  std::vector<float> nan_mean = mean;
  nan_mean[557] = kNaN;
  std::vector<float> tiny_deviation = deviation;
  // With mean 0 the normalised height is 1 / deviation.
  tiny_deviation[4] = 1e-30f;  // the height of 1 becomes 1e30 ...
  std::vector<float> tinier_deviation = deviation;
  tinier_deviation[4] = 1e-39f;  // ... and here 1e39, past the largest float

  // The cases bound the quaternion norm check: 0.0011 off 1 either way is refused while 0.0009 is
  // accepted; and a feature of 1e30 is accepted while 1e39, which overflows float, is refused.
  const struct {
    const char* name;
    int mode;
    std::vector<float> frames;
    const std::vector<float>& mean;
    const std::vector<float>& deviation;
    EncodeResult expected;
  } cases[] = {
      {"mode 3", 3, rest_frames(5), mean, deviation, EncodeResult::kBadMode},
      {"mode -1", -1, rest_frames(5), mean, deviation, EncodeResult::kBadMode},
      {"4 frames in mode 0", 0, rest_frames(4), mean, deviation, EncodeResult::kWrongSize},
      {"5 frames in mode 1", 1, rest_frames(5), mean, deviation, EncodeResult::kWrongSize},
      {"5 frames in mode 2", 2, rest_frames(5), mean, deviation, EncodeResult::kWrongSize},
      {"a NaN position", 0, with(3, 0, kNaN), mean, deviation, EncodeResult::kNonFinite},
      {"an infinite offset", 0, with(0, 50, std::numeric_limits<float>::infinity()), mean,
       deviation, EncodeResult::kNonFinite},
      {"a deviation of 0", 0, rest_frames(5), mean, zero_deviation, EncodeResult::kBadStatistics},
      {"a negative deviation", 0, rest_frames(5), mean, negative_deviation,
       EncodeResult::kBadStatistics},
      {"a NaN mean", 0, rest_frames(5), nan_mean, deviation, EncodeResult::kBadStatistics},
      {"557 means", 0, rest_frames(5), std::vector<float>(557), deviation,
       EncodeResult::kBadStatistics},
      {"a norm of 1.0011", 0, with(1, BodyFrame::quaternion(30), 1.0011f), mean, deviation,
       EncodeResult::kNonUnitQuaternion},
      {"a norm of 0.9989", 0, with(4, BodyFrame::quaternion(0), 0.9989f), mean, deviation,
       EncodeResult::kNonUnitQuaternion},
      {"a norm of 1.0009", 0, with(1, BodyFrame::quaternion(30), 1.0009f), mean, deviation,
       EncodeResult::kOk},
      {"a feature of 1e30", 0, rest_frames(5), mean, tiny_deviation, EncodeResult::kOk},
      {"a feature of 1e39", 0, rest_frames(5), mean, tinier_deviation,
       EncodeResult::kFeatureOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value, to tell an untouched output from a cleared one.
    std::vector<float> out = {42.0f};
    const EncodeResult result = body_frames_to_features(c.mode, c.frames, c.mean, c.deviation, out);
    EXPECT_EQ(result, c.expected);
    // A value out of range is found while the features are written: they are dropped whole.
    if (result == EncodeResult::kFeatureOutOfRange) {
      EXPECT_TRUE(out.empty());
    } else if (result != EncodeResult::kOk) {
      EXPECT_EQ(out, std::vector<float>{42.0f});
    }
  }
}

TEST(PoseEncoder, StillRestFramesHaveZeroVelocities) {
  const std::vector<float> mean = testing::spread_mean();
  const std::vector<float> deviation = testing::spread_deviation();
  std::vector<float> features;
  ASSERT_EQ(
      body_frames_to_features(encode_mode::kHistory, rest_frames(5), mean, deviation, features),
      EncodeResult::kOk);
  // History mode: five frames give four feature frames of 558 values.
  ASSERT_EQ(features.size(), 4u * 558u);
  for (std::size_t f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    for (std::size_t i = 0; i < 558; ++i) {
      // For still rest frames all velocities and the values 3, 5, 6 and 8 are zero, so after
      // normalisation each equals -mean / deviation; the exact comparison requires the encoder to
      // normalise just as the expression does, in double, then cast to float.
      const bool velocity = i <= 2 || i == 7 || i >= 375;
      const bool zero = velocity || i == 3 || i == 5 || i == 6 || i == 8;
      if (zero) {
        ASSERT_EQ(features[f * 558 + i], static_cast<float>((0.0 - mean[i]) / deviation[i])) << i;
      }
    }
    // Height 1, and identity rotation columns (1, 0, 0) and (0, 1, 0).
    EXPECT_FLOAT_EQ(features[f * 558 + 4], (1.0f - mean[4]) / deviation[4]);
    // Joint 17 serves as a sample; every joint is at rest.
    const std::size_t r = FeatureFrame::rotation(17);
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_FLOAT_EQ(features[f * 558 + r + k], (identity[k] - mean[r + k]) / deviation[r + k]);
    }
  }
}

TEST(PoseEncoder, KnownVelocities) {
  // Facing +x (heading pi/2), stepping 0.1 along +x per frame and rising 0.01, turning 0.02 and
  // bending joint 10 by 0.03 about z per frame: forward speed 3 along the heading's z axis.
  std::vector<float> frames = rest_frames(4);
  for (std::size_t f = 0; f < 4; ++f) {
    // Per frame: 0.1 along x, 0.01 up, 0.02 of heading and 0.03 of bend on joint 10; times 30
    // these give 3, 0.3, 0.6 and 0.9.
    place_root(frames, f, 0.1 * f, 1.0 + 0.01 * f, 0.0, kPi / 2 + 0.02 * f);
    set_quat(frames, f, 10, axis_angle(0, 0, 1, 0.03 * f));
  }
  // Frame 0 starts at 0.5 instead of 1.0, so the step from frame 0 to 1 rises 0.51, not 0.01.
  frames[0 * 427 + BodyFrame::kRootY] = 0.5f;  // frame 0's own height; its velocity comes from 0->1
  std::vector<float> features;
  ASSERT_EQ(body_frames_to_features(encode_mode::kWindow, frames, testing::zero_mean(),
                                    testing::unit_deviation(), features),
            EncodeResult::kOk);
  for (std::size_t f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    const float* v = features.data() + f * 558;
    // Frame 0 has no frame before it, so its own heading stands in for the previous one.
    const double previous_heading = kPi / 2 + 0.02 * (f == 0 ? 0 : f - 1);
    // Displacement (0.1, 0) seen from the previous heading: (c dX, s dX) times 30.
    EXPECT_NEAR(v[0], 3.0 * std::cos(previous_heading), 1e-5);
    EXPECT_NEAR(v[1], 3.0 * std::sin(previous_heading), 1e-5);
    EXPECT_NEAR(v[2], 0.6, 1e-5);
    EXPECT_NEAR(v[4], f == 0 ? 0.5 : 1.0 + 0.01 * f, 1e-6);
    // Frames 0 and 1 both take their velocities from frames 0 and 1.
    EXPECT_NEAR(v[7], f <= 1 ? 30 * (1.01 - 0.5) : 0.3, 1e-4);
    const std::size_t w = FeatureFrame::angular_velocity(10);
    EXPECT_NEAR(v[w + 0], 0.0, 1e-6);
    EXPECT_NEAR(v[w + 2], 0.9, 1e-5);
    // The root's own rotation carries no heading: its turning shows only in value 2.
    EXPECT_NEAR(v[FeatureFrame::angular_velocity(0) + 1], 0.0, 1e-6);
    // With no tilt the root's rotation without its heading is the identity, whose first column
    // starts with 1.
    EXPECT_NEAR(v[FeatureFrame::rotation(0)], 1.0, 1e-6);
  }
}

TEST(PoseStreamDecoder, CountsAndBadInputAreRefusedWithTheRootUnchanged) {
  const std::vector<float> mean = testing::zero_mean();
  const std::vector<float> deviation = testing::unit_deviation();
  std::vector<float> one;
  ASSERT_EQ(body_frames_to_features(encode_mode::kWindow, rest_frames(4), mean, deviation, one),
            EncodeResult::kOk);
  // Keeps one feature frame of encoded rest, repeated to any count below.
  one.resize(558);
  const auto repeated = [&](std::size_t count) {
    std::vector<float> features;
    for (std::size_t i = 0; i < count; ++i) {
      features.insert(features.end(), one.begin(), one.end());
    }
    return features;
  };
  const auto with = [&](std::size_t count, std::size_t index, float value) {
    std::vector<float> features = repeated(count);
    features[index] = value;
    return features;
  };
  // Only root_x and heading are set; the other fields keep their defaults.
  RootState good;
  good.root_x = 1.0;
  good.heading = 0.5;
  RootState nan_heading = good;
  nan_heading.heading = std::nan("");
  RootState nan_offset = good;
  nan_offset.bone_offsets[179] = kNaN;

  // Refused arguments leave the output alone; a frame refused while decoding empties it, so no
  // partial frames are ever left behind.
  enum class Outcome { kDecoded, kRefused, kRefusedWhileDecoding };
  // The cases show that the count must be from 1 to 60 and the features must hold that many
  // frames, that the root state must be finite, and that bad values found in a frame (index 558 +
  // i is frame 1's value i) fail mid-decode.
  const struct {
    const char* name;
    std::vector<float> features;
    std::size_t count;
    RootState root;
    Outcome outcome;
  } cases[] = {
      {"count 0", {}, 0, good, Outcome::kRefused},
      {"count 61", repeated(61), 61, good, Outcome::kRefused},
      {"count 60", repeated(60), 60, good, Outcome::kDecoded},
      {"count 12 with 11 frames", repeated(11), 12, good, Outcome::kRefused},
      {"a NaN heading", repeated(2), 2, nan_heading, Outcome::kRefused},
      {"a NaN bone offset", repeated(2), 2, nan_offset, Outcome::kRefused},
      {"a NaN ground velocity", with(2, 558 + 0, kNaN), 2, good, Outcome::kRefusedWhileDecoding},
      {"a NaN height", with(2, 4, kNaN), 2, good, Outcome::kRefusedWhileDecoding},
      // Joint 7's identity pair (1, 0, 0, 0, 1, 0) becomes (0, 0, 0, 0, 1, 0).
      {"a degenerate pair in frame 1", with(2, 558 + FeatureFrame::rotation(7), 0.0f), 2, good,
       Outcome::kRefusedWhileDecoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootState root = c.root;
    std::vector<float> out = {42.0f};
    EXPECT_EQ(feature_frames_to_body_frames(c.features, c.count, root, out),
              c.outcome == Outcome::kDecoded);
    if (c.outcome != Outcome::kDecoded) {
      // Refused arguments keep the marker; a failure mid-decode leaves the output empty.
      EXPECT_EQ(out,
                c.outcome == Outcome::kRefused ? std::vector<float>{42.0f} : std::vector<float>{});
      EXPECT_EQ(root.root_x, c.root.root_x);
      // A NaN heading never equals itself, so that case can only check that root_x is unchanged.
      EXPECT_TRUE(std::isnan(c.root.heading) || root.heading == c.root.heading);
    } else {
      EXPECT_EQ(out.size(), c.count * 427);
    }
  }
}

TEST(PoseStreamDecoder, IntegratesFromTheSecondFrameOn) {
  // Three frames of zeros, except identity rotation pairs and the root values set below.
  std::vector<float> features(3 * 558, 0.0f);
  for (std::size_t f = 0; f < 3; ++f) {
    float* v = features.data() + f * 558;
    for (std::size_t j = 0; j < 61; ++j) {
      v[FeatureFrame::rotation(j) + 0] = 1.0f;
      v[FeatureFrame::rotation(j) + 4] = 1.0f;
    }
    // Times 1/30 these give 0.1 per frame along the heading's x axis and 0.05 radians per frame.
    v[0] = 3.0f;  // 0.1 per frame along the heading's x axis
    v[2] = 1.5f;  // 0.05 radians per frame
    v[3] = 1.0f;  // offset 1 along the heading's x axis
    v[4] = 0.8f;
  }
  RootState root;
  root.root_x = 10.0;
  root.root_z = 20.0;
  root.heading = kPi / 2;
  std::vector<float> out;
  ASSERT_TRUE(feature_frames_to_body_frames(features, 3, root, out));
  // Frame 0 stands on the root state as given: heading pi/2 turns the x offset to -z.
  EXPECT_NEAR(out[0], 10.0, 1e-5);
  EXPECT_NEAR(out[1], 0.8, 1e-7);
  EXPECT_NEAR(out[2], 19.0, 1e-5);
  const Quatd expected_root = heading_quat(kPi / 2);
  EXPECT_LT(quat_distance(get_quat(out, 0, 0), expected_root), 1e-6);
  // Frame 1 moves 0.1 along the x axis of heading pi/2 (world -z), then turns by 0.05.
  const double h1 = kPi / 2 + 0.05;
  // The root has moved to (10, 19.9) and turned to h1, where offset 1 along the heading's x axis
  // adds (cos h1, -sin h1).
  EXPECT_NEAR(out[427 + 0], 10.0 + std::cos(h1), 1e-5);
  EXPECT_NEAR(out[427 + 2], 20.0 - 0.1 - std::sin(h1), 1e-5);
  EXPECT_LT(quat_distance(get_quat(out, 1, 0), heading_quat(h1)), 1e-6);
  // Only frames 1 and 2 integrate, so the root state left behind is frame 2's: two turns of 0.05,
  // and a second step of 0.1 along heading pi/2 + 0.05.
  EXPECT_NEAR(root.heading, kPi / 2 + 0.1, 1e-12);
  EXPECT_NEAR(root.root_z, 20.0 - 0.1 - 0.1 * std::cos(0.05), 1e-12);
  EXPECT_NEAR(root.root_x, 10.0 - 0.1 * std::sin(0.05), 1e-12);

  // The chunk form takes exactly 12 frames.
  std::vector<float> twelve;
  for (int i = 0; i < 4; ++i) {
    twelve.insert(twelve.end(), features.begin(), features.end());
  }
  RootState chunk_root;
  // chunk_root is default-constructed; 12 frames are the four copies of the three above.
  EXPECT_TRUE(feature_chunk_to_body_frames(twelve, chunk_root, out));
  EXPECT_EQ(out.size(), 12u * 427u);
  // Three frames are refused by the chunk form.
  EXPECT_FALSE(feature_chunk_to_body_frames(features, chunk_root, out));
}

TEST(PoseOriginDecoder, StartsAtTheOriginAndNeverFails) {
  std::vector<float> features(3 * 558, 0.0f);
  for (std::size_t f = 0; f < 3; ++f) {
    float* v = features.data() + f * 558;
    for (std::size_t j = 0; j < 61; ++j) {
      v[FeatureFrame::rotation(j) + 0] = 1.0f;
      v[FeatureFrame::rotation(j) + 4] = 1.0f;
    }
    // Divided by 30: 0.1 per frame forward and a heading step whose quaternion is (1, 0, 0.05, 0)
    // before normalising.
    v[1] = 3.0f;  // 0.1 per frame forward
    v[2] = 3.0f;  // a heading rate of 0.1 radians per frame
    v[4] = 0.9f;
  }
  // A degenerate pair becomes the identity.
  for (std::size_t k = 0; k < 3; ++k) {
    features[2 * 558 + FeatureFrame::rotation(20) + k] = 0.0f;
  }
  // Five marker values; the decoder resizes the output to whole frames.
  std::vector<float> out(5, 42.0f);
  features_to_body_frames_from_origin(features, 3, out);
  ASSERT_EQ(out.size(), 3u * 427u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.9f);
  EXPECT_EQ(out[2], 0.0f);
  // Values 3 up to 182 of frame 1 all come out zero from this decoder.
  for (std::size_t i = 3; i < 183; ++i) {
    ASSERT_EQ(out[427 + i], 0.0f) << i;
  }
  EXPECT_LT(quat_distance(get_quat(out, 0, 0), kIdentityQuatd), 1e-7);
  // Frame 1 steps 0.1 along +z, then turns by the step (1, 0, 0.05, 0) normalised: 2 atan(0.05).
  EXPECT_NEAR(out[427 + 2], 0.1, 1e-6);
  // 2 atan(0.05) is about 0.0999, slightly less than 0.1.
  const double turn = 2 * std::atan(0.05);
  EXPECT_LT(quat_distance(get_quat(out, 1, 0), heading_quat(turn)), 1e-6);
  // Frame 2 steps 0.1 more along the turned heading: x grows 0.1 sin(turn), z 0.1 cos(turn).
  EXPECT_NEAR(out[2 * 427 + 0], 0.1 * std::sin(turn), 1e-6);
  EXPECT_NEAR(out[2 * 427 + 2], 0.1 + 0.1 * std::cos(turn), 1e-6);
  EXPECT_EQ(get_quat(out, 2, 20), kIdentityQuatd);

  // Fewer features than frames asked for: only the whole frames there are.
  features_to_body_frames_from_origin(std::span<const float>(features).first(2 * 558 + 5), 3, out);
  EXPECT_EQ(out.size(), 2u * 427u);
}

// Twelve feature frames in; frames 8 to 11 out, 4 * 558 = 2232 values, each normalised with the
// statistics of its column.
TEST(PoseHistoryNormalizer, TakesFramesEightToElevenNormalised) {
  std::vector<float> features(12 * 558);
  for (std::size_t i = 0; i < features.size(); ++i) {
    features[i] = 0.001f * static_cast<float>(i);
  }
  const std::vector<float> mean = testing::spread_mean();
  const std::vector<float> deviation = testing::spread_deviation();
  std::vector<float> body = {42.0f};
  ASSERT_TRUE(normalize_body_history(features, mean, deviation, body));
  ASSERT_EQ(body.size(), 2232u);
  for (const std::size_t k : {0u, 557u, 558u, 2231u}) {
    // k % 558 picks the column, so k = 558 uses column 0 again, in frame 9.
    EXPECT_EQ(body[k], (features[8 * 558 + k] - mean[k % 558]) / deviation[k % 558]) << k;
  }
  std::vector<float> untouched = {42.0f};
  // Eleven frames, or 52 means for 558 columns, are refused before any write.
  EXPECT_FALSE(normalize_body_history(std::span<const float>(features).first(11 * 558), mean,
                                      deviation, untouched));
  EXPECT_FALSE(normalize_body_history(features, std::span<const float>(mean).first(52), deviation,
                                      untouched));
  EXPECT_EQ(untouched, std::vector<float>{42.0f});

  std::vector<float> faces(12 * 52);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    faces[i] = static_cast<float>(i % 10) / 10.0f;
  }
  const std::vector<float> face_mean(52, 0.5f);
  std::vector<float> face_deviation(52, 0.25f);
  // The last face column gets its own deviation, so a column index off by one would show at k = 51
  // and 207.
  face_deviation[51] = 0.5f;
  std::vector<float> face;
  ASSERT_TRUE(normalize_face_history(faces, face_mean, face_deviation, face));
  ASSERT_EQ(face.size(), 208u);
  for (const std::size_t k : {0u, 51u, 207u}) {
    EXPECT_EQ(face[k], (faces[8 * 52 + k] - 0.5f) / face_deviation[k % 52]) << k;
  }
  // 600 values are 11 whole face frames and 28 more, short of the 624 twelve frames need.
  EXPECT_FALSE(normalize_face_history(std::span<const float>(faces).first(600), face_mean,
                                      face_deviation, untouched));
  EXPECT_EQ(untouched, std::vector<float>{42.0f});
}

}  // namespace
}  // namespace morvek
