// Sessions on the real stand-in models for the inference tests, with any model swapped for a
// probe, the speech fixture, and the checks every produced frame must pass.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "pipeline/ort_speech_session.h"
#include "pipeline/speech_pipeline.h"
#include "pose/body_frame.h"
#include "pose/default_history.h"
#include "pose/feature_encoder.h"

namespace morvek::testing {

inline const OrtRuntime& inference_runtime() {
  static const OrtRuntime runtime =
      OrtRuntime::open(std::string(build_paths::kWorkerOutputDir) + "/libonnxruntime.so");
  return runtime;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// One model replaced by a probe file of the build's probe models.
struct ProbeSwap {
  SpeechModel model;
  const char* probe;
};

// The generated resources as read once by this test program.
inline const SpeechResources& generated_resources() {
  static const SpeechResources resources = [] {
    const std::filesystem::path folder(build_paths::kSpeechResourcesDir);
    SpeechResources r;
    for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
      r.models[i] = read_bytes(folder / kSpeechResourceTable[i].name);
    }
    r.stats = read_bytes(folder / "raduvuza_stats.bin");
    r.codebook = read_bytes(folder / "raduvuza_codebook.bin");
    return r;
  }();
  return resources;
}

// The generated resources with the swaps applied. The worker's own verification would refuse a
// probe; tests hand the images straight to the loader.
inline SpeechResources resources_with(const std::vector<ProbeSwap>& swaps = {}) {
  SpeechResources r = generated_resources();
  for (const ProbeSwap& swap : swaps) {
    r.models[static_cast<std::size_t>(swap.model)] =
        read_bytes(std::filesystem::path(build_paths::kProbeModelsDir) / swap.probe);
  }
  return r;
}

// A session loaded from the (swapped) resources and configured with `seed`.
inline std::unique_ptr<OrtSpeechSession> loaded_session(const std::vector<ProbeSwap>& swaps = {},
                                                        std::int32_t seed = 7) {
  auto session = std::make_unique<OrtSpeechSession>();
  std::string reason;
  EXPECT_TRUE(load_pipeline(inference_runtime(), session->holder(), resources_with(swaps), reason))
      << reason;
  GenerationSettings settings;
  settings.seed = seed;
  EXPECT_EQ(session->configure(settings), std::nullopt);
  return session;
}

// The speech fixture: 20 s at 16000 Hz.
inline const std::vector<float>& speech_fixture() {
  static const std::vector<float> samples = [] {
    const std::vector<std::uint8_t> bytes = read_bytes(build_paths::kSpeechFixturePath);
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }();
  return samples;
}

// 18250 samples of speech starting at `first`.
inline std::vector<float> speech_window(std::size_t first = 16000) {
  const std::vector<float>& all = speech_fixture();
  return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(first),
                            all.begin() + static_cast<std::ptrdiff_t>(first + kWindowSamples));
}

inline std::vector<float> default_body_history() {
  std::vector<float> body;
  fill_default_body_history(body);
  return body;
}

inline std::vector<float> default_face_history() {
  std::vector<float> face;
  fill_default_face_history(face);
  return face;
}

// The default body history as the models read it: 4 normalised feature frames.
inline std::vector<float> default_history_features(const SpeechPipeline& pipeline) {
  std::vector<float> features;
  EXPECT_EQ(body_frames_to_features(encode_mode::kHistory, default_body_history(),
                                    pipeline.body_mean, pipeline.body_std, features),
            EncodeResult::kOk);
  return features;
}

// Every face weight finite and within [0, 1].
inline ::testing::AssertionResult face_weights_in_range(std::span<const float> face) {
  for (std::size_t i = 0; i < face.size(); ++i) {
    if (!(face[i] >= 0.0f && face[i] <= 1.0f)) {
      return ::testing::AssertionFailure() << "face value " << i << " is " << face[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Every value finite and every quaternion of unit norm within 0.001.
inline ::testing::AssertionResult body_frames_sound(std::span<const float> body) {
  if (body.size() % BodyFrame::kValues != 0) {
    return ::testing::AssertionFailure() << body.size() << " values are no whole frames";
  }
  for (std::size_t f = 0; f < body.size() / BodyFrame::kValues; ++f) {
    const float* frame = body.data() + f * BodyFrame::kValues;
    for (std::size_t i = 0; i < BodyFrame::kValues; ++i) {
      if (!std::isfinite(frame[i])) {
        return ::testing::AssertionFailure() << "frame " << f << " value " << i << " not finite";
      }
    }
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      const float* q = frame + BodyFrame::quaternion(j);
      const double norm = std::sqrt(double{q[0]} * q[0] + double{q[1]} * q[1] +
                                    double{q[2]} * q[2] + double{q[3]} * q[3]);
      if (std::fabs(norm - 1.0) > 0.001) {
        return ::testing::AssertionFailure()
               << "frame " << f << " joint " << j << " has norm " << norm;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace morvek::testing
