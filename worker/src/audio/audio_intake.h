// A context's audio intake: the stage between PCM packets and the analysis windows.
#pragma once

#include "audio/chunk_assembler.h"
#include "audio/sinc_resampler.h"

namespace morvek {

// Created empty with its context. The resampler is used only for streams not already at 15000 Hz;
// its rate, once set, outlives a reset, so a stream after a reset must use the same rate.
struct AudioIntake {
  ChunkAssembler assembler;
  SincResampler resampler;
};

}  // namespace morvek
