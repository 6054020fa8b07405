// The window pipeline: front-end stages on the calling thread, then the two branches side by side.
#include "pipeline/audio_chunk.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/named_thread.h"
#include "pipeline/body_branch.h"
#include "pipeline/face_branch.h"
#include "pipeline/inference_reasons.h"
#include "pipeline/model_run.h"

namespace morvek {
namespace {

constexpr std::size_t kWindowSampleCount = 18250;

// Thread names, within the 15 bytes the system keeps.
constexpr const char* kFaceThreadName = "morvek-face";
constexpr const char* kBodyThreadName = "morvek-body";

void set_reason(std::string* reason, std::string_view text) {
  if (reason != nullptr) {
    *reason = text;
  }
}

// What the front-end stages hand to the branches.
struct BranchInputs {
  std::vector<float> q_hubert;
  std::vector<float> q_beats;
  std::vector<float> prefix_tokens;
};

// Steps 2 to 6: audio front end, encoder, codebook lookup and history prefix. Returns the reason
// of a refusal, or an empty view; a runtime failure is the error.
RuntimeResult<std::string_view> run_front_end(const SpeechPipeline& pipeline,
                                              std::span<const float> samples,
                                              std::span<const float> body_history,
                                              BranchInputs& out) {
  std::vector<float> mel;
  auto mel_read = run_float_model(pipeline, SpeechModel::kAudioProc,
                                  {float_input("audio", samples.data(), tensor_shape::kAudio)},
                                  "mel_spec", tensor_shape::kMelSpec, mel);
  if (!mel_read) {
    return common::fail(std::move(mel_read.error()));
  }
  if (!*mel_read) {
    return window_reason::kMel;
  }

  auto encoded = run_model(pipeline, SpeechModel::kAudioEnc,
                           {float_input("mel_spec", mel.data(), tensor_shape::kMelSpec)},
                           {"q_hubert", "q_beats", "idx_hubert", "idx_beats"});
  if (!encoded) {
    return common::fail(std::move(encoded.error()));
  }
  std::vector<std::int64_t> idx_hubert;
  std::vector<std::int64_t> idx_beats;
  for (auto [output, indices] : {std::pair{2, &idx_hubert}, std::pair{3, &idx_beats}}) {
    auto read = read_index_output(pipeline, (*encoded)[static_cast<std::size_t>(output)],
                                  tensor_shape::kTokenIndices, *indices);
    if (!read) {
      return common::fail(std::move(read.error()));
    }
    if (!*read) {
      return window_reason::kIndices;
    }
  }
  if (!lookup_codebook_rows(pipeline.hubert_codebook, idx_hubert, out.q_hubert) ||
      !lookup_codebook_rows(pipeline.beats_codebook, idx_beats, out.q_beats)) {
    return window_reason::kIndices;
  }

  std::vector<float> embed;
  auto embed_read = run_float_model(
      pipeline, SpeechModel::kBodyEmbedding,
      {float_input("body_pose_vec", body_history.data(), tensor_shape::kBodyPoseVec)},
      "history_embed", tensor_shape::kHistoryEmbed, embed);
  if (!embed_read) {
    return common::fail(std::move(embed_read.error()));
  }
  if (!*embed_read) {
    return window_reason::kEmbed;
  }
  auto prefix_read =
      run_float_model(pipeline, SpeechModel::kBodyPrefixPooler,
                      {float_input("history_embed", embed.data(), tensor_shape::kHistoryEmbed)},
                      "prefix_tokens", tensor_shape::kPrefixTokens, out.prefix_tokens);
  if (!prefix_read) {
    return common::fail(std::move(prefix_read.error()));
  }
  if (!*prefix_read) {
    return window_reason::kPrefix;
  }
  return std::string_view{};
}

}  // namespace

bool lookup_codebook_rows(std::span<const float> codebook, std::span<const std::int64_t> indices,
                          std::vector<float>& out) {
  const std::size_t rows = codebook.size() / kTokenWidth;
  std::vector<float> tokens(indices.size() * kTokenWidth);
  for (std::size_t t = 0; t < indices.size(); ++t) {
    const std::int64_t index = indices[t];
    if (index < kMinTokenIndex || index > kMaxTokenIndex ||
        static_cast<std::size_t>(index + 1) >= rows) {
      return false;
    }
    const auto row =
        codebook.subspan(static_cast<std::size_t>(index + 1) * kTokenWidth, kTokenWidth);
    std::copy(row.begin(), row.end(),
              tokens.begin() + static_cast<std::ptrdiff_t>(t * kTokenWidth));
  }
  out = std::move(tokens);
  return true;
}

bool run_audio_chunk(PipelineHolder& holder, std::span<const float> samples,
                     std::span<const float> body_history, std::span<const float> face_history,
                     std::vector<float>& face_out, std::vector<float>& body_out,
                     std::string* reason, std::vector<float>* raw_body_out) {
  SpeechPipeline* pipeline = holder.pipeline.get();
  if (!holder.loaded || pipeline == nullptr) {
    set_reason(reason, window_reason::kNotLoaded);
    return false;
  }
  if (samples.size() < kWindowSampleCount) {
    set_reason(reason, window_reason::kShortAudio);
    return false;
  }
  // The buffers are handed to the runtime by their shapes alone, so their sizes must match.
  if (body_history.size() != kBodyPoseVecValues || face_history.size() != kFaceHistoryValues) {
    set_reason(reason, window_reason::kHistorySize);
    return false;
  }

  BranchInputs inputs;
  auto front = run_front_end(*pipeline, samples.first(kWindowSampleCount), body_history, inputs);
  if (!front) {
    return false;  // a runtime failure: the caller names it
  }
  if (!front->empty()) {
    set_reason(reason, *front);
    return false;
  }

  const GenerationSettings& settings = holder.settings;
  const std::int64_t face_style = settings.face_style;
  const std::int64_t body_style = settings.body_style;
  const std::array<float, 2> cmd_root_xz{};
  const std::array<float, 1> cmd_root_yaw{};
  const std::array<float, 2> cmd_strength{};

  const FaceBranchInputs face_inputs{settings.face_steps, face_history, inputs.q_hubert,
                                     inputs.q_beats, &face_style};
  const BodyBranchInputs body_inputs{settings.body_steps, inputs.prefix_tokens, inputs.q_hubert,
                                     inputs.q_beats,      &body_style,          cmd_root_xz,
                                     cmd_root_yaw,        cmd_strength};

  // Each branch writes only its own reason, output and generator; starting and joining the
  // threads is the only ordering they need.
  std::string face_reason;
  std::string body_reason;
  std::vector<float> face(kFaceLatentValues, 0.0f);
  std::vector<float> body;
  std::vector<float> raw_body;
  std::vector<float>* raw = raw_body_out != nullptr ? &raw_body : nullptr;
  NoiseGenerator& face_noise = pipeline->face_noise;
  NoiseGenerator& body_noise = pipeline->body_noise;

  common::NamedThread face_thread;
  try {
    face_thread = common::NamedThread(kFaceThreadName, [&] {
      run_face_branch(*pipeline, face_inputs, face_noise, face_reason, face);
    });
  } catch (...) {
    set_reason(reason, window_reason::kBranchThread);
    return false;
  }
  common::NamedThread body_thread;
  try {
    body_thread = common::NamedThread(kBodyThreadName, [&] {
      run_body_branch(*pipeline, body_inputs, body_noise, body_reason, raw, body);
    });
  } catch (...) {
    face_thread.join();
    set_reason(reason, window_reason::kBranchThread);
    return false;
  }
  body_thread.join();
  face_thread.join();

  if (!face_reason.empty() || !body_reason.empty()) {
    set_reason(reason, !face_reason.empty() ? face_reason : body_reason);
    return false;
  }
  face_out = std::move(face);
  if (raw_body_out != nullptr) {
    *raw_body_out = std::move(raw_body);
    body_out.clear();
  } else {
    body_out = std::move(body);
  }
  return true;
}

}  // namespace morvek
