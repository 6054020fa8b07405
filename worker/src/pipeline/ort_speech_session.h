// The speech session built on ONNX Runtime: a context's loaded pipeline, its settings and its
// carried stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dispatch/speech_session.h"
#include "pipeline/generation_config.h"
#include "pipeline/speech_pipeline.h"
#include "pose/feature_frame.h"

namespace morvek {

// Window and history sizes the operations take.
inline constexpr std::size_t kWindowSamples = 18250;
inline constexpr std::size_t kTailFirstSourceValues = 5 * kBodyValuesPerFrame;
inline constexpr std::size_t kTailRemainingSourceValues = 13 * kBodyValuesPerFrame;
inline constexpr std::size_t kNormalizedBodyHistoryValues = 4 * FeatureFrame::kValues;   // 2232
inline constexpr std::size_t kFramesFaceValues = kPoseFrameCount * kFaceValuesPerFrame;  // 624
inline constexpr std::size_t kFramesBodyValues = kPoseFrameCount * kBodyValuesPerFrame;  // 5124

// The stream carried from one window to the next; all zeros and empty when not started.
struct StreamState {
  bool started = false;
  std::uint64_t windows = 0;
  std::vector<float> body_history;  // 4 normalised feature frames
  std::vector<float> face_history;  // 4 normalised face frames
  std::vector<float> bone_offsets;  // translations of joints 1 to 60
  double root_x = 0.0;
  double root_z = 0.0;
  double heading = 0.0;
};

// One analysis window through the models. `samples` holds at least one window (only the first
// 18250 are used), `body_history` 4 normalised feature frames and `face_history` 4 face frames as
// the caller means them. On success `face_out` holds 12 face frames and either `body_out` 12 body
// frames starting at the origin or, when `raw_body_out` is given, `raw_body_out` the 12 decoded
// feature frames, denormalised. On failure the outputs are left alone and the reason (when given)
// is set. Draws from the pipeline's two generators.
using WindowInference = std::function<bool(
    PipelineHolder& holder, std::span<const float> samples, std::span<const float> body_history,
    std::span<const float> face_history, std::vector<float>& face_out, std::vector<float>& body_out,
    std::string* reason, std::vector<float>* raw_body_out)>;

// The window inference on the pipeline's models (run_audio_chunk).
WindowInference ort_window_inference();

// A stream produces at most this many windows after the first (windows 0 to 1048576).
inline constexpr std::uint64_t kMaxStreamWindows = 1048576;

class OrtSpeechSession final : public SpeechSession {
 public:
  // Not loaded, not configured, stream not ready. A negative seed draws from `entropy`; windows
  // run through `inference`.
  explicit OrtSpeechSession(EntropySource entropy = system_entropy_source(),
                            WindowInference inference = ort_window_inference());

  PipelineHolder& holder() { return holder_; }
  const PipelineHolder& holder() const { return holder_; }
  const StreamState& stream() const { return stream_; }
  bool stream_ready() const { return stream_ready_; }

  MaybeError configure(const GenerationSettings& settings) override;
  void reset() override;
  MaybeError initialize_history(std::span<const float> window, std::span<const float> body_history,
                                std::span<const float> face_history,
                                FramesOut& frames_out) override;
  MaybeError start_stream(std::span<const float> body_history,
                          std::span<const float> face_history) override;
  MaybeError stream_step(std::span<const float> window, FramesOut& frames_out) override;
  MaybeError tail(std::span<const float> first_source_frames,
                  std::span<const float> remaining_source_frames,
                  std::vector<float>& tail_out) override;

 private:
  // Operation bodies: true on success, else false with a reason that stays inside the worker.
  bool initialize_history_impl(std::span<const float> window, std::span<const float> body_history,
                               std::span<const float> face_history, std::vector<float>& face_out,
                               std::vector<float>& body_out, std::string& reason);
  bool start_stream_impl(std::span<const float> body_history, std::span<const float> face_history,
                         std::string& reason);
  bool stream_step_impl(std::span<const float> window, FramesOut& result, std::string& reason);
  bool tail_impl(std::span<const float> first_source_frames,
                 std::span<const float> remaining_source_frames, std::vector<float>& tail_out,
                 std::string& reason);

  // The arrays a window's results pass through before they are handed over by swapping, kept so
  // that every window after the first runs without allocating.
  struct WindowResults {
    std::vector<float> features;         // the body history as the models take it
    std::vector<float> encoded_history;  // the body history those features were encoded from
    std::vector<float> face;
    std::vector<float> body;
    std::vector<float> raw_body;
    std::vector<float> frames;
    std::vector<float> body_history;
    std::vector<float> face_history;
  };

  EntropySource entropy_;
  WindowInference inference_;
  PipelineHolder holder_;
  StreamState stream_;
  bool stream_ready_ = false;
  WindowResults results_;
};

}  // namespace morvek
