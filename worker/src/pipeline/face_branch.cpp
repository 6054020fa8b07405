// The face branch's sampler, denormalisation and clamping.
#include "pipeline/face_branch.h"

#include <cmath>

#include "pipeline/flow_schedule.h"
#include "pipeline/generation_config.h"
#include "pipeline/inference_reasons.h"
#include "pipeline/model_run.h"
#include "pose/face_frame.h"

namespace morvek {
namespace {

// This returns the reason for a failure, or an empty view on success. Unlike the body branch, the
// sampled values themselves are the normalised face weights, and no decoder follows.
std::string_view sample_face(const SpeechPipeline& pipeline, const FaceBranchInputs& in,
                             NoiseGenerator& noise, FaceBranchBuffers& work,
                             std::vector<float>& face_out) {
  std::vector<float>& x = work.x;
  // 624 values are 12 frames of 52 weights. As an even count, this leaves the generator's
  // cached-normal state as it found it.
  x.resize(kFaceLatentValues);
  for (float& value : x) {
    value = draw_standard_normal(noise);
  }

  std::vector<float>& velocity = work.velocity;
  for (int u = 0; u < in.steps; ++u) {
    // The face branch uses the same schedule as the body, giving the same times and step sizes for
    // the configured step count.
    const float t = flow_time(u, in.steps);
    const float dt = flow_time(u + 1, in.steps) - t;
    auto read = run_float_model(
        pipeline, SpeechModel::kFaceDenoiser,
        {float_input("x_t", x.data(), tensor_shape::kFaceLatent),
         float_input("t", &t, tensor_shape::kScalar),
         float_input("history_feats", in.face_history.data(), tensor_shape::kFaceHistory),
         float_input("q_hubert", in.q_hubert.data(), tensor_shape::kTokens),
         float_input("q_beats", in.q_beats.data(), tensor_shape::kTokens),
         int64_input("style_ids", in.style, tensor_shape::kScalar)},
        "velocity", tensor_shape::kFaceLatent, velocity);
    // An empty result means the runtime failed. A false value means the velocity had the wrong
    // shape or type, or a value that is not finite.
    if (!read) {
      return window_reason::kModel;
    }
    if (!*read) {
      return window_reason::kFaceVelocity;
    }
    if (!euler_step(x, velocity, dt)) {
      return window_reason::kEuler;
    }
  }

  // A weight that is not a number fails the window; it is never clamped into range.
  const std::vector<float>& mean = pipeline.face_mean;
  const std::vector<float>& deviation = pipeline.face_std;
  // The statistic index repeats every 52 values. For example, j = 105 gives k = 1, the second
  // weight of the third frame.
  for (std::size_t j = 0; j < x.size(); ++j) {
    const std::size_t k = j % FaceFrame::kValues;
    const float v = deviation[k] * x[j] + mean[k];
    if (!std::isfinite(v)) {
      return window_reason::kDenorm;
    }
    // The clamp runs only after the finiteness check, so infinities are rejected rather than
    // saturated to 0 or 1.
    x[j] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
  }
  // The swap gives the caller the weights and puts the caller's old array in `work.x`, which the
  // next window resizes and refills.
  face_out.swap(x);
  return {};
}

}  // namespace

// Exceptions and failure views both become text in `reason`. A success leaves `reason` as it was.
void run_face_branch(const SpeechPipeline& pipeline, const FaceBranchInputs& inputs,
                     NoiseGenerator& noise, FaceBranchBuffers& work, std::string& reason,
                     std::vector<float>& face_out) {
  try {
    const std::string_view failure = sample_face(pipeline, inputs, noise, work, face_out);
    if (!failure.empty()) {
      reason = failure;
    }
  } catch (...) {
    reason = window_reason::kModel;
  }
}

}  // namespace morvek
