// One analysis window of speech through the models: audio front end and encoder, codebook lookup,
// history prefix, then the face and body branches on two threads of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/speech_pipeline.h"

namespace morvek {

// Token indices the encoder may give: -1 to 1023, index r taking codebook row r + 1.
inline constexpr std::int64_t kMinTokenIndex = -1;
inline constexpr std::int64_t kMaxTokenIndex = 1023;

// The branch inputs of one token stream: for token t, row (index[t] + 1) of `codebook` (rows of
// 256 values) becomes values 256t to 256t + 255 of `out`. False, with `out` untouched, when an
// index lies outside -1..1023 or the codebook has too few rows.
bool lookup_codebook_rows(std::span<const float> codebook, std::span<const std::int64_t> indices,
                          std::vector<float>& out);

// Runs one window. `samples` holds at least 18250 values (only the first 18250 are used),
// `body_history` 4 normalised feature frames (2232 values), `face_history` 4 face frames (208) as
// the caller means them. On success `face_out` holds 12 face frames (624 weights in [0, 1]) and
// either `body_out` 12 body frames starting at the origin (5124 values) or, when `raw_body_out` is
// given, `raw_body_out` the 12 decoded feature frames, denormalised (6696 values), with `body_out`
// emptied. On failure the outputs are untouched and `reason` (when given) names the stage; a
// runtime failure on the calling thread sets no reason. Draws from both generators of the
// pipeline; starts and joins two named threads, the face branch first. Works in the holder's window
// arrays and hands the results over by swapping arrays with the outputs, so that a caller who
// passes the same outputs every time lets the windows after the first run without allocating.
bool run_audio_chunk(PipelineHolder& holder, std::span<const float> samples,
                     std::span<const float> body_history, std::span<const float> face_history,
                     std::vector<float>& face_out, std::vector<float>& body_out,
                     std::string* reason, std::vector<float>* raw_body_out);

}  // namespace morvek
