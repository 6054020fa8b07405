// Fuzz target for the ANI2 stream decoder: any input, cut anywhere, decodes the same way, every
// packet it hands on passes the codec and encodes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"
#include "fuzz_check.h"

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> frames;  // each packet encoded again
  morvek::MaybeError error;
};

Outcome decode(std::span<const std::uint8_t> stream, std::size_t chunk) {
  Outcome outcome;
  morvek::PacketDecoder decoder;
  const morvek::PacketDecoder::PacketHandler handler = [&](morvek::Packet&& packet) {
    check(!morvek::validate_packet(packet));
    auto bytes = morvek::encode_frame(packet);
    check(bytes.has_value());
    outcome.frames.push_back(std::move(*bytes));
  };
  std::size_t at = 0;
  while (at < stream.size() && !outcome.error) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    outcome.error = decoder.feed(stream.subspan(at, n), handler);
    check(decoder.buffered() <= morvek::kFrameHeaderSize + morvek::kMaxPayloadLength);
    at += n;
  }
  if (!outcome.error) {
    outcome.error = decoder.finish_stream();
  }
  // A failed or finished decoder refuses everything from then on.
  check(decoder.feed(stream, handler).has_value());
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t chunk = 1 + data[0] % 80;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const Outcome whole = decode(stream, stream.size() + 1);
  const Outcome pieces = decode(stream, chunk);
  check(whole.frames == pieces.frames);
  check(whole.error == pieces.error);

  // The frames handed on are exactly the leading bytes of the input, in order.
  std::size_t at = 0;
  for (const auto& frame : whole.frames) {
    check(stream.size() - at >= frame.size());
    check(std::equal(frame.begin(), frame.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)));
    at += frame.size();
  }
  if (!whole.error) {
    check(at == stream.size());
    if (whole.frames.size() == 1) {
      check(morvek::parse_frame(stream).has_value());
    }
  }
  return 0;
}
