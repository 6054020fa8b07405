// The body motion branch: a flow-matching sampler over the body latent, decoded into 12 body
// frames; and the two model steps the motion tail shares with it (history prefix, body decoder).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/speech_pipeline.h"
#include "pipeline/window_buffers.h"
#include "runtime/ort_runtime.h"

namespace morvek {

// What one window's body branch reads. Every span refers to the caller's buffers, which nobody
// writes while the branch runs.
struct BodyBranchInputs {
  int steps = 0;                         // the configured bodySteps
  std::span<const float> prefix_tokens;  // [1, 8, 256]
  std::span<const float> q_hubert;       // [1, 18, 256]
  std::span<const float> q_beats;        // [1, 18, 256]
  const std::int64_t* style = nullptr;   // [1], the configured bodyStyle
  std::span<const float> cmd_root_xz;    // [1, 2], zeros
  std::span<const float> cmd_root_yaw;   // [1, 1], zeros
  std::span<const float> cmd_strength;   // [1, 2], zeros
};

// Draws the 288-value latent from `noise`, moves it along the body velocity field from time 0.001
// to 1.0, decodes and denormalises it, working in `work`. On success either `raw_out` (when given)
// receives the 12 denormalised feature frames (6696 values) or `body_out` the 12 body frames built
// from the origin (5124 values). On failure only `reason` (and `work`) is written; the draws stay
// taken. Catches everything it raises ("explicit_history_model"), so it is safe as a thread body.
void run_body_branch(const SpeechPipeline& pipeline, const BodyBranchInputs& inputs,
                     NoiseGenerator& noise, BodyBranchBuffers& work, std::string& reason,
                     std::vector<float>* raw_out, std::vector<float>& body_out);

// The history prefix: 4 normalised feature frames (2232 values) through the embedding and the
// pooler into 8 prefix tokens (2048 values). False for an output of the wrong type or shape or
// with a value that is not finite; a runtime failure is the error.
RuntimeResult<bool> run_body_embedding(const SpeechPipeline& pipeline,
                                       std::span<const float> history, std::vector<float>& out);

// The body decoder: a latent (288 values) and prefix tokens (2048) into 12 normalised feature
// frames (6696 values). Results as run_body_embedding.
RuntimeResult<bool> run_body_decoder(const SpeechPipeline& pipeline, std::span<const float> latent,
                                     std::span<const float> prefix_tokens, std::vector<float>& out);

}  // namespace morvek
