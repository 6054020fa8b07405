// The window pipeline: front-end stages on the calling thread, then the two branches side by side.
#include "pipeline/audio_chunk.h"

#include <algorithm>
#include <array>
#include <utility>

#include "pipeline/body_branch.h"
#include "pipeline/branch_thread.h"
#include "pipeline/face_branch.h"
#include "pipeline/inference_reasons.h"
#include "pipeline/model_run.h"

namespace morvek {
namespace {

// A window is exactly this many samples. Shorter input is refused with the short-audio reason, and
// samples past this count are never read.
constexpr std::size_t kWindowSampleCount = 18250;

// Thread names, within the 15 bytes the system keeps.
constexpr const char* kFaceThreadName = "morvek-face";
constexpr const char* kBodyThreadName = "morvek-body";

// The reason pointer is optional. When it is null, callers get only the boolean result and every
// reason is dropped.
void set_reason(std::string* reason, std::string_view text) {
  if (reason != nullptr) {
    *reason = text;
  }
}

// The audio front end, encoder, codebook lookup and history prefix, into the window's
// arrays. Returns the reason of a refusal, or an empty view; a runtime failure is the error.
RuntimeResult<std::string_view> run_front_end(const SpeechPipeline& pipeline,
                                              std::span<const float> samples,
                                              std::span<const float> body_history,
                                              WindowBuffers& work) {
  // Each model step has a two-level result. An outer failure is a runtime error and is passed up.
  // An inner false is a refusal, answered with that step's window reason.
  auto mel_read = run_float_model(pipeline, SpeechModel::kAudioProc,
                                  {float_input("audio", samples.data(), tensor_shape::kAudio)},
                                  "mel_spec", tensor_shape::kMelSpec, work.mel);
  if (!mel_read) {
    return common::fail(std::move(mel_read.error()));
  }
  if (!*mel_read) {
    return window_reason::kMel;
  }

  // The outputs land in the order of the names listed, so positions 2 and 3 hold the two index
  // tensors read below.
  std::array<OrtValueHandle, 4> encoded;
  auto encoder = run_model(pipeline, SpeechModel::kAudioEnc,
                           {float_input("mel_spec", work.mel.data(), tensor_shape::kMelSpec)},
                           {"q_hubert", "q_beats", "idx_hubert", "idx_beats"}, encoded);
  if (!encoder) {
    return common::fail(std::move(encoder.error()));
  }
  for (auto [output, indices] : {std::pair{2, &work.idx_hubert}, std::pair{3, &work.idx_beats}}) {
    auto read = read_index_output(pipeline, encoded[static_cast<std::size_t>(output)],
                                  tensor_shape::kTokenIndices, *indices);
    if (!read) {
      return common::fail(std::move(read.error()));
    }
    if (!*read) {
      return window_reason::kIndices;
    }
  }
  // The token rows are rebuilt from the codebooks using the indices just read. Any index out of
  // range is a refusal with the same reason as an unreadable index output.
  if (!lookup_codebook_rows(pipeline.hubert_codebook, work.idx_hubert, work.q_hubert) ||
      !lookup_codebook_rows(pipeline.beats_codebook, work.idx_beats, work.q_beats)) {
    return window_reason::kIndices;
  }

  // The body history goes through the embedding and then the prefix pooler. The resulting prefix
  // tokens are what the body branch receives.
  auto embed_read = run_float_model(
      pipeline, SpeechModel::kBodyEmbedding,
      {float_input("body_pose_vec", body_history.data(), tensor_shape::kBodyPoseVec)},
      "history_embed", tensor_shape::kHistoryEmbed, work.embed);
  if (!embed_read) {
    return common::fail(std::move(embed_read.error()));
  }
  if (!*embed_read) {
    return window_reason::kEmbed;
  }
  auto prefix_read = run_float_model(
      pipeline, SpeechModel::kBodyPrefixPooler,
      {float_input("history_embed", work.embed.data(), tensor_shape::kHistoryEmbed)},
      "prefix_tokens", tensor_shape::kPrefixTokens, work.prefix_tokens);
  if (!prefix_read) {
    return common::fail(std::move(prefix_read.error()));
  }
  if (!*prefix_read) {
    return window_reason::kPrefix;
  }
  // An empty view marks success, which is why run_audio_chunk tests front->empty() and no other
  // value.
  return std::string_view{};
}

}  // namespace

// Every index is checked before anything is written, so out is left as it was on refusal. Index i
// reads row i + 1, so row 0 is never read. With a five-row codebook, indices up to 3 pass, and
// index 0 copies the floats from kTokenWidth to 2 * kTokenWidth - 1.
bool lookup_codebook_rows(std::span<const float> codebook, std::span<const std::int64_t> indices,
                          std::vector<float>& out) {
  // Integer division, so any trailing floats short of a full row are not counted as a row.
  const std::size_t rows = codebook.size() / kTokenWidth;
  for (const std::int64_t index : indices) {
    if (index < kMinTokenIndex || index > kMaxTokenIndex ||
        static_cast<std::size_t>(index + 1) >= rows) {
      return false;
    }
  }
  out.resize(indices.size() * kTokenWidth);
  for (std::size_t t = 0; t < indices.size(); ++t) {
    const auto row =
        codebook.subspan(static_cast<std::size_t>(indices[t] + 1) * kTokenWidth, kTokenWidth);
    std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(t * kTokenWidth));
  }
  return true;
}

// Returns false with a reason set for a refusal. For a runtime failure in the front end it returns
// false and leaves the reason untouched.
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

  // The holder's buffers are reused from window to window, so steady windows keep their
  // allocations.
  WindowBuffers& work = holder.buffers;
  auto front = run_front_end(*pipeline, samples.first(kWindowSampleCount), body_history, work);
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
  // Value-initialised, so every root and strength command is zero.
  const std::array<float, 2> cmd_root_xz{};
  const std::array<float, 1> cmd_root_yaw{};
  const std::array<float, 2> cmd_strength{};

  const FaceBranchInputs face_inputs{settings.face_steps, face_history, work.q_hubert, work.q_beats,
                                     &face_style};
  const BodyBranchInputs body_inputs{settings.body_steps, work.prefix_tokens, work.q_hubert,
                                     work.q_beats,        &body_style,        cmd_root_xz,
                                     cmd_root_yaw,        cmd_strength};

  // Each branch writes only its own reason, arrays and generator; starting and joining the
  // threads is the only ordering they need.
  std::string face_reason;
  std::string body_reason;
  // The branch writes raw body output only when the caller asked for it.
  std::vector<float>* raw = raw_body_out != nullptr ? &work.raw_body_out : nullptr;
  NoiseGenerator& face_noise = pipeline->face_noise;
  NoiseGenerator& body_noise = pipeline->body_noise;
  auto face_branch = [&] {
    run_face_branch(*pipeline, face_inputs, face_noise, work.face, face_reason, work.face_out);
  };
  auto body_branch = [&] {
    run_body_branch(*pipeline, body_inputs, body_noise, work.body, body_reason, raw, work.body_out);
  };

  BranchThread face_thread;
  if (!face_thread.start(kFaceThreadName, work.face_stack, face_branch)) {
    set_reason(reason, window_reason::kBranchThread);
    return false;
  }
  BranchThread body_thread;
  // The face thread already runs with references to this frame's locals, so it must be joined
  // before returning.
  if (!body_thread.start(kBodyThreadName, work.body_stack, body_branch)) {
    face_thread.join();
    set_reason(reason, window_reason::kBranchThread);
    return false;
  }
  // Both threads are joined before either reason is read. When both branches refuse, the face
  // reason is the one reported.
  body_thread.join();
  face_thread.join();

  if (!face_reason.empty() || !body_reason.empty()) {
    set_reason(reason, !face_reason.empty() ? face_reason : body_reason);
    return false;
  }
  // Swapping hands the results out and takes the caller's old buffers back into the holder, so no
  // copy is made and capacity circulates. When raw output is requested, body_out is cleared and
  // the holder keeps its body buffer.
  face_out.swap(work.face_out);
  if (raw_body_out != nullptr) {
    raw_body_out->swap(work.raw_body_out);
    body_out.clear();
  } else {
    body_out.swap(work.body_out);
  }
  return true;
}

}  // namespace morvek
