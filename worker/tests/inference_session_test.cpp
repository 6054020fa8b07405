// Session operations on the stand-in models: the carried stream step, and what the two decoders
// make of a degenerate rotation pair (the fast one with default histories, the strict one with an
// explicit history), with the generators rolled back whenever a window fails.
#include <gtest/gtest.h>

#include <vector>

#include "inference_test_support.h"
#include "pipeline/generation_config.h"

namespace morvek {
namespace {

// The probe decoder whose output gives joint 7 a degenerate rotation pair, the joint both decoder
// tests examine.
constexpr const char* kDegenerateBodyDecoder = "probe_body_dec_degenerate.onnx";
constexpr std::size_t kDegenerateJoint = 7;

// Two generators match when their twister states match and their cached-normal flags match. The
// cached value is compared only when one is held.
bool same_state(const NoiseGenerator& a, const NoiseGenerator& b) {
  return a.twister == b.twister && a.has_cached_normal == b.has_cached_normal &&
         (!a.has_cached_normal || a.cached_normal == b.cached_normal);
}

// Both generators still where configure with seed 7 left them.
::testing::AssertionResult generators_untouched(const OrtSpeechSession& session) {
  // A generator seeded with 7 and never drawn from is the reference. If either pipeline generator
  // differs, it has drawn noise since configure.
  NoiseGenerator fresh;
  seed_rng(fresh, 7);
  const SpeechPipeline& p = *session.holder().pipeline;
  if (!same_state(p.face_noise, fresh) || !same_state(p.body_noise, fresh)) {
    return ::testing::AssertionFailure() << "a generator has moved";
  }
  return ::testing::AssertionSuccess();
}

TEST(InferenceSession, DefaultHistoriesTurnADegeneratePairIntoTheIdentity) {
  auto session = testing::loaded_session({{SpeechModel::kBodyDec, kDegenerateBodyDecoder}});
  FramesOut frames;
  // The fast decoding path runs with the default histories.
  ASSERT_EQ(session->initialize_history(testing::speech_window(), testing::default_body_history(),
                                        testing::default_face_history(), frames),
            std::nullopt);
  EXPECT_TRUE(testing::body_frames_sound(frames.body));
  for (std::size_t f = 0; f < 12; ++f) {
    const float* q =
        frames.body.data() + f * BodyFrame::kValues + BodyFrame::quaternion(kDegenerateJoint);
    // Each of the 12 frames must hold exactly (1, 0, 0, 0) at joint 7's quaternion, with no
    // tolerance.
    EXPECT_EQ(std::vector<float>(q, q + 4), (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f})) << f;
  }
}

TEST(InferenceSession, AnExplicitHistoryRefusesADegeneratePair) {
  auto session = testing::loaded_session({{SpeechModel::kBodyDec, kDegenerateBodyDecoder}});
  // The strict path decodes after an explicit stream start.
  ASSERT_EQ(session->start_stream(testing::default_body_history(), testing::default_face_history()),
            std::nullopt);
  // A copy taken before the step, so the carried history can be checked afterwards for being left
  // as it was.
  const StreamState before = session->stream();
  FramesOut frames;
  EXPECT_EQ(session->stream_step(testing::speech_window(), frames), Error::kInferenceFailed);
  // A failed step writes no face frames.
  EXPECT_TRUE(frames.face.empty());
  EXPECT_TRUE(generators_untouched(*session));
  // The window counter and the carried body history stay as they were, so a later step starts from
  // the same state.
  EXPECT_EQ(session->stream().windows, 0u);
  EXPECT_EQ(session->stream().body_history, before.body_history);
}

TEST(InferenceSession, AFailingModelFailsTheStepAndRestoresTheGenerators) {
  auto session =
      testing::loaded_session({{SpeechModel::kFaceDenoiser, "probe_face_denoiser_nan.onnx"}});
  ASSERT_EQ(session->start_stream(testing::default_body_history(), testing::default_face_history()),
            std::nullopt);
  FramesOut frames;
  EXPECT_EQ(session->stream_step(testing::speech_window(), frames), Error::kInferenceFailed);
  EXPECT_TRUE(generators_untouched(*session));
  EXPECT_EQ(session->stream().windows, 0u);
  // The stream stays usable after a failed step.
  EXPECT_TRUE(session->stream_ready());
}

TEST(InferenceSession, StreamStepsGiveSoundFramesAndTheSameSeedRepeatsThem) {
  auto session = testing::loaded_session();
  const auto run_stream = [&] {
    std::vector<FramesOut> windows(3);
    EXPECT_EQ(
        session->start_stream(testing::default_body_history(), testing::default_face_history()),
        std::nullopt);
    for (std::size_t k = 0; k < windows.size(); ++k) {
      // Window k starts 6000 samples later, giving offsets 0, 6000 and 12000 into the fixture.
      EXPECT_EQ(session->stream_step(testing::speech_window(6000 * k), windows[k]), std::nullopt);
      EXPECT_TRUE(testing::face_weights_in_range(windows[k].face));
      EXPECT_TRUE(testing::body_frames_sound(windows[k].body));
    }
    EXPECT_EQ(session->stream().windows, windows.size());
    return windows;
  };
  const std::vector<FramesOut> first = run_stream();
  // Stops before comparing runs if any window already failed.
  ASSERT_FALSE(HasFailure());
  // The carried history moves the stream on: no two windows are alike.
  EXPECT_NE(first[0].body, first[1].body);
  EXPECT_NE(first[1].face, first[2].face);

  // Reset followed by configure with the seed-7 settings puts both generators back at their start.
  // The second run must then reproduce every window exactly.
  session->reset();
  ASSERT_EQ(session->configure(GenerationSettings{4, 4, 18, 28, 7}), std::nullopt);
  const std::vector<FramesOut> again = run_stream();
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(again[k].face, first[k].face) << k;
    EXPECT_EQ(again[k].body, first[k].body) << k;
  }
}

}  // namespace
}  // namespace morvek
