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
//
// The packet handed to the handler is the decoder's own: a handler that only reads it leaves its
// payload buffer to the decoder, which fills it again with the next frame, so a steady stream of
// packets of one size is decoded without allocating. A handler that keeps the packet moves it out.
class PacketDecoder {
 public:
  // Called with each decoded packet, in order. It may throw to stop decoding: the decoder is then
  // at a frame boundary and the rest of the chunk is not consumed.
  using PacketHandler = std::function<void(Packet&&)>;

  MaybeError feed(std::span<const std::uint8_t> input, const PacketHandler& on_packet);

  // End of input: refused when a frame was cut short.
  MaybeError finish_stream();

  // Bytes of the frame being assembled (0 between frames).
  std::size_t buffered() const {
    return header_fill_ + (header_parsed_ ? packet_.payload.size() : 0);
  }

 private:
  std::array<std::uint8_t, kFrameHeaderSize> header_bytes_{};
  std::size_t header_fill_ = 0;
  bool header_parsed_ = false;
  // The frame being assembled; its payload buffer is reused from frame to frame.
  Packet packet_;
  MaybeError failure_;
  bool finished_ = false;
};

}  // namespace morvek
