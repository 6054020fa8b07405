// The session operations: argument checks, their bodies and the mapping of failures to codes.
#include "pipeline/ort_speech_session.h"

#include <cmath>
#include <optional>
#include <utility>

#include "pose/feature_encoder.h"
#include "pose/root_state.h"

namespace morvek {
namespace {

// Runs an operation; anything it throws answers "worker_unavailable".
template <class Operation>
MaybeError guarded(Operation&& operation) {
  try {
    return operation();
  } catch (...) {
    return Error::kWorkerUnavailable;
  }
}

bool holds_pose_frames(const FramesOut& frames) {
  return frames.face.size() == kFramesFaceValues && frames.body.size() == kFramesBodyValues;
}

bool all_finite(std::span<const float> values) {
  for (const float v : values) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

// Both generators in full (twister state and index, cached normal value), so that a window that
// fails can be undone.
struct GeneratorSnapshot {
  NoiseGenerator face;
  NoiseGenerator body;

  static GeneratorSnapshot take(const SpeechPipeline& pipeline) {
    return {pipeline.face_noise, pipeline.body_noise};
  }
  void restore(SpeechPipeline& pipeline) const {
    pipeline.face_noise = face;
    pipeline.body_noise = body;
  }
};

// Not served by this build yet: the carried stream step and the motion tail. Their bodies refuse,
// so both operations answer "inference_failed" once their argument checks pass.
constexpr const char* kStreamStepUnavailable = "stream step unavailable";
constexpr const char* kTailUnavailable = "tail unavailable";

}  // namespace

WindowInference unavailable_window_inference() {
  return [](PipelineHolder&, std::span<const float>, std::span<const float>, std::span<const float>,
            std::vector<float>&, std::vector<float>&, std::string* reason, std::vector<float>*) {
    if (reason != nullptr) {
      *reason = "window inference unavailable";
    }
    return false;
  };
}

OrtSpeechSession::OrtSpeechSession(EntropySource entropy, WindowInference inference)
    : entropy_(std::move(entropy)), inference_(std::move(inference)) {}

MaybeError OrtSpeechSession::configure(const GenerationSettings& settings) {
  return guarded([&]() -> MaybeError {
    std::string reason;
    if (!apply_generation_config(holder_, settings, entropy_, reason)) {
      return Error::kWorkerUnavailable;
    }
    return std::nullopt;
  });
}

void OrtSpeechSession::reset() {
  // Settings, the configured flag and the generators stay.
  stream_ = StreamState{};
  stream_ready_ = false;
}

MaybeError OrtSpeechSession::initialize_history(std::span<const float> window,
                                                std::span<const float> body_history,
                                                std::span<const float> face_history,
                                                FramesOut& frames_out) {
  return guarded([&]() -> MaybeError {
    if (window.size() != kWindowSamples || body_history.size() != kHistoryBodyValues ||
        face_history.size() != kHistoryFaceValues) {
      return Error::kInvalidPacket;
    }
    std::string reason;
    FramesOut result;
    if (!initialize_history_impl(window, body_history, face_history, result.face, result.body,
                                 reason) ||
        !holds_pose_frames(result)) {
      return Error::kInferenceFailed;
    }
    frames_out.face = std::move(result.face);
    frames_out.body = std::move(result.body);
    return std::nullopt;
  });
}

MaybeError OrtSpeechSession::start_stream(std::span<const float> body_history,
                                          std::span<const float> face_history) {
  return guarded([&]() -> MaybeError {
    if (body_history.size() != kHistoryBodyValues || face_history.size() != kHistoryFaceValues) {
      return Error::kInvalidPacket;
    }
    std::string reason;
    if (!start_stream_impl(body_history, face_history, reason)) {
      return Error::kInferenceFailed;
    }
    stream_ready_ = true;
    return std::nullopt;
  });
}

MaybeError OrtSpeechSession::stream_step(std::span<const float> window, FramesOut& frames_out) {
  return guarded([&]() -> MaybeError {
    if (!stream_ready_ || window.size() != kWindowSamples) {
      return Error::kInvalidPacket;
    }
    std::string reason;
    FramesOut result;
    if (!stream_step_impl(window, result, reason) || !holds_pose_frames(result)) {
      return Error::kInferenceFailed;
    }
    frames_out.face = std::move(result.face);
    frames_out.body = std::move(result.body);
    return std::nullopt;
  });
}

MaybeError OrtSpeechSession::tail(std::span<const float> first_source_frames,
                                  std::span<const float> remaining_source_frames,
                                  std::vector<float>& tail_out) {
  return guarded([&]() -> MaybeError {
    if (!stream_ready_ || first_source_frames.size() != kTailFirstSourceValues ||
        remaining_source_frames.size() != kTailRemainingSourceValues) {
      return Error::kInvalidBinding;
    }
    std::string reason;
    if (!tail_impl(first_source_frames, remaining_source_frames, tail_out, reason)) {
      return Error::kInferenceFailed;
    }
    return std::nullopt;
  });
}

bool OrtSpeechSession::initialize_history_impl(std::span<const float> window,
                                               std::span<const float> body_history,
                                               std::span<const float> face_history,
                                               std::vector<float>& face_out,
                                               std::vector<float>& body_out, std::string& reason) {
  SpeechPipeline* pipeline = holder_.pipeline.get();
  if (!holder_.loaded || !holder_.configured || pipeline == nullptr) {
    reason = "explicit_history_argument";
    return false;
  }
  if (window.size() != kWindowSamples || !all_finite(window)) {
    reason = "explicit_history_audio";
    return false;
  }
  if (body_history.size() != kHistoryBodyValues || !all_finite(body_history)) {
    reason = "explicit_history_source";
    return false;
  }
  if (face_history.size() != kHistoryFaceValues || !all_finite(face_history)) {
    reason = "explicit_history_face_history";
    return false;
  }
  for (const float command : holder_.command_values) {
    if (command != 0.0f) {
      reason = "explicit_history_command";
      return false;
    }
  }
  if (&face_out == &body_out) {
    reason = "explicit_history_aliased_output";
    return false;
  }
  std::vector<float> features;
  if (body_frames_to_features(encode_mode::kHistory, body_history, pipeline->body_mean,
                              pipeline->body_std, features) != EncodeResult::kOk ||
      features.size() != kNormalizedBodyHistoryValues) {
    reason = "explicit_history_source";
    return false;
  }

  const GeneratorSnapshot snapshot = GeneratorSnapshot::take(*pipeline);
  // The face history goes to the models as given: the client's values, or the default ones.
  std::vector<float> face;
  std::vector<float> body;
  std::string window_reason;
  bool ran = false;
  try {
    ran = inference_(holder_, window, features, face_history, face, body, &window_reason, nullptr);
  } catch (...) {
    ran = false;
    window_reason.clear();
  }
  if (!ran) {
    snapshot.restore(*pipeline);
    reason = window_reason.empty() ? "explicit_history_model" : window_reason;
    return false;
  }
  bool face_usable = face.size() == kFramesFaceValues;
  for (std::size_t i = 0; face_usable && i < face.size(); ++i) {
    face_usable = std::isfinite(face[i]) && face[i] >= 0.0f && face[i] <= 1.0f;
  }
  if (!face_usable || body.size() != kFramesBodyValues || !all_finite(body)) {
    snapshot.restore(*pipeline);
    reason = "explicit_history_output";
    return false;
  }
  // The generators stay advanced by this window's draws.
  face_out = std::move(face);
  body_out = std::move(body);
  reason.clear();
  return true;
}

bool OrtSpeechSession::start_stream_impl(std::span<const float> body_history,
                                         std::span<const float> face_history, std::string& reason) {
  const SpeechPipeline* pipeline = holder_.pipeline.get();
  if (!holder_.loaded || !holder_.configured || pipeline == nullptr) {
    reason = "stream_argument";
    return false;
  }
  if (stream_.started) {
    reason = "stream_already_started";
    return false;
  }
  if (body_history.size() != kHistoryBodyValues || !all_finite(body_history)) {
    reason = "stream_source";
    return false;
  }
  if (face_history.size() != kHistoryFaceValues || !all_finite(face_history)) {
    reason = "stream_face";
    return false;
  }
  const std::optional<RootState> root = root_state_from_history(body_history);
  if (!root) {
    reason = "stream_source";
    return false;
  }
  std::vector<float> features;
  if (body_frames_to_features(encode_mode::kHistory, body_history, pipeline->body_mean,
                              pipeline->body_std, features) != EncodeResult::kOk ||
      features.size() != kNormalizedBodyHistoryValues) {
    reason = "stream_source";
    return false;
  }
  // The carried face history is normalised: the stream step hands it to the models as it stands.
  const std::size_t width = kFaceValuesPerFrame;
  if (pipeline->face_mean.size() != width || pipeline->face_std.size() != width) {
    reason = "stream_face";
    return false;
  }
  std::vector<float> face(face_history.size());
  for (std::size_t i = 0; i < face.size(); ++i) {
    face[i] = (face_history[i] - pipeline->face_mean[i % width]) / pipeline->face_std[i % width];
    if (!std::isfinite(face[i])) {
      reason = "stream_face";
      return false;
    }
  }

  StreamState next;
  next.started = true;
  next.windows = 0;
  next.body_history = std::move(features);
  next.face_history = std::move(face);
  next.bone_offsets.assign(root->bone_offsets.begin(), root->bone_offsets.end());
  next.root_x = root->root_x;
  next.root_z = root->root_z;
  next.heading = root->heading;
  stream_ = std::move(next);
  reason.clear();
  return true;
}

bool OrtSpeechSession::stream_step_impl(std::span<const float>, FramesOut&, std::string& reason) {
  reason = kStreamStepUnavailable;
  return false;
}

bool OrtSpeechSession::tail_impl(std::span<const float>, std::span<const float>,
                                 std::vector<float>&, std::string& reason) {
  reason = kTailUnavailable;
  return false;
}

}  // namespace morvek
