// The motion tail on the stand-in models: sixty sound frames that stand on the history's root and
// end on the clip's rotations, the same every time; each way it is refused; the root condition,
// the end window and the target rotations (the renormalising of a target that only the smoothing's
// unit check refuses).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "inference_test_support.h"
#include "pipeline/inference_reasons.h"
#include "pipeline/motion_tail.h"
#include "pose/feature_decoder.h"
#include "pose/feature_encoder.h"
#include "pose/root_state.h"
#include "pose/rotation.h"
#include "session_test_pipeline.h"
#include "tail_test_frames.h"

namespace morvek {
namespace {

using testing::ProbeSwap;

// The first five request frames form the history and the remaining thirteen form the clip, which
// is called the source.
struct TailRequest {
  std::vector<float> history;
  std::vector<float> source;
};

// Splits the request at kTailHistoryValues; `frames` must hold at least that many values.
TailRequest request_from(const std::vector<float>& frames) {
  const auto split = frames.begin() + static_cast<std::ptrdiff_t>(testing::kTailHistoryValues);
  return {std::vector<float>(frames.begin(), split), std::vector<float>(split, frames.end())};
}

TailRequest standard_request() {
  return request_from(testing::tail_request_frames());
}

// Quaternion of joint j in frame n of a run of body frames.
const float* quaternion(const std::vector<float>& frames, std::size_t n, std::size_t j) {
  return frames.data() + n * BodyFrame::kValues + BodyFrame::quaternion(j);
}

// The last frame holds every target rotation, up to sign, divided by its norm plus 1e-8.
::testing::AssertionResult ends_on(const std::vector<float>& tail,
                                   const std::vector<float>& target) {
  // Each joint's quaternion in the tail's last frame is compared with that joint's four values in
  // `target`.
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    const float* q = quaternion(tail, kTailFrames - 1, j);
    const float* t = target.data() + 4 * j;
    // The norm is computed in double so that the expected value is not rounded twice in float.
    const double norm = std::sqrt(double{t[0]} * t[0] + double{t[1]} * t[1] + double{t[2]} * t[2] +
                                  double{t[3]} * t[3]);
    // q and -q are the same rotation, so the target's sign is flipped whenever its dot product
    // with q is negative.
    const double sign = q[0] * t[0] + q[1] * t[1] + q[2] * t[2] + q[3] * t[3] < 0 ? -1.0 : 1.0;
    for (std::size_t k = 0; k < 4; ++k) {
      // For example, an identity target (1, 0, 0, 0) expects w = 1/(1 + 1e-8), which is within
      // 1e-6 of 1.
      if (std::fabs(q[k] - sign * t[k] / (norm + 1e-8)) > 1e-6) {
        return ::testing::AssertionFailure()
               << "joint " << j << " value " << k << " is " << q[k] << ", the target's " << t[k];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(TailMotion, EndsOnTheClipsRotationsAndStandsOnTheHistorysRoot) {
  auto session = testing::loaded_session();
  const TailRequest r = standard_request();
  std::vector<float> tail;
  // "stale" is set beforehand so the empty check below shows that a successful call clears the
  // reason.
  std::string reason = "stale";
  ASSERT_TRUE(generate_motion_tail(session->holder(), r.history, r.source, tail, reason)) << reason;
  EXPECT_TRUE(reason.empty());
  // The tail is 60 frames of 427 values.
  ASSERT_EQ(tail.size(), 25620u);
  EXPECT_TRUE(testing::body_frames_sound(tail));
  EXPECT_TRUE(ends_on(tail, tail_target_rotations(r.source)));

  // Positions and bone offsets are those of the tail features decoded from history frame 4's
  // root: frame 0 on its trajectory point and heading, the later ones integrated from there.
  const SpeechPipeline& p = *session->holder().pipeline;
  // Rebuilds the model input by hand: five copies of source frame 0, encoded as a history, fill
  // the still slot; the history and the clip fill their own slots of the block.
  std::vector<float> block(tail_block::kValues, 0.0f);
  std::vector<float> still, a, b, c;
  for (int k = 0; k < 5; ++k) {
    still.insert(still.end(), r.source.begin(), r.source.begin() + BodyFrame::kValues);
  }
  ASSERT_EQ(body_frames_to_features(encode_mode::kHistory, still, p.body_mean, p.body_std, a),
            EncodeResult::kOk);
  ASSERT_EQ(body_frames_to_features(encode_mode::kHistory, r.history, p.body_mean, p.body_std, b),
            EncodeResult::kOk);
  ASSERT_EQ(body_frames_to_features(encode_mode::kClip, r.source, p.body_mean, p.body_std, c),
            EncodeResult::kOk);
  std::copy(a.begin(), a.end(), block.begin() + tail_block::kStill);
  std::copy(c.begin(), c.end(), block.begin() + tail_block::kSource);
  std::copy(b.begin(), b.end(), block.begin() + tail_block::kHistory);
  TailInference inference;
  // The hand-built block is run through the same inference the tail uses, with the same history
  // and source.
  ASSERT_TRUE(run_tail_inference(session->holder(), block, inference, reason, r.history, r.source))
      << reason;
  // 6696 values is twelve rows of the 558-value feature width.
  EXPECT_EQ(inference.target.size(), 6696u);
  // The raw tail holds 60 feature frames of 558 values each.
  ASSERT_EQ(inference.tail.size(), 60u * 558u);
  for (std::size_t i = 0; i < inference.tail.size(); ++i) {
    // The model output is normalised, so each value is mapped back as deviation times value plus
    // mean, using feature index i % 558.
    inference.tail[i] = p.body_std[i % 558] * inference.tail[i] + p.body_mean[i % 558];
  }
  // Decoding starts from the root state of the history's last frame.
  std::optional<RootState> root = root_state_from_history(r.history);
  ASSERT_TRUE(root.has_value());
  std::vector<float> decoded;
  ASSERT_TRUE(feature_frames_to_body_frames(inference.tail, 60, *root, decoded));
  // The leading BodyFrame::kQuaternions values of every frame must match the hand decoding bit for
  // bit.
  for (std::size_t n = 0; n < kTailFrames; ++n) {
    for (std::size_t i = 0; i < BodyFrame::kQuaternions; ++i) {
      ASSERT_EQ(tail[n * BodyFrame::kValues + i], decoded[n * BodyFrame::kValues + i])
          << "frame " << n << " value " << i;
    }
  }
}

// Two tails on a session with an open stream must give identical frames and leave the stream
// untouched.
TEST(TailMotion, TheSameRequestGivesTheSameFramesAndLeavesTheStreamAlone) {
  auto session = testing::loaded_session();
  const TailRequest r = standard_request();
  ASSERT_EQ(session->start_stream(testing::default_body_history(), testing::default_face_history()),
            std::nullopt);
  // Copies the stream state and the face noise generator before any tail runs, so they can be
  // compared afterwards.
  const StreamState stream = session->stream();
  const NoiseGenerator face = session->holder().pipeline->face_noise;
  std::vector<float> first, second;
  ASSERT_EQ(session->tail(r.history, r.source, first), std::nullopt);
  ASSERT_EQ(session->tail(r.history, r.source, second), std::nullopt);
  // The tail is deterministic for the same request.
  EXPECT_EQ(first, second);
  EXPECT_EQ(session->stream().body_history, stream.body_history);
  EXPECT_EQ(session->stream().windows, stream.windows);
  // The face noise generator's twister is equal to the copy, so a tail draws nothing from it.
  EXPECT_TRUE(session->holder().pipeline->face_noise.twister == face.twister);
}

TEST(TailMotion, ATargetThatOnlyTheSmoothingRefusesIsRenormalised) {
  // Source frame 1, joint 5: w = 1.0009997, a norm the frame check accepts (off by less than
  // 0.001) whose square the smoothing's unit check refuses (off by more than 0.002).
  std::vector<float> frames = testing::tail_request_frames();
  float* q = frames.data() + 6 * BodyFrame::kValues + BodyFrame::quaternion(5);
  q[0] = 1.0009997f;
  q[1] = q[2] = q[3] = 0.0f;
  // The smoothing's unit check refuses this quaternion even though the frame check accepts it.
  ASSERT_FALSE(quat_is_unit(std::span<const float, 4>(q, 4)));
  const TailRequest r = request_from(frames);

  auto session = testing::loaded_session();
  std::vector<float> tail;
  std::string reason;
  ASSERT_TRUE(generate_motion_tail(session->holder(), r.history, r.source, tail, reason)) << reason;
  EXPECT_TRUE(testing::body_frames_sound(tail));
  // The tail ends on that rotation renormalised: the identity.
  const float* last = quaternion(tail, kTailFrames - 1, 5);
  // fabs is taken because the tail may end on either sign of the identity.
  EXPECT_NEAR(std::fabs(last[0]), 1.0, 1e-6);
  EXPECT_NEAR(last[1], 0.0, 1e-6);
  EXPECT_TRUE(ends_on(tail, tail_target_rotations(r.source)));
}

// Only the quaternion whose squared norm is off by more than 0.002 is renormalised; all others
// reach the target exactly as sent.
TEST(TailTarget, OnlyQuaternionsFailingTheUnitCheckChange) {
  std::vector<float> frames = testing::tail_request_frames();
  float* frame1 = frames.data() + 6 * BodyFrame::kValues;
  const struct {
    std::size_t joint;
    float w;
    bool renormalised;
  } cases[] = {
      {2, 1.0009f, false},    // squared 1.0018: the smoothing takes it as it is
      {3, 0.9991f, false},    // squared 0.9982
      {4, 1.0009997f, true},  // squared 1.0020004
      {6, 0.999f, false},     // squared 0.998001: the low side always passes both checks
  };
  // Writes each case into source frame 1, which is request frame 6.
  for (const auto& c : cases) {
    float* q = frame1 + BodyFrame::quaternion(c.joint);
    q[0] = c.w;
    q[1] = q[2] = q[3] = 0.0f;
  }
  // The source is everything in the request after the five history frames.
  const std::vector<float> source(frames.begin() + testing::kTailHistoryValues, frames.end());
  const std::vector<float> target = tail_target_rotations(source);
  // Four values per joint: one quaternion for each of the 61 joints.
  ASSERT_EQ(target.size(), 244u);
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    const float* sent = frame1 + BodyFrame::quaternion(j);
    const float* used = target.data() + 4 * j;
    // Every target quaternion must pass the unit check, whether it was renormalised or kept.
    EXPECT_TRUE(quat_is_unit(std::span<const float, 4>(used, 4))) << j;
    bool renormalised = false;
    for (const auto& c : cases) {
      renormalised = renormalised || (c.joint == j && c.renormalised);
    }
    if (renormalised) {
      EXPECT_NEAR(used[0], 1.0, 1e-6) << j;
    } else {
      // Bit for bit as sent.
      EXPECT_EQ(std::vector<float>(used, used + 4), std::vector<float>(sent, sent + 4)) << j;
    }
  }
  // A source of only one frame has no frame 1, so no target is produced and the result is empty.
  EXPECT_TRUE(tail_target_rotations(std::span(source).first(BodyFrame::kValues)).empty());
}

TEST(TailRootCondition, MeasuresTheEndWindowFromTheHistorysLastRoot) {
  // A rest-pose history whose last frame stands at (2, 1, -3) facing heading 0.4.
  constexpr double kHeading = 0.4;
  // Builds one rest frame with its root at (x, z) and its root rotation set to the heading
  // quaternion.
  const auto standing = [](double x, double z, double heading) {
    std::vector<float> frame = testing::default_body_history();
    frame.resize(BodyFrame::kValues);
    frame[BodyFrame::kRootX] = static_cast<float>(x);
    frame[BodyFrame::kRootZ] = static_cast<float>(z);
    const Quatd turn = heading_quat(heading);
    for (std::size_t k = 0; k < 4; ++k) {
      frame[BodyFrame::quaternion(0) + k] = static_cast<float>(turn[k]);
    }
    return frame;
  };
  std::vector<float> history = testing::default_body_history();
  const std::vector<float> last = standing(2.0, -3.0, kHeading);
  // Replaces the history's last frame with the frame standing at (2, -3) with heading 0.4.
  std::copy(last.begin(), last.end(), history.end() - BodyFrame::kValues);
  // Four frames standing where reconstructed frame 0 would stand.
  const auto four = [&](double dx, double dz, double dh) {
    std::vector<float> out;
    for (int k = 0; k < 4; ++k) {
      const std::vector<float> f = standing(2.0 + dx, -3.0 + dz, kHeading + dh);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  };
  // c and s turn offsets along the history's own axes into world offsets.
  const double c = std::cos(kHeading);
  const double s = std::sin(kHeading);
  const struct {
    const char* name;
    double dx, dz, dh;
    double r0, r1, r2;
  } cases[] = {
      {"standing still", 0, 0, 0, 0, 0, 0},
      // The history's own axes in the world: x is (c, -s), z is (s, c).
      {"0.0833 along its x", 0.0833 * c, -0.0833 * s, 0, 0.5, 0, 0},
      {"0.1544 along its z", 0.1544 * s, 0.1544 * c, 0, 0, 0.5, 0},
      {"turned by 0.3237", 0, 0, 0.3237, 0, 0, 0.5},
      {"turned by -0.6474", 0, 0, -0.6474, 0, 0, -1.0},
  };
  // The expected outputs are linear in the offsets: a turn of -0.6474, twice -0.3237, gives -1.0,
  // twice -0.5.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::array<float, 3> out{};
    ASSERT_TRUE(tail_root_condition(history, four(cs.dx, cs.dz, cs.dh), out));
    EXPECT_NEAR(out[0], cs.r0, 1e-5);
    EXPECT_NEAR(out[1], cs.r1, 1e-5);
    EXPECT_NEAR(out[2], cs.r2, 1e-5);
  }
  // Starts from 9s so the check below can show that a refused call leaves `out` unwritten.
  std::array<float, 3> untouched = {9.0f, 9.0f, 9.0f};
  std::vector<float> bad = four(0, 0, 0);
  // A quaternion of norm 1.002 in the end window is refused.
  bad[BodyFrame::quaternion(7)] = 1.002f;
  EXPECT_FALSE(tail_root_condition(history, bad, untouched));
  // A history of only four frames is refused.
  EXPECT_FALSE(tail_root_condition(std::span(history).first(4 * BodyFrame::kValues), four(0, 0, 0),
                                   untouched));
  EXPECT_EQ(untouched[0], 9.0f);
}

// Each invalid input must be refused and must leave both output vectors exactly as they were.
TEST(TailContext, RefusesWhatCannotBeRebuilt) {
  const std::vector<float> frames = testing::tail_request_frames();
  const std::vector<float> source(frames.begin() + testing::kTailHistoryValues, frames.end());
  auto pipeline = testing::make_statistics_pipeline();
  const std::vector<float>& mean = pipeline->body_mean;
  const std::vector<float>& deviation = pipeline->body_std;
  // Normalised zeros decode to the statistics' means: rotation pairs that are not degenerate.
  const std::vector<float> target(6696, 0.0f);
  std::vector<float> frames_out, features_out;
  // Success gives four body frames of 427 values and their features, 2232 values or four rows of
  // 558.
  ASSERT_TRUE(reconstruct_tail_context(target, source, mean, deviation, frames_out, features_out));
  EXPECT_EQ(frames_out.size(), 4u * 427u);
  EXPECT_EQ(features_out.size(), 2232u);
  EXPECT_TRUE(testing::body_frames_sound(frames_out));

  std::vector<float> long_quaternion = source;
  long_quaternion[BodyFrame::quaternion(9)] = 1.0011f;
  std::vector<float> zero_deviation = deviation;
  zero_deviation[17] = 0.0f;
  std::vector<float> nan_target = target;
  nan_target[100] = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> target;
    std::vector<float> source;
    std::vector<float> deviation;
  } cases[] = {
      {"a target of 6695 values", std::vector<float>(6695, 0.0f), source, deviation},
      {"a source quaternion of norm 1.0011", target, long_quaternion, deviation},
      {"a deviation of 0", target, source, zero_deviation},
      {"a target holding a NaN", nan_target, source, deviation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sentinel values that must survive a refusal unchanged.
    std::vector<float> f = {1.0f}, e = {2.0f};
    EXPECT_FALSE(reconstruct_tail_context(c.target, c.source, mean, c.deviation, f, e));
    EXPECT_EQ(f, std::vector<float>{1.0f});
    EXPECT_EQ(e, std::vector<float>{2.0f});
  }
}

TEST(TailMotion, RefusesRequestsBeforeAnyModelRuns) {
  // A pipeline with statistics but no models: every refusal below comes before a model would run.
  const PipelineHolder empty;
  PipelineHolder holder;
  // Statistics are installed but no models, so a request that passes every check can only fail at
  // the models.
  testing::install_statistics_pipeline(holder);
  const TailRequest good = standard_request();
  TailRequest nan_history = good;
  // A NaN anywhere in the history is refused as an invalid source.
  nan_history.history[300] = std::numeric_limits<float>::quiet_NaN();
  TailRequest long_norm = good;
  long_norm.source[BodyFrame::kValues + BodyFrame::quaternion(3)] = 1.002f;
  TailRequest facing_back = good;
  // Root quaternion (0, 0, 1, 0): a half turn about the axis the heading quaternions use, with
  // joints 1 to 3 set straight.
  float* root = facing_back.source.data() + BodyFrame::quaternion(0);  // source frame 0
  root[0] = 0.0f;
  root[2] = 1.0f;
  for (std::size_t j = 1; j <= 3; ++j) {  // the facing chain straight
    float* q = facing_back.source.data() + BodyFrame::quaternion(j);
    q[0] = 1.0f;
    q[1] = q[2] = q[3] = 0.0f;
  }

  const struct {
    const char* name;
    const PipelineHolder& holder;
    std::vector<float> history;
    std::vector<float> source;
    std::string_view reason;
  } cases[] = {
      {"no pipeline", empty, good.history, good.source, tail_reason::kModelsUnavailable},
      {"a history of 2134 values", holder, std::vector<float>(2134, 0.0f), good.source,
       tail_reason::kSourceInvalid},
      {"a NaN in the history", holder, nan_history.history, good.source,
       tail_reason::kSourceInvalid},
      {"a source quaternion of norm 1.002", holder, good.history, long_norm.source,
       tail_reason::kSourceInvalid},
      {"a clip whose first frame faces straight back", holder, good.history, facing_back.source,
       tail_reason::kSourceInvalid},
      {"no models", holder, good.history, good.source, tail_reason::kModelsUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tail must keep its sentinel value after every refusal.
    std::vector<float> tail = {5.0f};
    std::string reason;
    EXPECT_FALSE(generate_motion_tail(c.holder, c.history, c.source, tail, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(tail, std::vector<float>{5.0f});
  }
}

// A tail model swapped for a probe, and the reason the tail then fails with.
struct TailProbeCase {
  const char* name;
  ProbeSwap swap;
  std::string_view reason;
};

class TailProbe : public ::testing::TestWithParam<TailProbeCase> {};

TEST_P(TailProbe, FailsTheTailWithItsReason) {
  // A loaded session in which one model is replaced by the given probe file.
  auto session = testing::loaded_session({GetParam().swap});
  ASSERT_EQ(session->start_stream(testing::default_body_history(), testing::default_face_history()),
            std::nullopt);
  const TailRequest r = standard_request();
  std::vector<float> tail = {5.0f};
  std::string reason;
  EXPECT_FALSE(generate_motion_tail(session->holder(), r.history, r.source, tail, reason));
  EXPECT_EQ(reason, GetParam().reason);
  // At the session level every one of these reasons is reported as kInferenceFailed.
  EXPECT_EQ(session->tail(r.history, r.source, tail), Error::kInferenceFailed);
  EXPECT_EQ(tail, std::vector<float>{5.0f});
}

// A NaN latent from the body encoder makes the target invalid; a failing encoder run is a model
// failure; inbetween output one value short makes the latents invalid.
INSTANTIATE_TEST_SUITE_P(
    Probes, TailProbe,
    ::testing::Values(TailProbeCase{"NaNLatentOfTheClip",
                                    {SpeechModel::kBodyEnc, "probe_body_enc_nan.onnx"},
                                    tail_reason::kTargetInvalid},
                      TailProbeCase{"FailingEncoderRun",
                                    {SpeechModel::kBodyEnc, "probe_body_enc_missing_input.onnx"},
                                    tail_reason::kModelFailure},
                      TailProbeCase{"LatentsOneValueShort",
                                    {SpeechModel::kInbetweenC5, "probe_inbetween_short.onnx"},
                                    tail_reason::kLatentsInvalid}),
    [](const ::testing::TestParamInfo<TailProbeCase>& info) {
      // Names each instance after its case so that failures are reported by name.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace morvek
