// The incremental ANI2 stream decoder: takes input cut at any byte and hands on each whole frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "protocol/ani2_frame.h"
#include "protocol/packet.h"

namespace morvek {

// Holds at most one frame: the header bytes until they are checked, then exactly the payload size
// that the checked header states. A failure is sticky; after a clean end of input every further
// feed is refused.
class PacketDecoder {
 public:
  // Called with each decoded packet, in order. It may throw to stop decoding: the decoder is then
  // at a frame boundary and the rest of the chunk is not consumed.
  using PacketHandler = std::function<void(Packet&&)>;

  MaybeError feed(std::span<const std::uint8_t> input, const PacketHandler& on_packet);

  // End of input: refused when a frame was cut short.
  MaybeError finish_stream();

  // Bytes of the frame being assembled (0 between frames).
  std::size_t buffered() const { return header_fill_ + payload_.size(); }

 private:
  std::array<std::uint8_t, kFrameHeaderSize> header_bytes_{};
  std::size_t header_fill_ = 0;
  WorkerFrameHeader header_{};
  bool header_parsed_ = false;
  std::vector<std::uint8_t> payload_;
  MaybeError failure_;
  bool finished_ = false;
};

}  // namespace morvek
