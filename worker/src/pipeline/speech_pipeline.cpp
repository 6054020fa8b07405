// Loading a speech pipeline: image limits, table checks, runtime objects and the nine sessions.
#include "pipeline/speech_pipeline.h"

#include <malloc.h>

#include <utility>

namespace morvek {
namespace {

void release(std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t>().swap(bytes);
}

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

// Makes the nine sessions in table order. Each image is released as soon as its session exists:
// the runtime parses what it needs of the bytes into objects of its own and never reads them again.
RuntimeResult<void> create_sessions(
    const OrtApi& api, SpeechPipeline& pipeline,
    std::array<std::vector<std::uint8_t>, kSpeechModelCount>& images) {
  for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
    std::vector<std::uint8_t> image = std::move(images[i]);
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
  copy_stats_tables(*pipeline, std::move(*tables));
  release(resources.stats);
  release(resources.codebook);
  const bool created = static_cast<bool>(create_sessions(api, *pipeline, resources.models));
  // The images were tens of megabytes each; the allocator keeps freed blocks of that size for
  // reuse unless asked to return them, which would leave every context paying for its images.
  ::malloc_trim(0);
  if (!created) {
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
