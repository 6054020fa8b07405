// One analysis window through the stand-in models: the frames it gives, the draws it takes from
// each generator, the raw output, the codebook lookup, and each probe's way of failing a window.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "inference_test_support.h"
#include "pipeline/audio_chunk.h"
#include "pipeline/generation_config.h"
#include "pipeline/inference_reasons.h"
#include "pose/feature_decoder.h"

namespace morvek {
namespace {

using testing::ProbeSwap;

struct WindowResult {
  bool ok = false;
  std::string reason;
  std::vector<float> face;
  std::vector<float> body;
};

// One window of speech against the default histories, straight through run_audio_chunk.
WindowResult run_window(OrtSpeechSession& session, std::vector<float>* raw = nullptr) {
  WindowResult r;
  r.face = {-1.0f};  // stands for "untouched"
  r.body = {-1.0f};
  const std::vector<float> features = testing::default_history_features(*session.holder().pipeline);
  r.ok = run_audio_chunk(session.holder(), testing::speech_window(), features,
                         testing::default_face_history(), r.face, r.body, &r.reason, raw);
  return r;
}

NoiseGenerator seeded_after(std::uint32_t seed, int draws) {
  NoiseGenerator g;
  seed_rng(g, seed);
  for (int i = 0; i < draws; ++i) {
    draw_standard_normal(g);
  }
  return g;
}

bool same_state(const NoiseGenerator& a, const NoiseGenerator& b) {
  return a.twister == b.twister && a.has_cached_normal == b.has_cached_normal &&
         (!a.has_cached_normal || a.cached_normal == b.cached_normal);
}

TEST(InferenceWindow, GivesTwelveSoundFramesAndDrawsOnlyItsOwnNoise) {
  auto session = testing::loaded_session();
  const WindowResult r = run_window(*session);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_TRUE(r.reason.empty());
  ASSERT_EQ(r.face.size(), 624u);
  ASSERT_EQ(r.body.size(), 5124u);
  EXPECT_TRUE(testing::face_weights_in_range(r.face));
  EXPECT_TRUE(testing::body_frames_sound(r.body));
  // The face branch drew its 624 values from the face generator alone and the body branch its 288
  // from the body generator: each stream sits exactly where that many draws from seed 7 leave it.
  const SpeechPipeline& p = *session->holder().pipeline;
  EXPECT_TRUE(same_state(p.face_noise, seeded_after(7, 624)));
  EXPECT_TRUE(same_state(p.body_noise, seeded_after(7, 288)));
}

TEST(InferenceWindow, TheSameSeedGivesTheSameFramesAndRawOutputDecodesToThem) {
  auto session = testing::loaded_session();
  const WindowResult a = run_window(*session);
  ASSERT_TRUE(a.ok) << a.reason;

  // Configured again with the same seed, asked for the raw features instead.
  GenerationSettings settings;
  settings.seed = 7;
  ASSERT_EQ(session->configure(settings), std::nullopt);
  std::vector<float> raw;
  const WindowResult b = run_window(*session, &raw);
  ASSERT_TRUE(b.ok) << b.reason;
  EXPECT_EQ(b.face, a.face);
  EXPECT_TRUE(b.body.empty());
  ASSERT_EQ(raw.size(), 6696u);
  std::vector<float> decoded;
  features_to_body_frames_from_origin(raw, 12, decoded);
  EXPECT_EQ(decoded, a.body);

  // Another seed moves both branches.
  settings.seed = 8;
  ASSERT_EQ(session->configure(settings), std::nullopt);
  const WindowResult c = run_window(*session);
  ASSERT_TRUE(c.ok) << c.reason;
  EXPECT_NE(c.face, a.face);
  EXPECT_NE(c.body, a.body);
}

TEST(InferenceWindow, RefusesBeforeAnyModelRuns) {
  auto session = testing::loaded_session();
  const std::vector<float> features =
      testing::default_history_features(*session->holder().pipeline);
  const std::vector<float> face = testing::default_face_history();
  std::vector<float> face_out, body_out;
  std::string reason;
  const std::vector<float> short_window(kWindowSamples - 1, 0.0f);
  EXPECT_FALSE(run_audio_chunk(session->holder(), short_window, features, face, face_out, body_out,
                               &reason, nullptr));
  EXPECT_EQ(reason, window_reason::kShortAudio);

  PipelineHolder empty;
  EXPECT_FALSE(run_audio_chunk(empty, testing::speech_window(), features, face, face_out, body_out,
                               &reason, nullptr));
  EXPECT_EQ(reason, window_reason::kNotLoaded);
  // Nothing was drawn.
  EXPECT_TRUE(same_state(session->holder().pipeline->face_noise, seeded_after(7, 0)));
}

// A probe model in place of a stand-in, and the reason the window then fails with.
struct ProbeCase {
  const char* name;
  std::vector<ProbeSwap> swaps;
  std::string_view reason;
};

class InferenceProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(InferenceProbe, FailsTheWindowAtItsStageAndLeavesTheOutputs) {
  auto session = testing::loaded_session(GetParam().swaps);
  const WindowResult r = run_window(*session);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, GetParam().reason);
  EXPECT_EQ(r.face, std::vector<float>{-1.0f});
  EXPECT_EQ(r.body, std::vector<float>{-1.0f});
}

INSTANTIATE_TEST_SUITE_P(
    Probes, InferenceProbe,
    ::testing::Values(ProbeCase{"MelOneFrameShort",
                                {{SpeechModel::kAudioProc, "probe_wrong_output_shape.onnx"}},
                                window_reason::kMel},
                      ProbeCase{"MelOfDoubles",
                                {{SpeechModel::kAudioProc, "probe_wrong_element_type.onnx"}},
                                window_reason::kMel},
                      // A run the runtime refuses sets no reason: the session operation names it.
                      ProbeCase{"FrontEndWithoutAudioInput",
                                {{SpeechModel::kAudioProc, "probe_missing_input.onnx"}},
                                ""},
                      ProbeCase{"HubertIndex1024",
                                {{SpeechModel::kAudioEnc, "probe_audio_enc_index_1024.onnx"}},
                                window_reason::kIndices},
                      ProbeCase{"BeatsIndexMinus2",
                                {{SpeechModel::kAudioEnc, "probe_audio_enc_index_minus2.onnx"}},
                                window_reason::kIndices},
                      ProbeCase{"FloatIndices",
                                {{SpeechModel::kAudioEnc, "probe_audio_enc_float_index.onnx"}},
                                window_reason::kIndices},
                      ProbeCase{"NaNFaceVelocity",
                                {{SpeechModel::kFaceDenoiser, "probe_face_denoiser_nan.onnx"}},
                                window_reason::kFaceVelocity},
                      ProbeCase{"BodyVelocityShort",
                                {{SpeechModel::kBodyDenoiser, "probe_body_denoiser_short.onnx"}},
                                window_reason::kBodyVelocity},
                      // When both branches fail, the face branch's reason is the one reported.
                      ProbeCase{"BothBranches",
                                {{SpeechModel::kFaceDenoiser, "probe_face_denoiser_nan.onnx"},
                                 {SpeechModel::kBodyDenoiser, "probe_body_denoiser_short.onnx"}},
                                window_reason::kFaceVelocity}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// Encoders whose two index streams are both int32, or both int64.
class InferenceIndexType : public ::testing::TestWithParam<const char*> {};

TEST_P(InferenceIndexType, IsAccepted) {
  auto session = testing::loaded_session({{SpeechModel::kAudioEnc, GetParam()}});
  const WindowResult r = run_window(*session);
  EXPECT_TRUE(r.ok) << r.reason;
  EXPECT_TRUE(testing::face_weights_in_range(r.face));
}

INSTANTIATE_TEST_SUITE_P(Indices, InferenceIndexType,
                         ::testing::Values("probe_audio_enc_int32.onnx",
                                           "probe_audio_enc_int64.onnx"));

TEST(InferenceCodebook, IndexMinusOneTakesRowZeroAndTheRangeIsChecked) {
  // 1025 rows of 256 values; row r holds r in every place.
  std::vector<float> codebook(1025 * 256);
  for (std::size_t i = 0; i < codebook.size(); ++i) {
    codebook[i] = static_cast<float>(i / 256);
  }
  std::vector<std::int64_t> indices(18, 5);
  indices[0] = -1;
  indices[17] = 1023;
  std::vector<float> tokens;
  ASSERT_TRUE(lookup_codebook_rows(codebook, indices, tokens));
  ASSERT_EQ(tokens.size(), 18u * 256u);
  EXPECT_EQ(tokens[0], 0.0f);
  EXPECT_EQ(tokens[255], 0.0f);
  EXPECT_EQ(tokens[256], 6.0f);
  EXPECT_EQ(tokens[17 * 256], 1024.0f);
  EXPECT_EQ(tokens[18 * 256 - 1], 1024.0f);

  for (const std::int64_t bad :
       {std::int64_t{1024}, std::int64_t{-2}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(bad);
    std::vector<float> untouched = {3.0f};
    indices[9] = bad;
    EXPECT_FALSE(lookup_codebook_rows(codebook, indices, untouched));
    EXPECT_EQ(untouched, std::vector<float>{3.0f});
  }
}

}  // namespace
}  // namespace morvek
