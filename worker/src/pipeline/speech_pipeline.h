// The loaded speech pipeline of one session: the runtime environment and its nine inference
// sessions, the parsed tables and the two noise generators.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/speech_tables.h"
#include "pipeline/window_buffers.h"
#include "protocol/generation_settings.h"
#include "resources/speech_resources.h"
#include "runtime/ort_runtime.h"

namespace morvek {

// The nine models, in the order of the resource table.
enum class SpeechModel : std::size_t {
  kAudioProc = 0,         // audio -> mel_spec
  kAudioEnc = 1,          // mel_spec -> q_hubert, q_beats, idx_hubert, idx_beats
  kFaceDenoiser = 2,      // face velocity field
  kBodyEmbedding = 3,     // body_pose_vec -> history_embed
  kBodyPrefixPooler = 4,  // history_embed -> prefix_tokens
  kBodyDenoiser = 5,      // body latent velocity field
  kBodyDec = 6,           // z, prefix_tokens -> decoded_body
  kBodyEnc = 7,           // body_feats, prefix_tokens -> z
  kInbetweenC5 = 8,       // tail latents
};

static_assert(kSpeechResourceTable[static_cast<std::size_t>(SpeechModel::kAudioProc)].name ==
              "audio_proc.onnx");
static_assert(kSpeechResourceTable[static_cast<std::size_t>(SpeechModel::kFaceDenoiser)].name ==
              "face_denoiser.onnx");
static_assert(kSpeechResourceTable[static_cast<std::size_t>(SpeechModel::kBodyDenoiser)].name ==
              "body_denoiser.onnx");
static_assert(kSpeechResourceTable[static_cast<std::size_t>(SpeechModel::kInbetweenC5)].name ==
              "inbetween_c5.onnx");

// Runtime settings every pipeline is made with.
inline constexpr const char* kRuntimeLogId = "raduvuza";
inline constexpr int kIntraOpThreads = 2;
inline constexpr int kSessionLogSeverityFatal = 4;
// The nine sessions' intra-op threads block instead of spinning once a run is done. Spinning
// threads of nine sessions would keep the few cores busy between runs and slow down the worker's
// own thread and the other branch; results are the same either way.
inline constexpr const char* kIntraOpSpinningKey = "session.intra_op.allow_spinning";
inline constexpr const char* kIntraOpSpinningOff = "0";

// One random stream: the 32-bit Mersenne Twister and the second value the polar normal method
// keeps for the next draw.
struct NoiseGenerator {
  std::mt19937 twister;
  float cached_normal = 0.0f;
  bool has_cached_normal = false;
};

// Built whole by load_pipeline and never changed afterwards except for the noise generators.
// Members are released in reverse order: the sessions go first, the environment last. The
// verified images are not kept: each is released once its session exists, as the runtime keeps
// what it needs of it, and the two data files once their tables are parsed.
struct SpeechPipeline {
  const OrtApi* api = nullptr;
  OrtEnvHandle env;
  OrtSessionOptionsHandle options;

  // Installed by copy_stats_tables.
  std::vector<float> body_mean;
  std::vector<float> body_std;
  std::vector<float> face_mean;
  std::vector<float> face_std;
  std::vector<float> hubert_codebook;
  std::vector<float> beats_codebook;
  std::size_t face_dimension = 0;
  std::size_t body_feature_dimension = 0;

  NoiseGenerator face_noise;
  NoiseGenerator body_noise;
  bool seeded = false;

  std::array<OrtSessionHandle, kSpeechModelCount> sessions;

  OrtSession* session(SpeechModel model) const {
    return sessions[static_cast<std::size_t>(model)].get();
  }
};

inline constexpr std::size_t kCommandValueCount = 5;

// A session's hold on its pipeline, with what load and configure set around it.
struct PipelineHolder {
  std::unique_ptr<SpeechPipeline> pipeline;
  bool loaded = false;
  bool configured = false;
  GenerationSettings settings;
  // Fixed zeros: the settings carry no root or strength commands.
  std::array<float, kCommandValueCount> command_values{};
  // The working arrays of the windows run on the pipeline.
  WindowBuffers buffers;
};

// Why load_pipeline refused. The session factory answers "worker_unavailable" for the last and
// "model_load_failed" for the others.
namespace load_reason {
inline constexpr std::string_view kInvalidResources = "invalid_speech_resources";
inline constexpr std::string_view kInvalidTables = "invalid_pipeline_params";
inline constexpr std::string_view kModelLoadFailed = "model_load_failed";
inline constexpr std::string_view kWorkerUnavailable = "worker_unavailable";
}  // namespace load_reason

// Builds a pipeline from verified resources (moved in, and released as soon as the runtime and the
// tables no longer need them) and installs it in the holder: loaded, not configured, default
// settings, zero commands, empty reason. On failure the reason is set, the holder is not loaded
// and keeps any pipeline it had. A runtime failure while making the runtime objects is
// "model_load_failed"; no runtime at all, or any other failure, "worker_unavailable".
// Never throws.
bool load_pipeline(const OrtRuntime& runtime, PipelineHolder& holder, SpeechResources&& resources,
                   std::string& reason);

// Installs parsed tables in a pipeline and sets its dimensions.
void copy_stats_tables(SpeechPipeline& pipeline, SpeechTables&& tables);

}  // namespace morvek
