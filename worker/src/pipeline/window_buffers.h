// The working arrays and branch stacks of one window's inference, kept with the session from window
// to window.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/branch_thread.h"

namespace morvek {

// A branch's latent and the velocity read back at each step.
struct FaceBranchBuffers {
  std::vector<float> x;
  std::vector<float> velocity;
};

struct BodyBranchBuffers {
  std::vector<float> x;
  std::vector<float> velocity;
  std::vector<float> decoded;
};

// Every array a window passes through between the audio and the pose frames. Each stage overwrites
// what the next one reads, and results are handed on by swapping arrays, so once the first windows
// have sized them the windows after run without allocating. The branch arrays are written only by
// their own branch thread.
struct WindowBuffers {
  std::vector<float> mel;
  std::vector<std::int64_t> idx_hubert;
  std::vector<std::int64_t> idx_beats;
  std::vector<float> embed;
  // What both branches read.
  std::vector<float> q_hubert;
  std::vector<float> q_beats;
  std::vector<float> prefix_tokens;
  FaceBranchBuffers face;
  BodyBranchBuffers body;
  // The branches' results.
  std::vector<float> face_out;
  std::vector<float> body_out;
  std::vector<float> raw_body_out;
  // The stacks the two branch threads run on.
  BranchStack face_stack;
  BranchStack body_stack;
};

}  // namespace morvek
