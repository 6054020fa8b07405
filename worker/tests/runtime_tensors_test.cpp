// Session runs and tensor reads against the stand-in audio models and the probe models, each of
// which breaks the tensor contract in one way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "build_paths.h"
#include "runtime/ort_runtime.h"
#include "runtime/ort_tensors.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;

// Sizes the buffer from file_size first, then fills it in one binary read; an empty file gives an
// empty vector, which session_from reports as a test failure.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Shapes the tests expect: one batch of 18250 audio samples in, a 1 by 80 by 72 float output named
// mel_spec, and 18 values for each index output.
const std::vector<std::int64_t> kAudioShape = {1, 18250};
const std::vector<std::int64_t> kMelShape = {1, 80, 72};
const std::vector<std::int64_t> kIndexShape = {1, 18};
const std::vector<const char*> kMelOutput = {"mel_spec"};

// One runtime environment for the test program, and sessions made from model files.
class RuntimeTensors : public ::testing::Test {
 protected:
  // Opens the library once for the whole suite and builds one environment and one set of session
  // options that every test's sessions share; the make_handle results are dereferenced directly,
  // so creation is taken to succeed here.
  static void SetUpTestSuite() {
    runtime_ = new OrtRuntime(OrtRuntime::open(build_paths::kOrtLibraryPath));
    ASSERT_TRUE(runtime_->available());
    const OrtApi& api = *runtime_->api();
    env_ = new OrtEnvHandle(*make_handle<OrtEnvHandle, OrtEnv>(api, [&](OrtEnv** out) {
      return api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "runtime-tensors-test", out);
    }));
    options_ = new OrtSessionOptionsHandle(*make_handle<OrtSessionOptionsHandle, OrtSessionOptions>(
        api, [&](OrtSessionOptions** out) { return api.CreateSessionOptions(out); }));
  }
  // Frees in the reverse order of creation, so the runtime goes last, after the objects made
  // through its table.
  static void TearDownTestSuite() {
    delete options_;
    delete env_;
    delete runtime_;
  }

  const OrtApi& api() const { return *runtime_->api(); }

  // Builds the session from the model's bytes in memory, not from its path; `image` is captured by
  // reference and must live until CreateSessionFromArray returns. On failure the error is recorded
  // as a test failure and an empty handle comes back in its place.
  OrtSessionHandle session_from(const fs::path& path) {
    const std::vector<std::uint8_t> image = read_file(path);
    EXPECT_FALSE(image.empty()) << path;
    auto session = make_handle<OrtSessionHandle, OrtSession>(api(), [&](OrtSession** out) {
      return api().CreateSessionFromArray(env_->get(), image.data(), image.size(), options_->get(),
                                          out);
    });
    EXPECT_TRUE(session.has_value()) << path << ": " << session.error().message;
    return session ? std::move(*session) : OrtSessionHandle();
  }

  // stand_in takes models from the speech resources folder, probe from the probe models folder.
  OrtSessionHandle stand_in(const char* name) {
    return session_from(fs::path(build_paths::kSpeechResourcesDir) / name);
  }
  OrtSessionHandle probe(const char* name) {
    return session_from(fs::path(build_paths::kProbeModelsDir) / name);
  }

  // Runs a front end with `audio` fed under `input_name`.
  RuntimeResult<std::vector<OrtValueHandle>> run_front_end(OrtSession* session,
                                                           const std::vector<float>& audio,
                                                           std::vector<const char*> outputs,
                                                           const char* input_name = "audio") {
    // The input points into `audio` and always declares kAudioShape whatever the vector's length,
    // so `audio` must hold at least 18250 floats and stay alive through the run.
    const TensorInput input{input_name, audio.data(), kAudioShape, TensorElement::kFloat};
    return run_ort_session(api(), session, std::span<const TensorInput>(&input, 1), outputs);
  }

  // Shared by every test of the suite: set in SetUpTestSuite and deleted in TearDownTestSuite.
  static OrtRuntime* runtime_;
  static OrtEnvHandle* env_;
  static OrtSessionOptionsHandle* options_;
};

OrtRuntime* RuntimeTensors::runtime_ = nullptr;
OrtEnvHandle* RuntimeTensors::env_ = nullptr;
OrtSessionOptionsHandle* RuntimeTensors::options_ = nullptr;

// 18250 samples of a sine at amplitude 0.5, so every value is finite and within [-0.5, 0.5]; at
// 0.01 radians a sample one period spans about 628 samples.
std::vector<float> test_audio() {
  std::vector<float> audio(18250);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  }
  return audio;
}

TEST_F(RuntimeTensors, FloatReadChecksTypeExactShapeAndFiniteness) {
  OrtSessionHandle front_end = stand_in("audio_proc.onnx");
  const std::vector<float> audio = test_audio();
  auto outputs = run_front_end(front_end.get(), audio, {"mel_spec"});
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 1u);
  OrtValue* mel = (*outputs)[0].get();

  std::vector<float> values;
  // The exact shape 1x80x72 reads 80 × 72 = 5760 values.
  EXPECT_EQ(read_float_tensor(api(), mel, kMelShape, values), true);
  EXPECT_EQ(values.size(), 80u * 72u);

  // Same element count, other dimensions; a shorter or longer list: all refused, out unchanged.
  const std::vector<std::vector<std::int64_t>> wrong = {
      {1, 72, 80}, {80, 72}, {1, 80, 72, 1}, {1, 80, 71}, {}};
  // Each refused read gets a vector holding one 7, to show a refusal neither clears nor resizes
  // the output.
  for (const auto& shape : wrong) {
    std::vector<float> untouched = {7.0f};
    EXPECT_EQ(read_float_tensor(api(), mel, shape, untouched), false);
    EXPECT_EQ(untouched, std::vector<float>{7.0f});
  }

  // A NaN in the audio runs through to the output, which the reader refuses.
  std::vector<float> bad_audio = audio;
  // A single NaN at sample 100 is enough to fail the read.
  bad_audio[100] = std::numeric_limits<float>::quiet_NaN();
  auto bad = run_front_end(front_end.get(), bad_audio, {"mel_spec"});
  ASSERT_TRUE(bad.has_value());
  std::vector<float> untouched;
  EXPECT_EQ(read_float_tensor(api(), (*bad)[0].get(), kMelShape, untouched), false);
  EXPECT_TRUE(untouched.empty());
}

TEST_F(RuntimeTensors, IndexReadTakesInt32AndInt64AndRefusesFloats) {
  OrtSessionHandle front_end = stand_in("audio_proc.onnx");
  OrtSessionHandle encoder = stand_in("audio_enc.onnx");
  auto mel = run_front_end(front_end.get(), test_audio(), {"mel_spec"});
  ASSERT_TRUE(mel.has_value());
  std::vector<float> mel_values;
  ASSERT_EQ(read_float_tensor(api(), (*mel)[0].get(), kMelShape, mel_values), true);

  // `input` points into mel_values, so the front end's output is handed on to the encoder through
  // this copy, which must outlive the encoder run.
  const TensorInput input{"mel_spec", mel_values.data(), kMelShape, TensorElement::kFloat};
  // Outputs come back in the order asked for: 0 is q_hubert, and 2 and 3 are the two index
  // outputs.
  const std::vector<const char*> names = {"q_hubert", "q_beats", "idx_hubert", "idx_beats"};
  auto outputs = run_ort_session(api(), encoder.get(), std::span(&input, 1), names);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 4u);

  // idx_hubert comes as int64, idx_beats as int32: both are read, widened.
  for (std::size_t i : {2u, 3u}) {
    std::vector<std::int64_t> indices;
    EXPECT_EQ(read_index_tensor(api(), (*outputs)[i].get(), kIndexShape, indices), true);
    ASSERT_EQ(indices.size(), 18u);
    for (std::int64_t index : indices) {
      EXPECT_GE(index, -1);
      EXPECT_LE(index, 1023);
    }
    std::vector<float> as_floats;
    // Reading an index output as floats is refused even though the shape matches.
    EXPECT_EQ(read_float_tensor(api(), (*outputs)[i].get(), kIndexShape, as_floats), false);
  }
  // q_hubert is a float output of shape 1x18x256: given its exact shape, the index read still
  // refuses it by element type.
  std::vector<std::int64_t> from_floats;
  EXPECT_EQ(read_index_tensor(api(), (*outputs)[0].get(), std::vector<std::int64_t>{1, 18, 256},
                              from_floats),
            false);
}

TEST_F(RuntimeTensors, RunFailuresComeBackAsRuntimeErrors) {
  OrtSessionHandle front_end = stand_in("audio_proc.onnx");
  const std::vector<float> audio = test_audio();

  // "mel" is not an output of the model, so the run itself fails with a non-OK code.
  auto unknown_output = run_front_end(front_end.get(), audio, {"mel"});
  ASSERT_FALSE(unknown_output.has_value());
  EXPECT_NE(unknown_output.error().code, ORT_OK);

  // Declares one sample fewer than the model takes, while the buffer still holds 18250.
  const std::vector<std::int64_t> short_shape = {1, 18249};
  const TensorInput short_input{"audio", audio.data(), short_shape, TensorElement::kFloat};
  auto wrong_shape =
      run_ort_session(api(), front_end.get(), std::span(&short_input, 1), kMelOutput);
  ASSERT_FALSE(wrong_shape.has_value());
  EXPECT_NE(wrong_shape.error().message, "");

  // A negative dimension is refused as well, by the time the run returns.
  const std::vector<std::int64_t> negative_shape = {1, -1};
  const TensorInput negative{"audio", audio.data(), negative_shape, TensorElement::kFloat};
  EXPECT_FALSE(
      run_ort_session(api(), front_end.get(), std::span(&negative, 1), kMelOutput).has_value());
}

TEST_F(RuntimeTensors, ProbeWithAMissingInputNameFailsTheRun) {
  // This probe names its input "samples", so feeding "audio" fails with an invalid-argument code
  // whose message names the missing input.
  OrtSessionHandle session = probe("probe_missing_input.onnx");
  const std::vector<float> audio = test_audio();
  auto run = run_front_end(session.get(), audio, {"mel_spec"});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().code, ORT_INVALID_ARGUMENT);
  EXPECT_NE(run.error().message.find("audio"), std::string::npos) << run.error().message;
  // The name alone is the fault: under its own name the input runs.
  EXPECT_TRUE(run_front_end(session.get(), audio, {"mel_spec"}, "samples").has_value());
}

TEST_F(RuntimeTensors, ProbeWithAWrongOutputShapeIsRefusedByTheRead) {
  // This probe's mel_spec has the shape 1x80x71: the exact-shape read refuses 1x80x72 and leaves
  // `values` empty, then the same vector is filled by the read with the real shape.
  OrtSessionHandle session = probe("probe_wrong_output_shape.onnx");
  auto run = run_front_end(session.get(), test_audio(), {"mel_spec"});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  std::vector<float> values;
  EXPECT_EQ(read_float_tensor(api(), (*run)[0].get(), kMelShape, values), false);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(read_float_tensor(api(), (*run)[0].get(), std::vector<std::int64_t>{1, 80, 71}, values),
            true);
}

TEST_F(RuntimeTensors, ProbeWithWrongElementTypesIsRefusedByBothReads) {
  // Both outputs carry element types other than the ones the reads accept, so neither read writes
  // anything.
  OrtSessionHandle session = probe("probe_wrong_element_type.onnx");
  auto run = run_front_end(session.get(), test_audio(), {"mel_spec", "idx_hubert"});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  std::vector<float> mel;
  EXPECT_EQ(read_float_tensor(api(), (*run)[0].get(), kMelShape, mel), false);
  std::vector<std::int64_t> indices;
  EXPECT_EQ(read_index_tensor(api(), (*run)[1].get(), kIndexShape, indices), false);
  EXPECT_TRUE(mel.empty());
  EXPECT_TRUE(indices.empty());
}

}  // namespace
}  // namespace morvek
