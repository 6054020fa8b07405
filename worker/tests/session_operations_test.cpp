// The session's stream and history operations on a pipeline of statistics only: start_stream's
// checks and stored state, initialize_history's and stream_step's checks, generator rollback,
// output checks and what a step carries (the window inference replaced by a scripted one), reset,
// and the tail's argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/ort_speech_session.h"
#include "pose/default_history.h"
#include "pose/feature_encoder.h"
#include "pose/feature_frame.h"
#include "pose/history_normalizer.h"
#include "pose/root_state.h"
#include "session_test_pipeline.h"

namespace morvek {
namespace {

// Quiet NaN placed at one position in an input to check that a single non-finite value is enough
// for a refusal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only the seed is set; every other setting keeps its default, so two calls with the same seed
// compare equal, which the reset test relies on.
GenerationSettings seeded(std::int32_t seed) {
  GenerationSettings s;
  s.seed = seed;
  return s;
}

std::vector<float> default_body() {
  std::vector<float> body;
  fill_default_body_history(body);
  return body;
}

std::vector<float> default_face() {
  std::vector<float> face;
  fill_default_face_history(face);
  return face;
}

// A history whose last frame stands at (2, 1, -3), turned by `heading` about the vertical axis,
// with recognisable bone offsets.
std::vector<float> turned_body(double heading) {
  std::vector<float> body = default_body();
  // Offset 4 * kValues is the fifth frame, the last one the stream's root state is read from.
  float* last = body.data() + 4 * BodyFrame::kValues;
  last[BodyFrame::kRootX] = 2.0f;
  last[BodyFrame::kRootZ] = -3.0f;
  for (std::size_t i = 0; i < BodyFrame::kBoneOffsetValues; ++i) {
    // Offset i gets 0.001 * i, so index 179 holds 0.001f * 179.0f, and tests can compare it
    // exactly after the offsets are copied through.
    last[BodyFrame::kBoneOffsets + i] = 0.001f * static_cast<float>(i);
  }
  // Scalar part cos(h/2) at offset 0 and sin(h/2) at offset 2, a unit quaternion for any heading;
  // at h = pi the scalar part is near 0 and offset 2 is 1, the case the session refuses.
  last[BodyFrame::quaternion(0)] = static_cast<float>(std::cos(heading / 2));
  last[BodyFrame::quaternion(0) + 2] = static_cast<float>(std::sin(heading / 2));
  return body;
}

// 12 denormalised feature frames of a walk: forward and sideways ground velocity, a steady turn,
// height 1, no offset from the trajectory point, every rotation pair that of the identity.
std::vector<float> walking_features() {
  // One flat buffer of 12 frames, each kValues wide; values not set below stay 0.
  std::vector<float> raw(12 * FeatureFrame::kValues, 0.0f);
  for (std::size_t f = 0; f < 12; ++f) {
    float* frame = raw.data() + f * FeatureFrame::kValues;
    frame[0] = 0.3f;
    frame[1] = 0.6f;
    frame[FeatureFrame::kHeadingRate] = 0.9f;
    frame[FeatureFrame::kRootHeight] = 1.0f;
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      // Each rotation pair holds two columns of three values at offsets 0-2 and 3-5, so 1 at
      // offsets 0 and 4 gives columns (1,0,0) and (0,1,0), the identity.
      frame[FeatureFrame::rotation(j)] = 1.0f;
      frame[FeatureFrame::rotation(j) + 4] = 1.0f;
    }
    // Grows with the frame index, so the 12 frames differ and a wrong frame picked for the next
    // history would show.
    frame[FeatureFrame::angular_velocity(3)] = 0.01f * static_cast<float>(f);
  }
  return raw;
}

// What a scripted window inference saw and does.
struct ScriptedWindow {
  // kRefuse returns false with a reason, kRefuseSilently returns false without one, kThrow throws,
  // and kSucceed fills the outputs from the fields below.
  enum class Outcome { kSucceed, kRefuse, kRefuseSilently, kThrow };
  Outcome outcome = Outcome::kSucceed;
  float face_value = 0.5f;   // every face weight it returns
  float body_value = 0.25f;  // every body value it returns
  // Lets a test return one face value too few to check the session's size check.
  std::size_t face_count = kFramesFaceValues;
  std::vector<float> raw_features = walking_features();  // returned when raw output is asked for
  // Set on every call: initialize_history leaves the raw pointer null, while stream_step passes
  // one.
  bool raw_requested = false;
  // Counts every call, refused and thrown ones included, so checks that must run first can assert
  // it stays 0.
  int calls = 0;
  std::vector<float> seen_body_history;
  std::vector<float> seen_face_history;
  std::vector<float> draws;  // the normals it drew on the last call

  WindowInference inference() {
    return
        [this](PipelineHolder& holder, std::span<const float>, std::span<const float> body,
               std::span<const float> face, std::vector<float>& face_out,
               std::vector<float>& body_out, std::string* reason, std::vector<float>* raw) -> bool {
          ++calls;
          raw_requested = raw != nullptr;
          seen_body_history.assign(body.begin(), body.end());
          seen_face_history.assign(face.begin(), face.end());
          // Like the branches, it draws before it can fail.
          draws = {draw_standard_normal(holder.pipeline->face_noise),
                   draw_standard_normal(holder.pipeline->body_noise),
                   draw_standard_normal(holder.pipeline->body_noise)};
          switch (outcome) {
            case Outcome::kRefuse:
              *reason = "explicit_history_face_velocity";
              return false;
            case Outcome::kRefuseSilently:
              return false;
            case Outcome::kThrow:
              throw std::runtime_error("model run failed");
            case Outcome::kSucceed:
              break;
          }
          // face_count and face_value go out as given, so out-of-range or wrongly sized face
          // outputs reach the session's checks.
          face_out.assign(face_count, face_value);
          if (raw != nullptr) {
            *raw = raw_features;
            // On the raw path the body output stays empty; the session has to build the body
            // frames itself from raw_features.
            body_out.clear();
            return true;
          }
          body_out.assign(kFramesBodyValues, body_value);
          // Puts the first body draw at position 0, so the value reaching frames.body[0] shows
          // whether the body generator moved between windows.
          body_out[0] = draws[1];
          return true;
        };
  }
};

// A session on the statistics pipeline, configured with seed 7, windows run by `window`.
struct ConfiguredSession {
  // Declared before session, so it is built first and destroyed last; the lambda from inference()
  // holds `this` and must outlive the session that calls it.
  ScriptedWindow window;
  OrtSpeechSession session;

  ConfiguredSession() : session(system_entropy_source(), window.inference()) {
    // The statistics pipeline must be installed before configure, which then seeds both generators
    // from seed 7.
    testing::install_statistics_pipeline(session.holder());
    EXPECT_EQ(session.configure(seeded(7)), std::nullopt);
  }

  SpeechPipeline& pipeline() { return *session.holder().pipeline; }
};

bool same_generators(const SpeechPipeline& pipeline, const NoiseGenerator& face,
                     const NoiseGenerator& body) {
  const auto same = [](const NoiseGenerator& a, const NoiseGenerator& b) {
    // The cached normal is compared only when the flag says one is held; a stale value left behind
    // otherwise does not count as a difference.
    return a.twister == b.twister && a.has_cached_normal == b.has_cached_normal &&
           (!a.has_cached_normal || a.cached_normal == b.cached_normal);
  };
  return same(pipeline.face_noise, face) && same(pipeline.body_noise, body);
}

TEST(SessionStartStream, StoresTheRootStateAndNormalisedHistories) {
  ConfiguredSession s;
  const std::vector<float> body = turned_body(0.5);
  std::vector<float> face = default_face();
  // Position 53 is channel 53 % 52 = 1 of the second 52-value face frame, changed so normalisation
  // is checked on a value the default history does not hold.
  face[53] = 0.9f;
  ASSERT_EQ(s.session.start_stream(body, face), std::nullopt);
  EXPECT_TRUE(s.session.stream_ready());

  const StreamState& stream = s.session.stream();
  EXPECT_TRUE(stream.started);
  EXPECT_EQ(stream.windows, 0u);
  EXPECT_NEAR(stream.root_x, 2.0, 1e-12);
  EXPECT_NEAR(stream.root_z, -3.0, 1e-12);
  // Checked to 1e-6 because the heading is recovered from the float quaternion written by
  // turned_body(0.5).
  EXPECT_NEAR(stream.heading, 0.5, 1e-6);
  ASSERT_EQ(stream.bone_offsets.size(), 180u);
  EXPECT_EQ(stream.bone_offsets[179], 0.001f * 179.0f);

  std::vector<float> features;
  // Encoding the same history directly gives the exact vector the session must store, so equality
  // here shows start_stream uses the kHistory mode and the pipeline's body statistics.
  ASSERT_EQ(body_frames_to_features(encode_mode::kHistory, body, s.pipeline().body_mean,
                                    s.pipeline().body_std, features),
            EncodeResult::kOk);
  EXPECT_EQ(stream.body_history, features);
  ASSERT_EQ(stream.face_history.size(), 208u);
  // The face history is 4 frames of 52 channels; indexes 0, 53 and 207 cover the first value, the
  // changed one and the last, each normalised with the statistics of channel i % 52.
  for (const std::size_t i : {0u, 53u, 207u}) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(stream.face_history[i],
                    (face[i] - s.pipeline().face_mean[i % 52]) / s.pipeline().face_std[i % 52]);
  }
}

TEST(SessionStartStream, RefusalsLeaveTheStreamNotReady) {
  const std::vector<float> body = default_body();
  const std::vector<float> face = default_face();
  std::vector<float> nan_face = face;
  nan_face[100] = kNaN;
  std::vector<float> nan_body = body;
  nan_body[700] = kNaN;
  std::vector<float> long_quaternion = body;
  // Frame 1, not the last frame, so the quaternion norm is checked on every history frame; 1.0011
  // lies just outside whatever tolerance start_stream allows.
  long_quaternion[BodyFrame::kValues + BodyFrame::quaternion(7)] = 1.0011f;
  // A last frame facing straight back along -z has no heading.
  const std::vector<float> facing_back = turned_body(std::numbers::pi);

  const struct {
    const char* name;
    const std::vector<float>& body;
    const std::vector<float>& face;
    Error expected;
  } cases[] = {
      {"one NaN in the face history", body, nan_face, Error::kInferenceFailed},
      {"one NaN in the body history", nan_body, face, Error::kInferenceFailed},
      {"a quaternion of norm 1.0011", long_quaternion, face, Error::kInferenceFailed},
      {"a root facing exactly -z", facing_back, face, Error::kInferenceFailed},
      {"a short body history", std::vector<float>(body.begin(), body.end() - 1), face,
       Error::kInvalidPacket},
      {"a long face history", body, std::vector<float>(209, 0.5f), Error::kInvalidPacket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case, so one refusal cannot leave state that hides the next.
    ConfiguredSession s;
    EXPECT_EQ(s.session.start_stream(c.body, c.face), c.expected);
    EXPECT_FALSE(s.session.stream_ready());
    EXPECT_FALSE(s.session.stream().started);
    EXPECT_TRUE(s.session.stream().body_history.empty());
    FramesOut frames;
    // A refused start leaves stream_step with nothing to run on, and it answers kInvalidPacket
    // before any window runs.
    EXPECT_EQ(s.session.stream_step(std::vector<float>(kWindowSamples), frames),
              Error::kInvalidPacket);
  }
}

TEST(SessionStartStream, NeedsAConfiguredSessionAndNoStartedStream) {
  const std::vector<float> body = default_body();
  const std::vector<float> face = default_face();

  OrtSpeechSession unconfigured;
  testing::install_statistics_pipeline(unconfigured.holder());
  // Installing the pipeline without configure is not enough: start_stream refuses with
  // kInferenceFailed.
  EXPECT_EQ(unconfigured.start_stream(body, face), Error::kInferenceFailed);

  ConfiguredSession s;
  ASSERT_EQ(s.session.start_stream(body, face), std::nullopt);
  // A second start on a started stream is refused, and the first stream's state is kept.
  EXPECT_EQ(s.session.start_stream(body, face), Error::kInferenceFailed);
  EXPECT_TRUE(s.session.stream_ready());  // the first stream stands

  // Reset clears the stream, heading included, so a later start_stream is accepted and reads its
  // heading afresh from the new history.
  s.session.reset();
  EXPECT_FALSE(s.session.stream_ready());
  EXPECT_FALSE(s.session.stream().started);
  EXPECT_TRUE(s.session.stream().face_history.empty());
  EXPECT_EQ(s.session.stream().heading, 0.0);
  EXPECT_EQ(s.session.start_stream(turned_body(1.0), face), std::nullopt);
  EXPECT_NEAR(s.session.stream().heading, 1.0, 1e-6);
}

TEST(SessionReset, KeepsSettingsConfigurationAndGenerators) {
  ConfiguredSession s;
  // Moves the face generator off its seeded state, so the comparison after reset would notice a
  // reseed as well as any other change.
  draw_standard_normal(s.pipeline().face_noise);
  const NoiseGenerator face = s.pipeline().face_noise;
  const NoiseGenerator body = s.pipeline().body_noise;
  ASSERT_EQ(s.session.start_stream(default_body(), default_face()), std::nullopt);
  s.session.reset();
  EXPECT_TRUE(s.session.holder().configured);
  EXPECT_EQ(s.session.holder().settings, seeded(7));
  // Reset must touch neither generator: a reset followed by a new stream carries on the same noise
  // sequence.
  EXPECT_TRUE(same_generators(s.pipeline(), face, body));
}

TEST(SessionInitializeHistory, RunsTheWindowOnTheEncodedHistoryAndTheFaceAsGiven) {
  ConfiguredSession s;
  const std::vector<float> body = turned_body(0.3);
  const std::vector<float> face = default_face();
  FramesOut frames;
  ASSERT_EQ(
      s.session.initialize_history(std::vector<float>(kWindowSamples, 0.1f), body, face, frames),
      std::nullopt);
  EXPECT_EQ(s.window.calls, 1);
  EXPECT_FALSE(s.window.raw_requested);  // body frames from the origin, not raw features
  std::vector<float> features;
  ASSERT_EQ(body_frames_to_features(encode_mode::kHistory, body, s.pipeline().body_mean,
                                    s.pipeline().body_std, features),
            EncodeResult::kOk);
  EXPECT_EQ(s.window.seen_body_history, features);
  // The face history reaches the window as given, while the body history is encoded with the
  // pipeline's statistics.
  EXPECT_EQ(s.window.seen_face_history, face);  // not normalised
  // 624 face values are 12 frames of 52 channels; the body output's size is fixed by
  // kFramesBodyValues.
  ASSERT_EQ(frames.face.size(), 624u);
  ASSERT_EQ(frames.body.size(), 5124u);
  // Position 0 of the window's body output reaches frames.body unchanged.
  EXPECT_EQ(frames.body[0], s.window.draws[1]);
  // The stream is neither read nor changed.
  EXPECT_FALSE(s.session.stream_ready());
  EXPECT_FALSE(s.session.stream().started);
}

TEST(SessionInitializeHistory, TheSameSeedGivesTheSameWindowsAndTheGeneratorsCarryOn) {
  ConfiguredSession s;
  const std::vector<float> window(kWindowSamples, 0.1f);
  FramesOut first, second, again;
  ASSERT_EQ(s.session.initialize_history(window, default_body(), default_face(), first),
            std::nullopt);
  ASSERT_EQ(s.session.initialize_history(window, default_body(), default_face(), second),
            std::nullopt);
  // The generators carry from one window to the next...
  EXPECT_NE(first.body[0], second.body[0]);
  // ...and a configure with the same seed restarts them.
  ASSERT_EQ(s.session.configure(seeded(7)), std::nullopt);
  ASSERT_EQ(s.session.initialize_history(window, default_body(), default_face(), again),
            std::nullopt);
  EXPECT_EQ(again.body, first.body);
}

TEST(SessionInitializeHistory, FailedWindowsRestoreBothGeneratorsAndLeaveTheOutputs) {
  using Outcome = ScriptedWindow::Outcome;
  const struct {
    const char* name;
    Outcome outcome;
    float face_value;
    float body_value;
    std::size_t face_count;
  } cases[] = {
      {"the inference refuses", Outcome::kRefuse, 0.5f, 0.25f, kFramesFaceValues},
      {"the inference refuses without a reason", Outcome::kRefuseSilently, 0.5f, 0.25f,
       kFramesFaceValues},
      {"the inference throws", Outcome::kThrow, 0.5f, 0.25f, kFramesFaceValues},
      {"a face weight of 1.0000001", Outcome::kSucceed, 1.0000001f, 0.25f, kFramesFaceValues},
      {"a face weight below 0", Outcome::kSucceed, -1e-7f, 0.25f, kFramesFaceValues},
      {"a NaN face weight", Outcome::kSucceed, kNaN, 0.25f, kFramesFaceValues},
      {"an infinite body value", Outcome::kSucceed, 0.5f, std::numeric_limits<float>::infinity(),
       kFramesFaceValues},
      {"623 face values", Outcome::kSucceed, 0.5f, 0.25f, kFramesFaceValues - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfiguredSession s;
    s.window.outcome = c.outcome;
    s.window.face_value = c.face_value;
    s.window.body_value = c.body_value;
    s.window.face_count = c.face_count;
    // Drawing first leaves the face generator in a state that may hold a cached normal, so a
    // restore that kept only the twister state would fail the comparison.
    draw_standard_normal(s.pipeline().face_noise);  // a cached value is restored too
    const NoiseGenerator face = s.pipeline().face_noise;
    const NoiseGenerator body = s.pipeline().body_noise;
    FramesOut frames;
    // A sentinel in the output: a failure must leave frames.face as the caller gave it and
    // frames.body empty.
    frames.face = {7.0f};
    EXPECT_EQ(s.session.initialize_history(std::vector<float>(kWindowSamples), default_body(),
                                           default_face(), frames),
              Error::kInferenceFailed);
    // Exactly one call on each case: the failure comes from the window or from the checks on its
    // outputs, not from the input checks.
    EXPECT_EQ(s.window.calls, 1);
    EXPECT_TRUE(same_generators(s.pipeline(), face, body));
    EXPECT_EQ(frames.face, std::vector<float>{7.0f});
    EXPECT_TRUE(frames.body.empty());
  }
}

TEST(SessionInitializeHistory, BoundaryWeightsPass) {
  // Both ends of [0, 1] are accepted, so the weight check is inclusive.
  for (const float weight : {0.0f, 1.0f}) {
    ConfiguredSession s;
    s.window.face_value = weight;
    FramesOut frames;
    EXPECT_EQ(s.session.initialize_history(std::vector<float>(kWindowSamples), default_body(),
                                           default_face(), frames),
              std::nullopt);
  }
}

TEST(SessionInitializeHistory, ChecksAnswerBeforeAnyWindowRuns) {
  std::vector<float> nan_window(kWindowSamples, 0.0f);
  // Index 18249 is the last sample of a full window, since kWindowSamples - 1 is the 18249-sample
  // size refused below.
  nan_window[18249] = kNaN;
  std::vector<float> nan_face = default_face();
  nan_face[0] = kNaN;
  const std::vector<float> facing_back = turned_body(std::numbers::pi);
  const std::vector<float> window(kWindowSamples);
  const std::vector<float> body = default_body();
  const std::vector<float> face = default_face();

  const struct {
    const char* name;
    const std::vector<float>& window;
    const std::vector<float>& body;
    const std::vector<float>& face;
    bool configured;
    float command;
    Error expected;
  } cases[] = {
      {"a window of 18249 samples", std::vector<float>(kWindowSamples - 1), body, face, true, 0.0f,
       Error::kInvalidPacket},
      {"a body history of 2136 values", window, std::vector<float>(2136), face, true, 0.0f,
       Error::kInvalidPacket},
      {"not configured", window, body, face, false, 0.0f, Error::kInferenceFailed},
      {"a NaN sample", nan_window, body, face, true, 0.0f, Error::kInferenceFailed},
      {"a NaN face value", window, body, nan_face, true, 0.0f, Error::kInferenceFailed},
      {"a command value that is not 0", window, body, face, true, 0.5f, Error::kInferenceFailed},
      {"a root facing exactly -z", window, facing_back, face, true, 0.0f, Error::kInferenceFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfiguredSession s;
    // Clearing the flag on the holder models an unconfigured session without building another one.
    s.session.holder().configured = c.configured;
    s.session.holder().command_values[4] = c.command;
    FramesOut frames;
    EXPECT_EQ(s.session.initialize_history(c.window, c.body, c.face, frames), c.expected);
    // No case may reach the window, and frames.face stays empty.
    EXPECT_EQ(s.window.calls, 0);
    EXPECT_TRUE(frames.face.empty());
  }
}

TEST(SessionTail, NeedsAReadyStreamAndWithoutModelsAnswersInferenceFailed) {
  // The statistics pipeline has no models: a well-formed tail on a ready stream fails inside.
  ConfiguredSession s;
  std::vector<float> tail;
  const std::vector<float> first(kTailFirstSourceValues), remaining(kTailRemainingSourceValues);
  // Before start_stream, tail refuses with kInvalidBinding, as it does for a remaining buffer of
  // the wrong size on a ready stream.
  EXPECT_EQ(s.session.tail(first, remaining, tail), Error::kInvalidBinding);
  ASSERT_EQ(s.session.start_stream(default_body(), default_face()), std::nullopt);
  EXPECT_EQ(s.session.tail(first, std::vector<float>(5550), tail), Error::kInvalidBinding);
  // A well-formed tail on a ready stream gets past those checks and fails in the pipeline, leaving
  // the output empty.
  EXPECT_EQ(s.session.tail(first, remaining, tail), Error::kInferenceFailed);
  EXPECT_TRUE(tail.empty());
}

// A session whose stream started from a history that stands at (2, 1, -3) turned by 0.5.
struct StreamingSession : ConfiguredSession {
  StreamingSession() {
    // Each case starts from a ready stream at root (2, -3) with heading 0.5 and the recognisable
    // bone offsets from turned_body.
    EXPECT_EQ(session.start_stream(turned_body(0.5), default_face()), std::nullopt);
  }
};

TEST(SessionStreamStep, CarriesHistoriesRootAndWindowCountFromWindowToWindow) {
  StreamingSession s;
  s.window.face_value = 0.75f;
  const double start_heading = s.session.stream().heading;
  FramesOut first;
  ASSERT_EQ(s.session.stream_step(std::vector<float>(kWindowSamples, 0.1f), first), std::nullopt);
  // stream_step asks the window for raw features and builds the body frames itself from them and
  // the stream's root state.
  EXPECT_TRUE(s.window.raw_requested);
  ASSERT_EQ(first.face.size(), 624u);
  ASSERT_EQ(first.body.size(), 5124u);
  EXPECT_EQ(first.face, std::vector<float>(624, 0.75f));

  const StreamState& stream = s.session.stream();
  EXPECT_EQ(stream.windows, 1u);
  // The next window is conditioned on frames 8 to 11 of this one, normalised.
  std::vector<float> body_history;
  std::vector<float> face_history;
  // The stored body history must equal the normalised raw features, and the face history the
  // normalised face output of this window.
  ASSERT_TRUE(normalize_body_history(s.window.raw_features, s.pipeline().body_mean,
                                     s.pipeline().body_std, body_history));
  ASSERT_TRUE(normalize_face_history(first.face, s.pipeline().face_mean, s.pipeline().face_std,
                                     face_history));
  EXPECT_EQ(stream.body_history, body_history);
  EXPECT_EQ(stream.face_history, face_history);
  // Frame 0 stands on the history's trajectory point and heading; the root has moved since.
  EXPECT_NEAR(first.body[BodyFrame::kRootX], 2.0, 1e-6);
  EXPECT_NEAR(first.body[BodyFrame::kRootZ], -3.0, 1e-6);
  // The heading rate 0.9 accumulates over the 11 intervals between 12 frames with divisor 30: 11 *
  // 0.9 / 30 = 0.33 added to 0.5.
  EXPECT_NEAR(stream.heading, start_heading + 11 * static_cast<double>(0.9f) / 30, 1e-12);
  // Every frame carries the history's bone offsets.
  EXPECT_EQ(first.body[11 * BodyFrame::kValues + BodyFrame::kBoneOffsets + 179], 0.001f * 179.0f);

  // The second window's first frame is built from the same point and heading as the first
  // window's last frame.
  FramesOut second;
  ASSERT_EQ(s.session.stream_step(std::vector<float>(kWindowSamples, 0.1f), second), std::nullopt);
  EXPECT_EQ(s.session.stream().windows, 2u);
  const float* last = first.body.data() + 11 * BodyFrame::kValues;
  for (std::size_t i : {BodyFrame::kRootX, BodyFrame::kRootY, BodyFrame::kRootZ}) {
    // Exact equality: the second window starts from the root point and heading the first window
    // ended on, with no drift between windows.
    EXPECT_EQ(second.body[i], last[i]) << i;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(second.body[BodyFrame::quaternion(0) + k], last[BodyFrame::quaternion(0) + k]) << k;
  }
}

TEST(SessionStreamStep, FailedStepsRestoreGeneratorsAndLeaveTheStream) {
  using Outcome = ScriptedWindow::Outcome;
  std::vector<float> nan_raw = walking_features();
  // Offset kValues + 200 lands in frame 1, so the check covers frames other than the first.
  nan_raw[FeatureFrame::kValues + 200] = kNaN;
  // Frame 5 of joint 7: second column parallel to the first. Only the strict decoder refuses it.
  std::vector<float> degenerate = walking_features();
  // Setting offsets 3 and 4 to 2 and 0 makes the second column (2,0,0), parallel to the first
  // (1,0,0), so the pair has no rotation to decode.
  degenerate[5 * FeatureFrame::kValues + FeatureFrame::rotation(7) + 3] = 2.0f;
  degenerate[5 * FeatureFrame::kValues + FeatureFrame::rotation(7) + 4] = 0.0f;
  const std::vector<float> short_raw(6695, 0.0f);

  const struct {
    const char* name;
    Outcome outcome;
    float face_value;
    const std::vector<float>& raw;
  } cases[] = {
      {"the inference refuses", Outcome::kRefuse, 0.5f, walking_features()},
      {"the inference refuses without a reason", Outcome::kRefuseSilently, 0.5f,
       walking_features()},
      {"the inference throws", Outcome::kThrow, 0.5f, walking_features()},
      {"a face weight of 1.0000001", Outcome::kSucceed, 1.0000001f, walking_features()},
      {"a NaN feature", Outcome::kSucceed, 0.5f, nan_raw},
      {"6695 raw values", Outcome::kSucceed, 0.5f, short_raw},
      {"a degenerate rotation pair", Outcome::kSucceed, 0.5f, degenerate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingSession s;
    s.window.outcome = c.outcome;
    s.window.face_value = c.face_value;
    s.window.raw_features = c.raw;
    // Moves the body generator off its state after start_stream, so restoring it means restoring
    // any cached normal as well.
    draw_standard_normal(s.pipeline().body_noise);  // a cached value is restored too
    const NoiseGenerator face = s.pipeline().face_noise;
    const NoiseGenerator body = s.pipeline().body_noise;
    const StreamState before = s.session.stream();
    FramesOut frames;
    frames.face = {7.0f};
    EXPECT_EQ(s.session.stream_step(std::vector<float>(kWindowSamples), frames),
              Error::kInferenceFailed);
    EXPECT_EQ(s.window.calls, 1);
    EXPECT_TRUE(same_generators(s.pipeline(), face, body));
    EXPECT_EQ(frames.face, std::vector<float>{7.0f});
    EXPECT_TRUE(frames.body.empty());
    const StreamState& after = s.session.stream();
    // A failed step leaves the window count, both histories, the heading and the root as they
    // were, and the stream stays ready for a retry.
    EXPECT_EQ(after.windows, before.windows);
    EXPECT_EQ(after.body_history, before.body_history);
    EXPECT_EQ(after.face_history, before.face_history);
    EXPECT_EQ(after.heading, before.heading);
    EXPECT_EQ(after.root_x, before.root_x);
    EXPECT_TRUE(s.session.stream_ready());
  }
}

TEST(SessionStreamStep, ChecksAnswerBeforeAnyWindowRuns) {
  std::vector<float> nan_window(kWindowSamples, 0.0f);
  nan_window[0] = kNaN;
  {
    SCOPED_TRACE("before start_stream");
    ConfiguredSession s;
    FramesOut frames;
    // Without start_stream, stream_step answers kInvalidPacket and never calls the window.
    EXPECT_EQ(s.session.stream_step(std::vector<float>(kWindowSamples), frames),
              Error::kInvalidPacket);
    EXPECT_EQ(s.window.calls, 0);
  }
  const struct {
    const char* name;
    std::vector<float> window;
    float command;
    Error expected;
  } cases[] = {
      {"a window of 18249 samples", std::vector<float>(kWindowSamples - 1), 0.0f,
       Error::kInvalidPacket},
      {"a window of 18251 samples", std::vector<float>(kWindowSamples + 1), 0.0f,
       Error::kInvalidPacket},
      {"a NaN sample", nan_window, 0.0f, Error::kInferenceFailed},
      {"a command value that is not 0", std::vector<float>(kWindowSamples), 0.5f,
       Error::kInferenceFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingSession s;
    // Command slot 0 is checked here, slot 4 in the initialize_history test; any non-zero value is
    // refused with kInferenceFailed.
    s.session.holder().command_values[0] = c.command;
    const NoiseGenerator face = s.pipeline().face_noise;
    const NoiseGenerator body = s.pipeline().body_noise;
    FramesOut frames;
    EXPECT_EQ(s.session.stream_step(c.window, frames), c.expected);
    EXPECT_EQ(s.window.calls, 0);
    // Input checks run before any draw, so the generators keep their state and the window count
    // stays 0.
    EXPECT_TRUE(same_generators(s.pipeline(), face, body));
    EXPECT_EQ(s.session.stream().windows, 0u);
  }
}

TEST(SessionStreamStep, BoundaryWeightsPass) {
  // The streaming path also accepts weights of exactly 0 and 1.
  for (const float weight : {0.0f, 1.0f}) {
    StreamingSession s;
    s.window.face_value = weight;
    FramesOut frames;
    EXPECT_EQ(s.session.stream_step(std::vector<float>(kWindowSamples), frames), std::nullopt);
  }
}

}  // namespace
}  // namespace morvek
