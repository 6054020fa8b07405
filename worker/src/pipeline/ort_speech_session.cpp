// The session operations: argument checks, their bodies and the mapping of failures to codes.
#include "pipeline/ort_speech_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "pipeline/audio_chunk.h"
#include "pipeline/inference_reasons.h"
#include "pipeline/motion_tail.h"
#include "pose/feature_decoder.h"
#include "pose/feature_encoder.h"
#include "pose/history_normalizer.h"
#include "pose/root_state.h"
#include "protocol/finite_values.h"

namespace morvek {
namespace {

// Runs an operation; anything it throws answers "worker_unavailable".
template <class Operation>
MaybeError guarded(Operation&& operation) {
  // Anything the operation throws, an allocation failure included, becomes kWorkerUnavailable, so
  // no exception leaves a session method.
  try {
    return operation();
  } catch (...) {
    return Error::kWorkerUnavailable;
  }
}

bool holds_pose_frames(const FramesOut& frames) {
  // Both parts must have their exact frame sizes; an empty output from a refused step fails this.
  return frames.face.size() == kFramesFaceValues && frames.body.size() == kFramesBodyValues;
}

// Both generators in full (twister state and index, cached normal value), so that a window that
// fails can be undone.
struct GeneratorSnapshot {
  NoiseGenerator face;
  NoiseGenerator body;

  // A full copy of both generators by value; restore assigns it back, undoing every draw made
  // since the snapshot.
  static GeneratorSnapshot take(const SpeechPipeline& pipeline) {
    return {pipeline.face_noise, pipeline.body_noise};
  }
  void restore(SpeechPipeline& pipeline) const {
    pipeline.face_noise = face;
    pipeline.body_noise = body;
  }
};

bool face_weights_usable(std::span<const float> face) {
  // A NaN fails isfinite before the range checks. A weight of 1.0001 or -0.0001 refuses the whole
  // window.
  for (const float v : face) {
    if (!std::isfinite(v) || v < 0.0f || v > 1.0f) {
      return false;
    }
  }
  return true;
}

}  // namespace

WindowInference ort_window_inference() {
  // The default inference is run_audio_chunk; the constructor accepts any other with the same call
  // shape.
  return run_audio_chunk;
}

OrtSpeechSession::OrtSpeechSession(EntropySource entropy, WindowInference inference)
    : entropy_(std::move(entropy)), inference_(std::move(inference)) {}

MaybeError OrtSpeechSession::configure(const GenerationSettings& settings) {
  return guarded([&]() -> MaybeError {
    std::string reason;
    // The reason is discarded: any refused configuration answers kWorkerUnavailable.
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
    // Wrong sizes answer kInvalidPacket here. The impl repeats the size checks with its own
    // reasons, and its refusals answer kInferenceFailed.
    if (window.size() != kWindowSamples || body_history.size() != kHistoryBodyValues ||
        face_history.size() != kHistoryFaceValues) {
      return Error::kInvalidPacket;
    }
    std::string reason;
    if (!initialize_history_impl(window, body_history, face_history, frames_out.face,
                                 frames_out.body, reason) ||
        !holds_pose_frames(frames_out)) {
      return Error::kInferenceFailed;
    }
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
    // The ready flag is set only after the stream state was fully built.
    stream_ready_ = true;
    return std::nullopt;
  });
}

MaybeError OrtSpeechSession::stream_step(std::span<const float> window, FramesOut& frames_out) {
  return guarded([&]() -> MaybeError {
    // A step before start_stream is refused as a packet error, not an inference error.
    if (!stream_ready_ || window.size() != kWindowSamples) {
      return Error::kInvalidPacket;
    }
    std::string reason;
    if (!stream_step_impl(window, frames_out, reason) || !holds_pose_frames(frames_out)) {
      return Error::kInferenceFailed;
    }
    return std::nullopt;
  });
}

MaybeError OrtSpeechSession::tail(std::span<const float> first_source_frames,
                                  std::span<const float> remaining_source_frames,
                                  std::vector<float>& tail_out) {
  return guarded([&]() -> MaybeError {
    // The tail needs a started stream even though generate_motion_tail does not touch the stream
    // state. Wrong sizes here answer kInvalidBinding.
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
  // Without a configuration the history cannot be built, so this is refused like a bad argument.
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
  // This path accepts only all-zero command values.
  for (const float command : holder_.command_values) {
    if (command != 0.0f) {
      reason = "explicit_history_command";
      return false;
    }
  }
  // Both outputs are filled by swaps at the end; with one vector the second swap would leave only
  // the body in it.
  if (&face_out == &body_out) {
    reason = "explicit_history_aliased_output";
    return false;
  }
  // A stream without a history of its own hands every window the same default one: its features
  // (under the session's fixed statistics) are encoded once and reused while its bits stay the
  // same.
  std::vector<float>& features = results_.features;
  std::vector<float>& encoded = results_.encoded_history;
  // The byte comparison treats 0.0 and -0.0 as different, which costs only a re-encode. The cached
  // features stay in results_.features between calls.
  const bool encoded_before =
      encoded.size() == body_history.size() &&
      std::memcmp(encoded.data(), body_history.data(), body_history.size_bytes()) == 0;
  if (!encoded_before) {
    // Clearing first means a failed encode can never match on the next call and reuse half-written
    // features.
    encoded.clear();
    if (body_frames_to_features(encode_mode::kHistory, body_history, pipeline->body_mean,
                                pipeline->body_std, features) != EncodeResult::kOk ||
        features.size() != kNormalizedBodyHistoryValues) {
      reason = "explicit_history_source";
      return false;
    }
    // The bits are recorded only after the encode succeeded.
    encoded.assign(body_history.begin(), body_history.end());
  }

  // Taken before the model runs, so a refused window leaves the generators as they were.
  const GeneratorSnapshot snapshot = GeneratorSnapshot::take(*pipeline);
  // The face history goes to the models as given: the client's values, or the default ones.
  std::vector<float>& face = results_.face;
  std::vector<float>& body = results_.body;
  std::string window_reason;
  bool ran = false;
  try {
    // No raw-body buffer is passed here, unlike the stream step; only the face and body frames are
    // used.
    ran = inference_(holder_, window, features, face_history, face, body, &window_reason, nullptr);
  } catch (...) {
    ran = false;
    // After a throw, any partial reason is dropped and the generic model reason is used.
    window_reason.clear();
  }
  if (!ran) {
    snapshot.restore(*pipeline);
    reason = window_reason.empty() ? "explicit_history_model" : window_reason;
    return false;
  }
  if (face.size() != kFramesFaceValues || !face_weights_usable(face) ||
      body.size() != kFramesBodyValues || !all_finite(body)) {
    snapshot.restore(*pipeline);
    reason = "explicit_history_output";
    return false;
  }
  // The generators stay advanced by this window's draws.
  face_out.swap(face);
  body_out.swap(body);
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
  // A stream starts once; a second start needs reset first.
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
  // The root position, heading and bone offsets read here are carried from window to window.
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
  // Value i is normalised with statistics index i % width, so every frame of the history shares
  // the same per-channel statistics.
  if (pipeline->face_mean.size() != width || pipeline->face_std.size() != width) {
    reason = "stream_face";
    return false;
  }
  std::vector<float> face(face_history.size());
  for (std::size_t i = 0; i < face.size(); ++i) {
    face[i] = (face_history[i] - pipeline->face_mean[i % width]) / pipeline->face_std[i % width];
    // A non-finite result, such as from a zero deviation, refuses the start.
    if (!std::isfinite(face[i])) {
      reason = "stream_face";
      return false;
    }
  }

  // The state is built apart and moved in at the end, so any refusal above leaves the old stream
  // state unchanged.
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

bool OrtSpeechSession::stream_step_impl(std::span<const float> window, FramesOut& result,
                                        std::string& reason) {
  SpeechPipeline* pipeline = holder_.pipeline.get();
  if (!holder_.loaded || !holder_.configured || pipeline == nullptr) {
    reason = stream_reason::kArgument;
    return false;
  }
  if (!stream_.started) {
    reason = stream_reason::kNotReady;
    return false;
  }
  if (window.size() != kWindowSamples || !all_finite(window)) {
    reason = stream_reason::kAudio;
    return false;
  }
  // The carried histories are checked on every step, since each one is rebuilt from the last
  // window's output.
  if (stream_.body_history.size() != kNormalizedBodyHistoryValues ||
      stream_.face_history.size() != kHistoryFaceValues || !all_finite(stream_.body_history) ||
      !all_finite(stream_.face_history)) {
    reason = stream_reason::kHistory;
    return false;
  }
  for (const float command : holder_.command_values) {
    if (command != 0.0f) {
      reason = stream_reason::kCommand;
      return false;
    }
  }
  RootState working;
  // The counter is checked before it is incremented: with windows starting at 0, kMaxStreamWindows
  // + 1 steps succeed before the next one is refused.
  if (!std::isfinite(stream_.root_x) || !std::isfinite(stream_.root_z) ||
      !std::isfinite(stream_.heading) ||
      stream_.bone_offsets.size() != working.bone_offsets.size() ||
      !all_finite(stream_.bone_offsets) || stream_.windows > kMaxStreamWindows) {
    reason = stream_reason::kState;
    return false;
  }
  if (&result.face == &result.body) {
    reason = stream_reason::kAliasedOutput;
    return false;
  }

  const GeneratorSnapshot snapshot = GeneratorSnapshot::take(*pipeline);
  // Every refusal from here on first restores the generators, so a failed window draws nothing.
  const auto refuse = [&](std::string_view why) {
    snapshot.restore(*pipeline);
    reason = why;
    return false;
  };

  std::vector<float>& face = results_.face;
  std::vector<float>& body = results_.body;
  std::vector<float>& raw = results_.raw_body;
  std::string window_reason;
  bool ran = false;
  try {
    // The raw feature output is requested here, because the next histories and the body frames are
    // built from it.
    ran = inference_(holder_, window, stream_.body_history, stream_.face_history, face, body,
                     &window_reason, &raw);
  } catch (...) {
    ran = false;
    window_reason.clear();
  }
  if (!ran) {
    return refuse(window_reason.empty() ? stream_reason::kModel : std::string_view(window_reason));
  }
  if (face.size() != kFramesFaceValues || !face_weights_usable(face) ||
      raw.size() != kPoseFrameCount * FeatureFrame::kValues || !all_finite(raw)) {
    return refuse(stream_reason::kOutput);
  }

  // The window continues from where the previous one left the root; the strict decoder refuses
  // a rotation it cannot rebuild instead of guessing one.
  working.root_x = stream_.root_x;
  working.root_z = stream_.root_z;
  working.heading = stream_.heading;
  std::copy(stream_.bone_offsets.begin(), stream_.bone_offsets.end(), working.bone_offsets.begin());
  std::vector<float>& frames = results_.frames;
  if (!feature_chunk_to_body_frames(raw, working, frames)) {
    return refuse(stream_reason::kOutput);
  }
  std::vector<float>& body_history = results_.body_history;
  std::vector<float>& face_history = results_.face_history;
  // The next window's histories come from this window's raw features and face weights, normalised
  // with the session's statistics.
  if (!normalize_body_history(raw, pipeline->body_mean, pipeline->body_std, body_history) ||
      !normalize_face_history(face, pipeline->face_mean, pipeline->face_std, face_history) ||
      frames.size() != kFramesBodyValues || !all_finite(frames) || !all_finite(body_history) ||
      !all_finite(face_history)) {
    return refuse(stream_reason::kOutput);
  }

  // The commit happens only here; the swaps return the old buffers to results_ for reuse.
  stream_.body_history.swap(body_history);
  stream_.face_history.swap(face_history);
  stream_.root_x = working.root_x;
  stream_.root_z = working.root_z;
  stream_.heading = working.heading;
  // One more window counts against kMaxStreamWindows.
  stream_.windows += 1;
  result.face.swap(face);
  result.body.swap(frames);
  reason.clear();
  return true;
}

bool OrtSpeechSession::tail_impl(std::span<const float> first_source_frames,
                                 std::span<const float> remaining_source_frames,
                                 std::vector<float>& tail_out, std::string& reason) {
  // The first five frames are where the motion is now, the other thirteen the clip to lead into.
  return generate_motion_tail(holder_, first_source_frames, remaining_source_frames, tail_out,
                              reason);
}

}  // namespace morvek
