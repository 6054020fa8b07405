// Loading a speech pipeline: image limits, table checks, runtime objects and the nine sessions.
#include "pipeline/speech_pipeline.h"

#include <utility>

namespace morvek {
namespace {

bool images_within_limits(const SpeechResources& resources) {
  std::uint64_t total = 0;
  for (const auto& image : resources.models) {
    if (image.empty() || image.size() > kMaxModelSize) {
      return false;
    }
    total += image.size();
  }
  return total <= kMaxModelTotal;
}

RuntimeResult<void> create_environment(const OrtApi& api, SpeechPipeline& pipeline) {
  auto env = make_handle<OrtEnvHandle, OrtEnv>(api, [&](OrtEnv** out) {
    return api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, kRuntimeLogId, out);
  });
  if (!env) {
    return common::fail(std::move(env.error()));
  }
  pipeline.env = std::move(*env);

  auto options = make_handle<OrtSessionOptionsHandle, OrtSessionOptions>(
      api, [&](OrtSessionOptions** out) { return api.CreateSessionOptions(out); });
  if (!options) {
    return common::fail(std::move(options.error()));
  }
  pipeline.options = std::move(*options);

  OrtSessionOptions* o = pipeline.options.get();
  auto status = take_status(api, api.SetIntraOpNumThreads(o, kIntraOpThreads));
  if (status) {
    status = take_status(api, api.SetSessionLogSeverityLevel(o, kSessionLogSeverityFatal));
  }
  if (status) {
    status = take_status(api, api.SetSessionGraphOptimizationLevel(o, ORT_ENABLE_ALL));
  }
  if (status) {
    status =
        take_status(api, api.AddSessionConfigEntry(o, kIntraOpSpinningKey, kIntraOpSpinningOff));
  }
  return status;
}

RuntimeResult<void> create_sessions(const OrtApi& api, SpeechPipeline& pipeline) {
  for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
    const std::vector<std::uint8_t>& image = pipeline.model_images[i];
    auto session = make_handle<OrtSessionHandle, OrtSession>(api, [&](OrtSession** out) {
      return api.CreateSessionFromArray(pipeline.env.get(), image.data(), image.size(),
                                        pipeline.options.get(), out);
    });
    if (!session) {
      return common::fail(std::move(session.error()));
    }
    pipeline.sessions[i] = std::move(*session);
  }
  return {};
}

bool load(const OrtRuntime& runtime, PipelineHolder& holder, SpeechResources&& resources,
          std::string& reason) {
  if (!images_within_limits(resources)) {
    reason = load_reason::kInvalidResources;
    return false;
  }
  std::optional<SpeechTables> tables = parse_speech_tables(resources.stats, resources.codebook);
  if (!tables) {
    reason = load_reason::kInvalidTables;
    return false;
  }
  // Without a usable runtime library nothing can be loaded, whatever the resources hold.
  if (!runtime.available()) {
    reason = load_reason::kWorkerUnavailable;
    return false;
  }

  // A pipeline that fails half-way is destroyed here, releasing whatever it had made.
  const OrtApi& api = *runtime.api();
  auto pipeline = std::make_unique<SpeechPipeline>();
  pipeline->api = &api;
  if (!create_environment(api, *pipeline)) {
    reason = load_reason::kModelLoadFailed;
    return false;
  }
  pipeline->model_images = std::move(resources.models);
  pipeline->stats_bytes = std::move(resources.stats);
  pipeline->codebook_bytes = std::move(resources.codebook);
  copy_stats_tables(*pipeline, std::move(*tables));
  if (!create_sessions(api, *pipeline)) {
    reason = load_reason::kModelLoadFailed;
    return false;
  }

  holder.pipeline = std::move(pipeline);
  holder.loaded = true;
  holder.configured = false;
  holder.settings = GenerationSettings{};
  holder.command_values = {};
  reason.clear();
  return true;
}

}  // namespace

bool load_pipeline(const OrtRuntime& runtime, PipelineHolder& holder, SpeechResources&& resources,
                   std::string& reason) {
  holder.loaded = false;
  try {
    return load(runtime, holder, std::move(resources), reason);
  } catch (...) {
    // An allocation failure, for example: not the runtime's doing.
    reason = load_reason::kWorkerUnavailable;
    return false;
  }
}

void copy_stats_tables(SpeechPipeline& pipeline, SpeechTables&& tables) {
  pipeline.body_mean = std::move(tables.body_mean);
  pipeline.body_std = std::move(tables.body_std);
  pipeline.face_mean = std::move(tables.face_mean);
  pipeline.face_std = std::move(tables.face_std);
  pipeline.hubert_codebook = std::move(tables.hubert_codebook);
  pipeline.beats_codebook = std::move(tables.beats_codebook);
  pipeline.face_dimension = kFaceDimension;
  pipeline.body_feature_dimension = kBodyFeatureDimension;
}

}  // namespace morvek
