// What the dispatcher sees of a context's speech session, and the factory that makes one.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "protocol/ani2_frame.h"
#include "protocol/generation_settings.h"

namespace morvek {

// Pose frames produced for one analysis window: face values, then body values.
struct FramesOut {
  std::vector<float> face;
  std::vector<float> body;
};

// One context's session. Every operation but reset answers an optional error; reset cannot fail.
class SpeechSession {
 public:
  virtual ~SpeechSession() = default;

  virtual MaybeError configure(const GenerationSettings& settings) = 0;
  virtual void reset() = 0;
  // One window against the given history; the session's stream is neither read nor changed.
  virtual MaybeError initialize_history(std::span<const float> window,
                                        std::span<const float> body_history,
                                        std::span<const float> face_history,
                                        FramesOut& frames_out) = 0;
  // Begins a stream carried from the given history.
  virtual MaybeError start_stream(std::span<const float> body_history,
                                  std::span<const float> face_history) = 0;
  virtual MaybeError stream_step(std::span<const float> window, FramesOut& frames_out) = 0;
  virtual MaybeError tail(std::span<const float> first_source_frames,
                          std::span<const float> remaining_source_frames,
                          std::vector<float>& tail_out) = 0;
};

// Fills the slot with a new session, or answers why none could be made. An empty factory means
// the worker cannot make sessions at all.
using SessionFactory = std::function<MaybeError(std::unique_ptr<SpeechSession>& slot)>;

}  // namespace morvek
