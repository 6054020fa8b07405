// One decoded ANI2 frame in memory: its header fields and the payload it owns.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/ani2_frame.h"

namespace morvek {

// A packet is handed on by move: the decoder gives it to the packet handler, replies are moved into
// the reply list. The header fields are kept exactly as read or as they will be written.
struct Packet {
  WorkerFrameHeader header;
  std::vector<std::uint8_t> payload;
};

}  // namespace morvek
