// The test worker's speech session: deterministic pose frames in place of the speech models.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dispatch/speech_session.h"

namespace morvek::test_worker {

// The 12 pose frames of the session's n-th window: face weights in [0, 1] and body frames whose
// plain values carry n and whose quaternions are unit rotations, so that every client-side value
// check passes.
FramesOut window_frames(std::uint64_t n);

// 60 tail frames following the last of the source frames: its plain values drifting slowly, unit
// quaternions.
std::vector<float> tail_frames(std::span<const float> source_frames);

// Sessions that answer every operation and number their windows from 0.
SessionFactory test_session_factory();

}  // namespace morvek::test_worker
