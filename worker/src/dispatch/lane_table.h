// Ordering lanes: per context and direction, the epoch, the sequence and the stream position.
#pragma once

#include <cstdint>
#include <map>

#include "protocol/ani2_frame.h"
#include "protocol/packet.h"

namespace morvek {

// One direction of a lane; all zero when the lane is made or its epoch advanced.
struct LaneState {
  std::uint64_t last_sequence = 0;
  bool has_last = false;
  std::uint32_t pcm_rate = 0;
  bool pcm_started = false;
  std::uint64_t next_sample_offset = 0;
  bool ended = false;  // end of stream or tail request seen
  bool tail = false;   // tail request seen
};

struct ContextLane {
  std::uint32_t epoch = 0;
  LaneState inbound;   // requests from the client
  LaneState outbound;  // ok replies of the worker
};

// Lanes by context id (0 is the control lane). At most three non-zero ids.
using LaneTable = std::map<std::uint32_t, ContextLane>;

inline constexpr std::size_t kMaxContextLanes = 3;

enum class LaneDirection { kInbound, kOutbound };

// Adds a lane for a new id at the given epoch.
MaybeError bind_epoch(LaneTable& lanes, std::uint32_t context_id, std::uint32_t epoch);

// Moves an existing lane to a strictly larger epoch and starts both directions afresh.
MaybeError advance_epoch(LaneTable& lanes, std::uint32_t context_id, std::uint32_t epoch);

// Checks the packet against its lane in the given direction and, when it passes, records it.
MaybeError check_sequence(LaneTable& lanes, const Packet& packet, LaneDirection direction);

}  // namespace morvek
