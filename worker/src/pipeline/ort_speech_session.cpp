// The session operations: argument checks, their bodies and the mapping of failures to codes.
#include "pipeline/ort_speech_session.h"

#include <utility>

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
  return frames.face.size() == kPoseFrameCount * kFaceValuesPerFrame &&
         frames.body.size() == kPoseFrameCount * kBodyValuesPerFrame;
}

// Inference is not wired into this build yet: every body that needs it refuses.
constexpr const char* kInferenceUnavailable = "inference_unavailable";

}  // namespace

MaybeError OrtSpeechSession::configure(const GenerationSettings& settings) {
  return guarded([&]() -> MaybeError {
    std::string reason;
    if (!apply_generation_config(settings, reason)) {
      return Error::kWorkerUnavailable;
    }
    return std::nullopt;
  });
}

void OrtSpeechSession::reset() {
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
    if (!initialize_history_impl(window, body_history, face_history, result, reason) ||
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

bool OrtSpeechSession::apply_generation_config(const GenerationSettings&, std::string& reason) {
  reason = kInferenceUnavailable;
  return false;
}

bool OrtSpeechSession::initialize_history_impl(std::span<const float>, std::span<const float>,
                                               std::span<const float>, FramesOut&,
                                               std::string& reason) {
  reason = kInferenceUnavailable;
  return false;
}

bool OrtSpeechSession::start_stream_impl(std::span<const float>, std::span<const float>,
                                         std::string& reason) {
  reason = kInferenceUnavailable;
  return false;
}

bool OrtSpeechSession::stream_step_impl(std::span<const float>, FramesOut&, std::string& reason) {
  reason = kInferenceUnavailable;
  return false;
}

bool OrtSpeechSession::tail_impl(std::span<const float>, std::span<const float>,
                                 std::vector<float>&, std::string& reason) {
  reason = kInferenceUnavailable;
  return false;
}

}  // namespace morvek
