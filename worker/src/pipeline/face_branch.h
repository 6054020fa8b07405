// The face motion branch: a flow-matching sampler directly in normalised face-weight space,
// denormalised and clamped into 12 face frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/speech_pipeline.h"
#include "pipeline/window_buffers.h"

namespace morvek {

// What one window's face branch reads; the caller's buffers, unchanged while the branch runs.
struct FaceBranchInputs {
  int steps = 0;                        // the configured faceSteps
  std::span<const float> face_history;  // [1, 4, 52], as the caller means it
  std::span<const float> q_hubert;      // [1, 18, 256]
  std::span<const float> q_beats;       // [1, 18, 256]
  const std::int64_t* style = nullptr;  // [1], the configured faceStyle
};

// Draws 624 values from `noise`, moves them along the face velocity field from time 0.001 to 1.0,
// denormalises them with the face statistics and clamps them to [0, 1], working in `work`. On
// success `face_out` holds the 624 weights; on failure only `reason` (and `work`) is written and
// the draws stay taken. Catches everything it raises ("explicit_history_model"), so it is safe as
// a thread body.
void run_face_branch(const SpeechPipeline& pipeline, const FaceBranchInputs& inputs,
                     NoiseGenerator& noise, FaceBranchBuffers& work, std::string& reason,
                     std::vector<float>& face_out);

}  // namespace morvek
