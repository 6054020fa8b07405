// The lane rules: epochs, strictly rising sequences, PCM continuity and the end of a stream.
#include "dispatch/lane_table.h"

#include <algorithm>
#include <limits>

#include "protocol/packet_codec.h"

namespace morvek {

// Refuses an id already in the table, so a second control lane 0 fails too. Only non-zero ids
// count against kMaxContextLanes, so the control lane never takes one of the three slots. Both
// directions start as default LaneState, which means no sequence has been seen yet.
MaybeError bind_epoch(LaneTable& lanes, std::uint32_t context_id, std::uint32_t epoch) {
  if (lanes.contains(context_id)) {
    return Error::kInvalidBinding;
  }
  if (context_id != 0) {
    const auto nonzero = std::count_if(lanes.begin(), lanes.end(),
                                       [](const auto& entry) { return entry.first != 0; });
    if (static_cast<std::size_t>(nonzero) >= kMaxContextLanes) {
      return Error::kInvalidBinding;
    }
  }
  lanes.emplace(context_id, ContextLane{epoch, {}, {}});
  return std::nullopt;
}

MaybeError advance_epoch(LaneTable& lanes, std::uint32_t context_id, std::uint32_t epoch) {
  auto it = lanes.find(context_id);
  if (it == lanes.end()) {
    return Error::kInvalidBinding;
  }
  // An equal epoch is stale as well. Only a strictly larger one passes, and it replaces the whole
  // lane, clearing both directions' sequences, PCM positions and end flags.
  if (it->second.epoch >= epoch) {
    return Error::kStaleEpoch;
  }
  it->second = ContextLane{epoch, {}, {}};
  return std::nullopt;
}

MaybeError check_sequence(LaneTable& lanes, const Packet& packet, LaneDirection direction) {
  if (MaybeError error = validate_packet(packet)) {
    return error;
  }
  const WorkerFrameHeader& h = packet.header;
  auto it = lanes.find(h.context_id);
  if (it == lanes.end()) {
    return Error::kInvalidBinding;
  }
  if (it->second.epoch != h.epoch) {
    return Error::kStaleEpoch;
  }
  const bool inbound = direction == LaneDirection::kInbound;
  LaneState& state = inbound ? it->second.inbound : it->second.outbound;
  // Sequences must rise strictly within one direction. The first packet after the lane is made or
  // its epoch advanced may carry any sequence, 0 included, because has_last is still false.
  if (state.has_last && h.sequence <= state.last_sequence) {
    return Error::kOutOfOrder;
  }

  const auto kind = static_cast<PacketKind>(h.kind);
  const bool control_or_reply = kind == PacketKind::kControlRequest ||
                                kind == PacketKind::kOkReply || kind == PacketKind::kErrorReply;
  // After an end of stream, only control requests, replies and a tail request pass. After a tail
  // request, only control requests and replies pass.
  if (state.ended && !control_or_reply && kind != PacketKind::kTailRequest) {
    return Error::kContextClosed;
  }
  if (state.tail && !control_or_reply) {
    return Error::kContextClosed;
  }

  // Every check comes before any change, so a refused packet leaves the lane as it was.
  if (kind == PacketKind::kTailRequest) {
    if (!inbound) {
      return Error::kInvalidPacket;
    }
    state.ended = true;
    state.tail = true;
  } else if (kind == PacketKind::kPcm && inbound) {
    // Continuity: for 480 frames at offset 0, the next PCM packet must start at 480 and keep the
    // same rate.
    if (state.pcm_started &&
        (h.sample_rate != state.pcm_rate || h.sample_offset != state.next_sample_offset)) {
      return Error::kOutOfOrder;
    }
    // This keeps next_sample_offset from wrapping past 64 bits.
    if (h.sample_offset > std::numeric_limits<std::uint64_t>::max() - h.frame_count) {
      return Error::kInvalidPacket;
    }
    state.pcm_rate = h.sample_rate;
    state.pcm_started = true;
    state.next_sample_offset = h.sample_offset + h.frame_count;
  } else if (kind == PacketKind::kEndOfStream) {
    // The inbound end of stream must name the position after the last PCM sample, which is 0 when
    // no PCM came. Outbound positions are not compared.
    if (inbound && h.sample_offset != state.next_sample_offset) {
      return Error::kOutOfOrder;
    }
    state.ended = true;
  }
  state.last_sequence = h.sequence;
  state.has_last = true;
  return std::nullopt;
}

}  // namespace morvek
