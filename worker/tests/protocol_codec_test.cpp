// The ANI2 codec: header layout, the common and per-kind header rules, payload checks, error names.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/finite_values.h"
#include "protocol/packet_codec.h"
#include "protocol_test_packets.h"

namespace morvek {
namespace {

using testing::float_payload;
using testing::raw_frame;
using testing::valid_packet;

// Every field gets bytes of its own, so both the offset and the little-endian order of each field
// show in the expected bytes, and the check runs in both directions.
TEST(ProtocolCodec, HeaderFieldsSitAtTheirLittleEndianOffsets) {
  WorkerFrameHeader h;
  h.version = 0x0102;
  h.kind = 0x0304;
  h.header_length = 0x05060708;
  h.payload_length = 0x090A0B0C;
  h.context_id = 0x11121314;
  h.epoch = 0x15161718;
  h.sequence = 0x2122232425262728;
  h.sample_offset = 0x3132333435363738;
  h.sample_rate = 0x41424344;
  h.channels = 0x4546;
  h.reserved = 0x4748;
  h.frame_count = 0x51525354;
  h.values_per_frame = 0x55565758;
  h.request_id = 0x6162636465666768;
  const std::vector<std::uint8_t> expected = {
      0x41, 0x4E, 0x49, 0x32,                          // 0 magic "ANI2"
      0x02, 0x01, 0x04, 0x03,                          // 4 version, 6 kind
      0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09,  // 8 header length, 12 payload length
      0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15,  // 16 context id, 20 epoch
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // 24 sequence
      0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,  // 32 sample offset
      0x44, 0x43, 0x42, 0x41, 0x46, 0x45, 0x48, 0x47,  // 40 sample rate, 44 channels, 46 reserved
      0x54, 0x53, 0x52, 0x51, 0x58, 0x57, 0x56, 0x55,  // 48 frame count, 52 values per frame
      0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62, 0x61,  // 56 request id
  };
  std::vector<std::uint8_t> bytes(kFrameHeaderSize);
  // The fixed-extent span has exactly kFrameHeaderSize bytes, so the writer covers the whole
  // header and nothing past it.
  write_frame_header_fields(std::span<std::uint8_t, kFrameHeaderSize>(bytes.data(), 64), h);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(read_frame_header_fields(
                std::span<const std::uint8_t, kFrameHeaderSize>(expected.data(), kFrameHeaderSize)),
            h);
}

// No error at all, the result a passing header yields.
constexpr MaybeError kPass = std::nullopt;

struct HeaderCase {
  const char* name;
  PacketKind kind;
  std::function<void(WorkerFrameHeader&)> edit;
  MaybeError expected;
};

// Lets gtest print a case by its name in failure messages instead of dumping the struct with its
// std::function.
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class ProtocolHeaderRules : public ::testing::TestWithParam<HeaderCase> {};

// Each case starts from a valid packet of its kind, changes one or two fields, and expects the
// same verdict from the packet validator and from the byte-level parser.
TEST_P(ProtocolHeaderRules, DecideAsTheTableSays) {
  const HeaderCase& c = GetParam();
  Packet packet = valid_packet(c.kind);
  c.edit(packet.header);
  EXPECT_EQ(validate_frame_header(packet), c.expected);
  // The byte parser applies the same rules to the same fields.
  const std::vector<std::uint8_t> bytes = raw_frame(packet.header, {});
  auto parsed = parse_frame_header(std::span(bytes).first(kFrameHeaderSize));
  // A parse success maps to kPass and a failure to its error, so both results compare against one
  // expected value.
  EXPECT_EQ(parsed ? kPass : MaybeError(parsed.error()), c.expected);
}

// Shorthands for the two errors the header rules give.
constexpr MaybeError kBad = Error::kInvalidPacket;
constexpr MaybeError kVersion = Error::kUnsupportedVersion;
// The edit for cases that check the valid packet unchanged.
const auto kKeep = [](WorkerFrameHeader&) {};

// The edits keep payload length consistent where the case is about another field.
const HeaderCase kHeaderCases[] = {
    // Common rules, version first.
    {"ControlValid", PacketKind::kControlRequest, kKeep, kPass},
    {"Version2", PacketKind::kControlRequest, [](auto& h) { h.version = 2; }, kVersion},
    {"Version0", PacketKind::kPcm, [](auto& h) { h.version = 0; }, kVersion},
    {"Version2Kind0", PacketKind::kControlRequest,
     [](auto& h) {
       // Version 2 with an unknown kind still gives unsupported_version, which shows that the
       // version is checked before the kind.
       h.version = 2;
       h.kind = 0;
     },
     kVersion},
    {"Version2HeaderLength65", PacketKind::kPcm,
     [](auto& h) {
       // Likewise a bad header length with version 2 still reports the version, not a malformed
       // packet.
       h.version = 2;
       h.header_length = 65;
     },
     kVersion},
    {"HeaderLength65", PacketKind::kControlRequest, [](auto& h) { h.header_length = 65; }, kBad},
    {"HeaderLength63", PacketKind::kControlRequest, [](auto& h) { h.header_length = 63; }, kBad},
    {"PayloadOverOneMiB", PacketKind::kControlRequest, [](auto& h) { h.payload_length = 1048577; },
     kBad},
    {"Kind0", PacketKind::kControlRequest, [](auto& h) { h.kind = 0; }, kBad},
    {"Kind10", PacketKind::kControlRequest, [](auto& h) { h.kind = 10; }, kBad},
    {"Kind65535", PacketKind::kControlRequest, [](auto& h) { h.kind = 65535; }, kBad},
    {"Reserved1", PacketKind::kControlRequest, [](auto& h) { h.reserved = 1; }, kBad},
    {"IdsNeverChecked", PacketKind::kPoseFrames,
     [](auto& h) {
       // Identifier fields at their largest values still pass, as the header rules place no limit
       // on them.
       h.context_id = 0xFFFFFFFF;
       h.epoch = 0xFFFFFFFF;
       h.sequence = ~0ull;
       h.request_id = ~0ull;
     },
     kPass},
    // Text kinds 1, 2, 5.
    {"OkReplyValid", PacketKind::kOkReply, kKeep, kPass},
    {"ErrorReplyValid", PacketKind::kErrorReply, kKeep, kPass},
    {"Text16384", PacketKind::kOkReply, [](auto& h) { h.payload_length = 16384; }, kPass},
    {"Text16385", PacketKind::kControlRequest, [](auto& h) { h.payload_length = 16385; }, kBad},
    {"TextSampleRate1", PacketKind::kControlRequest, [](auto& h) { h.sample_rate = 1; }, kBad},
    {"TextSampleOffset1", PacketKind::kErrorReply, [](auto& h) { h.sample_offset = 1; }, kBad},
    {"TextChannels1", PacketKind::kOkReply, [](auto& h) { h.channels = 1; }, kBad},
    {"TextFrameCount1", PacketKind::kControlRequest, [](auto& h) { h.frame_count = 1; }, kBad},
    {"TextValuesPerFrame1", PacketKind::kErrorReply, [](auto& h) { h.values_per_frame = 1; }, kBad},
    // Kind 3, PCM.
    {"PcmValid", PacketKind::kPcm, kKeep, kPass},
    {"PcmAnyOffset", PacketKind::kPcm, [](auto& h) { h.sample_offset = ~0ull; }, kPass},
    {"PcmEmpty", PacketKind::kPcm,
     [](auto& h) {
       // A PCM frame with no samples is accepted when the length agrees, 0 frames times 4 bytes.
       h.frame_count = 0;
       h.payload_length = 0;
     },
     kPass},
    {"PcmChannels2", PacketKind::kPcm, [](auto& h) { h.channels = 2; }, kBad},
    {"PcmChannels0", PacketKind::kPcm, [](auto& h) { h.channels = 0; }, kBad},
    {"PcmValuesPerFrame2", PacketKind::kPcm, [](auto& h) { h.values_per_frame = 2; }, kBad},
    {"PcmRate7999", PacketKind::kPcm, [](auto& h) { h.sample_rate = 7999; }, kBad},
    {"PcmRate8000", PacketKind::kPcm, [](auto& h) { h.sample_rate = 8000; }, kPass},
    {"PcmRate192000", PacketKind::kPcm, [](auto& h) { h.sample_rate = 192000; }, kPass},
    {"PcmRate192001", PacketKind::kPcm, [](auto& h) { h.sample_rate = 192001; }, kBad},
    {"PcmFrames4096", PacketKind::kPcm,
     [](auto& h) {
       // 4096 samples at 4 bytes each fill 16384 bytes, the most a PCM frame may hold.
       h.frame_count = 4096;
       h.payload_length = 16384;
     },
     kPass},
    {"PcmFrames4097", PacketKind::kPcm,
     [](auto& h) {
       // 4097 times 4 is 16388, so the length still agrees with the count and the refusal comes
       // from the 4096-sample limit alone.
       h.frame_count = 4097;
       h.payload_length = 16388;
     },
     kBad},
    {"PcmLengthPlus4", PacketKind::kPcm, [](auto& h) { h.payload_length += 4; }, kBad},
    // Kind 4, pose frames.
    {"PoseValid", PacketKind::kPoseFrames, kKeep, kPass},
    {"PoseOffset5", PacketKind::kPoseFrames, [](auto& h) { h.sample_offset = 5; }, kPass},
    {"PoseLength", PacketKind::kPoseFrames, [](auto& h) { h.payload_length = 22988; }, kBad},
    {"PoseFrames11", PacketKind::kPoseFrames, [](auto& h) { h.frame_count = 11; }, kBad},
    {"PoseValues478", PacketKind::kPoseFrames, [](auto& h) { h.values_per_frame = 478; }, kBad},
    {"PoseRate16000", PacketKind::kPoseFrames, [](auto& h) { h.sample_rate = 16000; }, kBad},
    {"PoseChannels1", PacketKind::kPoseFrames, [](auto& h) { h.channels = 1; }, kBad},
    // Kind 6, end of stream.
    {"EndValid", PacketKind::kEndOfStream, kKeep, kPass},
    {"EndAnyOffset", PacketKind::kEndOfStream, [](auto& h) { h.sample_offset = 1124; }, kPass},
    {"EndPayload1", PacketKind::kEndOfStream, [](auto& h) { h.payload_length = 1; }, kBad},
    {"EndRate", PacketKind::kEndOfStream, [](auto& h) { h.sample_rate = 16000; }, kBad},
    {"EndChannels", PacketKind::kEndOfStream, [](auto& h) { h.channels = 1; }, kBad},
    {"EndFrames", PacketKind::kEndOfStream, [](auto& h) { h.frame_count = 1; }, kBad},
    {"EndValues", PacketKind::kEndOfStream, [](auto& h) { h.values_per_frame = 1; }, kBad},
    // Kind 7, history.
    {"HistoryValid", PacketKind::kHistory, kKeep, kPass},
    {"HistoryLength", PacketKind::kHistory, [](auto& h) { h.payload_length = 9368; }, kBad},
    {"HistoryOffset", PacketKind::kHistory, [](auto& h) { h.sample_offset = 1; }, kBad},
    {"HistoryFrames", PacketKind::kHistory, [](auto& h) { h.frame_count = 1; }, kBad},
    // Kind 8, tail request.
    {"TailRequestValid", PacketKind::kTailRequest, kKeep, kPass},
    {"TailRequestLength", PacketKind::kTailRequest, [](auto& h) { h.payload_length = 30740; },
     kBad},
    {"TailRequestOffset", PacketKind::kTailRequest, [](auto& h) { h.sample_offset = 1; }, kBad},
    {"TailRequestRate", PacketKind::kTailRequest, [](auto& h) { h.sample_rate = 15000; }, kBad},
    {"TailRequestChannels", PacketKind::kTailRequest, [](auto& h) { h.channels = 1; }, kBad},
    {"TailRequestFrames17", PacketKind::kTailRequest, [](auto& h) { h.frame_count = 17; }, kBad},
    {"TailRequestValues426", PacketKind::kTailRequest, [](auto& h) { h.values_per_frame = 426; },
     kBad},
    // Kind 9, tail frames.
    {"TailFramesValid", PacketKind::kTailFrames, kKeep, kPass},
    {"TailFramesLength", PacketKind::kTailFrames, [](auto& h) { h.payload_length = 102476; }, kBad},
    {"TailFramesOffset", PacketKind::kTailFrames, [](auto& h) { h.sample_offset = 1; }, kBad},
    {"TailFramesFrames59", PacketKind::kTailFrames, [](auto& h) { h.frame_count = 59; }, kBad},
    {"TailFramesValues428", PacketKind::kTailFrames, [](auto& h) { h.values_per_frame = 428; },
     kBad},
};

// The test name is the case name, so every name in the table must be unique and use only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, ProtocolHeaderRules, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An end-of-stream frame has an empty payload, so its whole frame is exactly the 64-byte header;
// both a byte less and a byte more are refused.
TEST(ProtocolCodec, ByteHeaderNeedsExactly64BytesAndTheMagic) {
  const std::vector<std::uint8_t> frame = raw_frame(valid_packet(PacketKind::kEndOfStream));
  EXPECT_TRUE(parse_frame_header(frame));
  EXPECT_EQ(parse_frame_header(std::span(frame).first(63)).error(), Error::kInvalidPacket);
  std::vector<std::uint8_t> longer = frame;
  longer.push_back(0);
  EXPECT_EQ(parse_frame_header(longer).error(), Error::kInvalidPacket);

  // The magic is checked before the version: wrong magic with version 2 is a malformed frame.
  Packet v2 = valid_packet(PacketKind::kControlRequest);
  v2.header.version = 2;
  std::vector<std::uint8_t> bytes = raw_frame(v2.header, {});
  EXPECT_EQ(parse_frame_header(bytes).error(), Error::kUnsupportedVersion);
  // Changing the last magic byte turns the same version 2 header into a malformed frame, so the
  // magic is checked first.
  bytes[3] = '1';
  EXPECT_EQ(parse_frame_header(bytes).error(), Error::kInvalidPacket);
}

// Each byte sequence is tried as the payload of all three text kinds, with the length kept in step
// so only the text can fail.
TEST(ProtocolCodec, TextPayloadMustBeWellFormedUtf8) {
  struct Utf8Case {
    std::vector<std::uint8_t> bytes;
    bool accepted;
  };
  const Utf8Case cases[] = {
      {{}, true},
      {{'{', 0x00, '}'}, true},  // NUL stands alone
      {{0x7F}, true},
      {{0xC2, 0x80}, true},               // U+0080
      {{0xC3, 0xA9}, true},               // é
      {{0xE2, 0x82, 0xAC}, true},         // €
      {{0xED, 0x9F, 0xBF}, true},         // U+D7FF, below the surrogates
      {{0xEE, 0x80, 0x80}, true},         // U+E000, above them
      {{0xF0, 0x90, 0x80, 0x80}, true},   // U+10000
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xC1, 0xBF}, false},              // overlong
      {{0xE0, 0x9F, 0xBF}, false},        // overlong three bytes
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},  // overlong four bytes
      {{0xED, 0xA0, 0x80}, false},        // surrogate U+D800
      {{0xED, 0xBF, 0xBF}, false},        // surrogate U+DFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xFF}, false},
      {{0x80}, false},  // stray continuation
      {{'a', 0xBF}, false},
      {{0xC3}, false},  // cut short
      {{0xE2, 0x82}, false},
      {{0xF0, 0x90, 0x80}, false},
      {{0xC3, 0x41}, false},  // continuation missing
      {{0xE2, 0xC2, 0xAC}, false},
  };
  for (const Utf8Case& c : cases) {
    for (PacketKind kind :
         {PacketKind::kControlRequest, PacketKind::kOkReply, PacketKind::kErrorReply}) {
      Packet p = valid_packet(kind);
      p.payload = c.bytes;
      p.header.payload_length = static_cast<std::uint32_t>(c.bytes.size());
      EXPECT_EQ(!validate_packet(p).has_value(), c.accepted)
          << ::testing::PrintToString(c.bytes) << " kind " << to_wire(kind);
    }
  }
}

TEST(ProtocolCodec, FloatPayloadsMustBeFinite) {
  // The values of the loop below are finite, including the edges, and must pass; the non-finite
  // ones must be refused both at the first and at the last float.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float max = std::numeric_limits<float>::max();
  for (PacketKind kind : {PacketKind::kPcm, PacketKind::kPoseFrames, PacketKind::kHistory,
                          PacketKind::kTailRequest, PacketKind::kTailFrames}) {
    Packet base = valid_packet(kind);
    // The index of the last float; valid_packet gives every listed kind a non-empty payload.
    const std::size_t last = base.payload.size() / 4 - 1;
    for (float value : {0.0f, -0.0f, denormal, -max, max}) {
      Packet p = base;
      // Floats are written little-endian at a 4-byte stride, the payload layout that
      // validate_packet reads.
      common::store_le<float>(p.payload.data() + 4 * last, value);
      EXPECT_FALSE(validate_packet(p)) << "kind " << to_wire(kind) << " value " << value;
    }
    for (float value : {nan, -nan, inf, -inf}) {
      for (std::size_t index : {std::size_t{0}, last}) {
        Packet p = base;
        common::store_le<float>(p.payload.data() + 4 * index, value);
        EXPECT_EQ(validate_packet(p), Error::kInvalidPacket)
            << "kind " << to_wire(kind) << " value " << value << " at " << index;
      }
    }
  }
  // A float kind with an empty payload passes.
  EXPECT_FALSE(validate_packet(valid_packet(PacketKind::kEndOfStream)));
  // valid_packet with frame count 0 builds an empty PCM payload.
  EXPECT_FALSE(validate_packet(valid_packet(PacketKind::kPcm, "", 0)));
}

// The check runs over lanes of eight values and a tail: a value that is not finite is found at
// every position of either, whatever its sign or NaN payload, and nothing finite is mistaken.
TEST(ProtocolCodec, FiniteCheckFindsEveryNonFiniteValueWherePlaced) {
  const float finite[] = {0.0f,
                          -0.0f,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min(),
                          -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::max(),
                          1.0f};
  const float not_finite[] = {
      std::numeric_limits<float>::infinity(),  -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::signaling_NaN(),
      std::bit_cast<float>(0xFFFFFFFFu),       std::bit_cast<float>(0x7F800001u)};
  // 0 values, 1 value, exactly one lane of 8, and 21 values, which is two lanes of 8 and a tail of
  // 5, so every position falls in some lane or in a tail.
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{21}}) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The finite values cycle, so each count mixes zeros, denormals and the largest magnitudes.
      values[i] = finite[i % std::size(finite)];
    }
    EXPECT_TRUE(all_finite(values)) << count;
    // The byte form checks the same values after they are stored little-endian, covering the path
    // used on payload bytes.
    EXPECT_TRUE(all_finite_le(float_payload(values))) << count;
    for (std::size_t at = 0; at < count; ++at) {
      for (const float bad : not_finite) {
        std::vector<float> with = values;
        with[at] = bad;
        EXPECT_FALSE(all_finite(with)) << count << " at " << at;
        EXPECT_FALSE(all_finite_le(float_payload(with))) << count << " at " << at;
      }
    }
  }
  // Three bytes are not a whole float, so the byte check refuses them instead of reading past the
  // end.
  const std::vector<std::uint8_t> partial = {0, 0, 0};
  EXPECT_FALSE(all_finite_le(partial));
}

// A length one larger than the text and a PCM payload four bytes shorter than its length are both
// refused.
TEST(ProtocolCodec, PayloadSizeMustMatchTheLengthField) {
  Packet text = valid_packet(PacketKind::kControlRequest, "{\"op\":\"ping\"}");
  text.header.payload_length += 1;
  EXPECT_EQ(validate_packet(text), Error::kInvalidPacket);
  Packet pcm = valid_packet(PacketKind::kPcm);
  pcm.payload.erase(pcm.payload.end() - 4, pcm.payload.end());
  EXPECT_EQ(validate_packet(pcm), Error::kInvalidPacket);
}

TEST(ProtocolCodec, WholeFrameParsesAndEncodesBackToTheSameBytes) {
  // Kinds 1 to 9 are all the valid kinds; 0 and 10 are refused by the header rules above.
  for (std::uint16_t k = 1; k <= 9; ++k) {
    Packet p = valid_packet(static_cast<PacketKind>(k), "{\"ok\":true}", 3);
    p.header.context_id = 7;
    p.header.epoch = 9;
    p.header.sequence = 11;
    p.header.request_id = 13;
    // Float kinds get a non-zero first value so a lost or reordered payload byte would change the
    // result; text kinds 1, 2 and 5 keep their text.
    if (!p.payload.empty() && k != 1 && k != 2 && k != 5) {
      common::store_le<float>(p.payload.data(), 0.25f);
    }
    const std::vector<std::uint8_t> bytes = raw_frame(p);
    auto parsed = parse_frame(bytes);
    ASSERT_TRUE(parsed) << "kind " << k;
    // Parsing must give back the same header fields and payload, and encoding the parsed packet
    // must give back the original bytes.
    EXPECT_EQ(parsed->header, p.header);
    EXPECT_EQ(parsed->payload, p.payload);
    auto encoded = encode_frame(*parsed);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, bytes);
  }
}

TEST(ProtocolCodec, WholeFrameNeedsExactlyTheStatedSize) {
  const std::vector<std::uint8_t> bytes = raw_frame(valid_packet(PacketKind::kPcm));
  // A frame cut inside the header, a frame one byte short of its payload, and a frame with one
  // byte extra are all refused.
  EXPECT_EQ(parse_frame(std::span(bytes).first(63)).error(), Error::kInvalidPacket);
  EXPECT_EQ(parse_frame(std::span(bytes).first(bytes.size() - 1)).error(), Error::kInvalidPacket);
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(parse_frame(longer).error(), Error::kInvalidPacket);
  std::vector<std::uint8_t> nan_frame = bytes;
  // Offset 64 is the first payload float, just past the header, so a frame of the right size still
  // fails on a non-finite value.
  common::store_le<float>(nan_frame.data() + 64, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(parse_frame(nan_frame).error(), Error::kInvalidPacket);
}

// Encoding applies the same checks as parsing: a wrong length, version 2 and an infinite float
// each give the same error they would on input.
TEST(ProtocolCodec, EncodeRefusesAPacketThatBreaksTheRules) {
  Packet mismatched = valid_packet(PacketKind::kOkReply, "{}");
  mismatched.header.payload_length = 3;
  EXPECT_EQ(encode_frame(mismatched).error(), Error::kInvalidPacket);
  Packet v2 = valid_packet(PacketKind::kOkReply, "{}");
  v2.header.version = 2;
  EXPECT_EQ(encode_frame(v2).error(), Error::kUnsupportedVersion);
  Packet bad_pose = valid_packet(PacketKind::kPoseFrames);
  common::store_le<float>(bad_pose.payload.data() + 100, std::numeric_limits<float>::infinity());
  EXPECT_EQ(encode_frame(bad_pose).error(), Error::kInvalidPacket);
}

TEST(ProtocolCodec, EveryErrorHasItsName) {
  const std::pair<Error, const char*> names[] = {
      {Error::kInvalidPacket, "invalid_packet"},
      {Error::kUnsupportedVersion, "unsupported_version"},
      {Error::kInvalidBinding, "invalid_binding"},
      {Error::kStaleEpoch, "stale_epoch"},
      {Error::kOutOfOrder, "out_of_order"},
      {Error::kContextClosed, "context_closed"},
      {Error::kResourceMissing, "resource_missing"},
      {Error::kModelLoadFailed, "model_load_failed"},
      {Error::kInferenceFailed, "inference_failed"},
      {Error::kWorkerUnavailable, "worker_unavailable"},
  };
  // The errors are numbered 0 to 9 in the listed order, so the enum value is also the index into
  // this table.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(error_name(names[i].first), names[i].second);
  }
  // Values outside the enum fall back to the name invalid_packet.
  EXPECT_EQ(error_name(static_cast<Error>(10)), "invalid_packet");
  EXPECT_EQ(error_name(static_cast<Error>(255)), "invalid_packet");
}

}  // namespace
}  // namespace morvek
