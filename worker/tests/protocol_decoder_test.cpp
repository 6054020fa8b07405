// The stream decoder: any split of the input, at most one frame held, sticky failures, end of
// input.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "protocol/packet_decoder.h"
#include "protocol_test_packets.h"

namespace morvek {
namespace {

using testing::control_packet;
using testing::raw_frame;
using testing::valid_packet;

// Gathers every packet the decoder hands on, in arrival order. The handler captures this by
// pointer, so a Collected must outlive every feed call that uses its handler.
struct Collected {
  std::vector<Packet> packets;
  PacketDecoder::PacketHandler handler() {
    return [this](Packet&& p) { packets.push_back(std::move(p)); };
  }
};

// A stream of several frames of different kinds and sizes, with distinct ids.
std::vector<Packet> sample_packets() {
  std::vector<Packet> packets;
  // The loop below overwrites the context, sequence and request ids, so of these arguments only
  // epoch 7 survives.
  packets.push_back(control_packet("{\"op\":\"ping\"}", 0, 7, 1, 0));
  // 300 samples at 4 bytes each give a 1200-byte payload. Each sample i is stored as i * 0.5, so
  // the values differ and bytes shifted between frames show up in the payload comparison.
  Packet pcm = valid_packet(PacketKind::kPcm, "", 300);
  for (std::size_t i = 0; i < 300; ++i) {
    common::store_le<float>(pcm.payload.data() + 4 * i, static_cast<float>(i) * 0.5f);
  }
  pcm.header.sample_offset = 100;
  packets.push_back(std::move(pcm));
  // The end-of-stream frame and the empty PCM frame carry no payload, so this stream holds frames
  // that end with their header.
  packets.push_back(valid_packet(PacketKind::kEndOfStream));
  packets.push_back(valid_packet(PacketKind::kPcm, "", 0));
  // decode_in_pieces bounds buffering by a header plus kHistoryPayloadLength, so that bound has to
  // cover every frame in this list.
  packets.push_back(valid_packet(PacketKind::kHistory));
  packets.push_back(valid_packet(PacketKind::kErrorReply, "{\"ok\":false}"));
  // Index-based ids make every header distinct, so a dropped, repeated or reordered packet fails
  // the comparison. For example, the fourth packet gets context 3, sequence 1003 and request 2003.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    packets[i].header.context_id = static_cast<std::uint32_t>(i);
    packets[i].header.sequence = 1000 + i;
    packets[i].header.request_id = 2000 + i;
  }
  return packets;
}

// Uses raw_frame, which writes the fields as they stand without codec checks, so the expected
// bytes do not depend on the code under test.
std::vector<std::uint8_t> concatenated(const std::vector<Packet>& packets) {
  std::vector<std::uint8_t> stream;
  for (const Packet& p : packets) {
    const auto bytes = raw_frame(p);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

// A count mismatch's ASSERT_EQ returns from this helper only, not from the calling test. Each
// failing field names its packet index.
void expect_same_packets(const std::vector<Packet>& got, const std::vector<Packet>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header, want[i].header) << "packet " << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << "packet " << i;
  }
}

// Feeds the stream in pieces whose sizes come from next_size, checking the one-frame bound.
std::vector<Packet> decode_in_pieces(const std::vector<std::uint8_t>& stream,
                                     const std::function<std::size_t()>& next_size) {
  PacketDecoder decoder;
  Collected out;
  const auto handler = out.handler();
  std::size_t at = 0;
  while (at < stream.size()) {
    // next_size is called once per piece and clipped to the bytes left, so a size larger than the
    // stream delivers everything in one piece.
    const std::size_t n = std::min(next_size(), stream.size() - at);
    EXPECT_FALSE(decoder.feed(std::span(stream).subspan(at, n), handler));
    // Checked after every feed, so the decoder can never hold more than one frame, a header plus
    // the largest payload in the sample.
    EXPECT_LE(decoder.buffered(), kFrameHeaderSize + kHistoryPayloadLength);
    at += n;
  }
  // The stream is whole frames, so the last piece always ends on a boundary and finish_stream must
  // succeed.
  EXPECT_FALSE(decoder.finish_stream());
  return std::move(out.packets);
}

TEST(ProtocolDecoder, AnySplitDecodesToTheSamePackets) {
  const std::vector<Packet> want = sample_packets();
  const std::vector<std::uint8_t> stream = concatenated(want);

  expect_same_packets(decode_in_pieces(stream, [] { return std::size_t{1}; }), want);
  // Sizes 63, 64 and 65 cut around the 64-byte header boundary that the other tests rely on. Size
  // 4096 delivers the whole stream in one feed.
  for (std::size_t size : {2, 3, 63, 64, 65, 127, 4096}) {
    expect_same_packets(decode_in_pieces(stream, [size] { return size; }), want);
  }
  expect_same_packets(decode_in_pieces(stream, [&] { return stream.size(); }), want);
  // A fixed seed makes the 20 splittings the same on every run. The generator carries on across
  // rounds, so each round splits differently into pieces of 1 to 200 bytes.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    std::uniform_int_distribution<std::size_t> sizes(1, 200);
    expect_same_packets(decode_in_pieces(stream, [&] { return sizes(random); }), want);
  }
}

// Feeding 63 bytes leaves the header one byte short, so nothing is handed on. The 64th byte
// completes a frame whose payload length is zero. That frame must be emitted at once rather than
// waiting for payload bytes that never come, which leaves nothing buffered.
TEST(ProtocolDecoder, EmptyPayloadFrameIsHandedOnWithItsLastHeaderByte) {
  const std::vector<std::uint8_t> bytes = raw_frame(valid_packet(PacketKind::kEndOfStream));
  PacketDecoder decoder;
  Collected out;
  ASSERT_FALSE(decoder.feed(std::span(bytes).first(63), out.handler()));
  EXPECT_TRUE(out.packets.empty());
  ASSERT_FALSE(decoder.feed(std::span(bytes).subspan(63), out.handler()));
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(ProtocolDecoder, BadHeaderFailsBeforeAnyPayloadIsTaken) {
  // A header that states a payload far beyond the limit: refused at its 64th byte, nothing more
  // is buffered, and the failure sticks.
  Packet huge = valid_packet(PacketKind::kControlRequest);
  // This length is beyond any allowed payload. raw_frame(huge.header, {}) writes only the header,
  // and the 1000 filler bytes after it would be buffered by a decoder that read on.
  huge.header.payload_length = 0xFFFFFFFF;
  std::vector<std::uint8_t> bytes = raw_frame(huge.header, {});
  bytes.resize(bytes.size() + 1000, 'x');
  PacketDecoder decoder;
  Collected out;
  EXPECT_EQ(decoder.feed(bytes, out.handler()), Error::kInvalidPacket);
  EXPECT_LE(decoder.buffered(), kFrameHeaderSize);
  const std::vector<std::uint8_t> good = raw_frame(valid_packet(PacketKind::kEndOfStream));
  // After the failure, even a valid frame gets the same kInvalidPacket, and so does finish_stream.
  EXPECT_EQ(decoder.feed(good, out.handler()), Error::kInvalidPacket);
  EXPECT_EQ(decoder.finish_stream(), Error::kInvalidPacket);
  EXPECT_TRUE(out.packets.empty());
}

TEST(ProtocolDecoder, FailuresKeepTheirCode) {
  Packet v2 = valid_packet(PacketKind::kControlRequest);
  // Version 2 yields kUnsupportedVersion. Every later call repeats that specific code rather than
  // a generic one.
  v2.header.version = 2;
  PacketDecoder decoder;
  Collected out;
  EXPECT_EQ(decoder.feed(raw_frame(v2), out.handler()), Error::kUnsupportedVersion);
  EXPECT_EQ(decoder.feed(raw_frame(valid_packet(PacketKind::kEndOfStream)), out.handler()),
            Error::kUnsupportedVersion);
  EXPECT_EQ(decoder.finish_stream(), Error::kUnsupportedVersion);

  // A payload fault is found once the payload is complete; the frames before it were handed on.
  PacketDecoder second;
  Packet nan = valid_packet(PacketKind::kPcm, "", 2);
  // Sample 1 starts at byte offset 4. The NaN leaves the header valid, so the fault is only
  // visible once the 8-byte payload is complete.
  common::store_le<float>(nan.payload.data() + 4, std::numeric_limits<float>::quiet_NaN());
  std::vector<std::uint8_t> stream = raw_frame(valid_packet(PacketKind::kEndOfStream));
  const auto bad = raw_frame(nan);
  stream.insert(stream.end(), bad.begin(), bad.end());
  // The end-of-stream frame is handed on within this same call before the PCM frame fails.
  EXPECT_EQ(second.feed(stream, out.handler()), Error::kInvalidPacket);
  EXPECT_EQ(out.packets.size(), 1u);
}

TEST(ProtocolDecoder, EndOfInputMustFallBetweenFrames) {
  const std::vector<std::uint8_t> frame = raw_frame(valid_packet(PacketKind::kPcm));
  struct EndCase {
    std::size_t bytes_before_end;
    bool clean;
  };
  // Zero bytes and the full frame end cleanly. Ten bytes stops mid-header, 64 gives a header with
  // none of its 16 payload bytes, and size - 1 is one byte short; each of these must make
  // finish_stream fail.
  for (const EndCase c : {EndCase{0, true}, EndCase{10, false}, EndCase{64, false},
                          EndCase{frame.size() - 1, false}, EndCase{frame.size(), true}}) {
    PacketDecoder decoder;
    Collected out;
    ASSERT_FALSE(decoder.feed(std::span(frame).first(c.bytes_before_end), out.handler()));
    EXPECT_EQ(!decoder.finish_stream().has_value(), c.clean) << c.bytes_before_end;
  }
}

TEST(ProtocolDecoder, NothingIsAcceptedAfterTheEnd) {
  PacketDecoder decoder;
  Collected out;
  ASSERT_FALSE(decoder.finish_stream());
  EXPECT_FALSE(decoder.finish_stream());  // a clean end stays clean
  // Once the stream has finished, even an empty feed is refused. That refusal also spoils the next
  // finish_stream, unlike the repeated finish above with no feed between.
  EXPECT_EQ(decoder.feed(std::vector<std::uint8_t>{}, out.handler()), Error::kInvalidPacket);
  EXPECT_EQ(decoder.feed(raw_frame(valid_packet(PacketKind::kEndOfStream)), out.handler()),
            Error::kInvalidPacket);
  EXPECT_EQ(decoder.finish_stream(), Error::kInvalidPacket);
  EXPECT_TRUE(out.packets.empty());
}

TEST(ProtocolDecoder, HandlerThatThrowsLeavesTheRestOfTheChunk) {
  const std::vector<Packet> packets = sample_packets();
  const std::vector<std::uint8_t> stream = concatenated(packets);
  PacketDecoder decoder;
  std::size_t seen = 0;
  // The throw comes from inside feed while the second packet is being taken.
  const PacketDecoder::PacketHandler stop_at_second = [&](Packet&&) {
    if (++seen == 2) {
      throw std::runtime_error("stop");
    }
  };
  EXPECT_THROW(decoder.feed(stream, stop_at_second), std::runtime_error);
  EXPECT_EQ(seen, 2u);
  // The bytes after the throwing packet are neither handed on nor kept buffered.
  EXPECT_EQ(decoder.buffered(), 0u);  // at a frame boundary
  // The decoder still works from a fresh boundary.
  Collected out;
  // A frame fed after the throw still decodes, so the exception did not leave the decoder failed.
  EXPECT_FALSE(decoder.feed(raw_frame(packets[0]), out.handler()));
  EXPECT_EQ(out.packets.size(), 1u);
}

}  // namespace
}  // namespace morvek
