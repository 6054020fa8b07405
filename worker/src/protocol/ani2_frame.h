// The ANI2 frame that the worker and its client share: header layout, packet kinds, sizes, error
// codes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/little_endian.h"

namespace morvek {

// Frame header, 64 bytes, every integer unsigned little-endian; the payload follows it.
//
//   offset  width  field              rule common to every kind
//   0       4      magic              "ANI2"
//   4       u16    version            1
//   6       u16    kind               1 to 9
//   8       u32    header length      64
//   12      u32    payload length     at most 1048576
//   16      u32    context id         -
//   20      u32    epoch              -
//   24      u64    sequence           -
//   32      u64    sample offset      per kind
//   40      u32    sample rate (Hz)   per kind
//   44      u16    channels           per kind
//   46      u16    reserved           0
//   48      u32    frame count        per kind
//   52      u32    values per frame   per kind
//   56      u64    request id         -
//   64      ...    payload            payload length bytes
namespace frame_offset {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kKind = 6;
inline constexpr std::size_t kHeaderLength = 8;
inline constexpr std::size_t kPayloadLength = 12;
inline constexpr std::size_t kContextId = 16;
inline constexpr std::size_t kEpoch = 20;
inline constexpr std::size_t kSequence = 24;
inline constexpr std::size_t kSampleOffset = 32;
inline constexpr std::size_t kSampleRate = 40;
inline constexpr std::size_t kChannels = 44;
inline constexpr std::size_t kReserved = 46;
inline constexpr std::size_t kFrameCount = 48;
inline constexpr std::size_t kValuesPerFrame = 52;
inline constexpr std::size_t kRequestId = 56;
}  // namespace frame_offset

inline constexpr std::size_t kFrameHeaderSize = 64;
inline constexpr std::array<std::uint8_t, 4> kFrameMagic = {0x41, 0x4E, 0x49, 0x32};  // "ANI2"
inline constexpr std::uint16_t kFrameVersion = 1;
inline constexpr std::uint32_t kMaxPayloadLength = 1048576;

// Payload sizes and field values fixed by the packet kinds.
inline constexpr std::uint32_t kMaxTextPayloadLength = 16384;
inline constexpr std::uint32_t kMaxPcmFrameCount = 4096;
inline constexpr std::uint32_t kMinPcmSampleRate = 8000;
inline constexpr std::uint32_t kMaxPcmSampleRate = 192000;
inline constexpr std::uint32_t kFaceValuesPerFrame = 52;
inline constexpr std::uint32_t kBodyValuesPerFrame = 427;
inline constexpr std::uint32_t kPoseFrameCount = 12;
inline constexpr std::uint32_t kPoseValuesPerFrame = kFaceValuesPerFrame + kBodyValuesPerFrame;
inline constexpr std::uint32_t kPoseSampleRate = 15000;
inline constexpr std::uint32_t kPosePayloadLength = 4 * kPoseFrameCount * kPoseValuesPerFrame;
inline constexpr std::uint32_t kHistoryBodyValues = 5 * kBodyValuesPerFrame;
inline constexpr std::uint32_t kHistoryFaceValues = 4 * kFaceValuesPerFrame;
inline constexpr std::uint32_t kHistoryPayloadLength =
    4 * (kHistoryBodyValues + kHistoryFaceValues);
inline constexpr std::uint32_t kTailSourceFrameCount = 18;
inline constexpr std::uint32_t kTailRequestPayloadLength =
    4 * kTailSourceFrameCount * kBodyValuesPerFrame;
inline constexpr std::uint32_t kTailFrameCount = 60;
inline constexpr std::uint32_t kTailFramesPayloadLength = 4 * kTailFrameCount * kBodyValuesPerFrame;

static_assert(kPosePayloadLength == 22992);
static_assert(kHistoryPayloadLength == 9372);
static_assert(kTailRequestPayloadLength == 30744);
static_assert(kTailFramesPayloadLength == 102480);

// The nine packet kinds; the direction is client to worker (c>w) or worker to client (w>c).
enum class PacketKind : std::uint16_t {
  kControlRequest = 1,  // c>w  JSON text
  kOkReply = 2,         // w>c  JSON text
  kPcm = 3,             // c>w  mono f32 samples
  kPoseFrames = 4,      // w>c  12 face frames, then 12 body frames
  kErrorReply = 5,      // w>c  JSON text
  kEndOfStream = 6,     // c>w  empty
  kHistory = 7,         // c>w  5 body frames, then 4 face frames
  kTailRequest = 8,     // c>w  18 body frames
  kTailFrames = 9,      // w>c  60 body frames
};

constexpr std::uint16_t to_wire(PacketKind kind) {
  return static_cast<std::uint16_t>(kind);
}

// The protocol's error codes; the numbers are the codes, the names travel in error replies.
enum class Error : std::uint8_t {
  kInvalidPacket = 0,
  kUnsupportedVersion = 1,
  kInvalidBinding = 2,
  kStaleEpoch = 3,
  kOutOfOrder = 4,
  kContextClosed = 5,
  kResourceMissing = 6,
  kModelLoadFailed = 7,
  kInferenceFailed = 8,
  kWorkerUnavailable = 9,
};

inline constexpr std::array<std::string_view, 10> kErrorNames = {
    "invalid_packet",   "unsupported_version", "invalid_binding",  "stale_epoch",
    "out_of_order",     "context_closed",      "resource_missing", "model_load_failed",
    "inference_failed", "worker_unavailable",
};

// Any value outside the table (a corrupted enum) reads as the most general code.
constexpr std::string_view error_name(Error error) {
  const auto index = static_cast<std::size_t>(error);
  return index < kErrorNames.size() ? kErrorNames[index] : kErrorNames[0];
}

// An operation's outcome where success carries no value: empty means success.
using MaybeError = std::optional<Error>;

// The header fields as they stand on the wire (the magic is implied).
struct WorkerFrameHeader {
  std::uint16_t version = 0;
  std::uint16_t kind = 0;
  std::uint32_t header_length = 0;
  std::uint32_t payload_length = 0;
  std::uint32_t context_id = 0;
  std::uint32_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t sample_offset = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t reserved = 0;
  std::uint32_t frame_count = 0;
  std::uint32_t values_per_frame = 0;
  std::uint64_t request_id = 0;

  friend bool operator==(const WorkerFrameHeader&, const WorkerFrameHeader&) = default;
};

inline bool has_frame_magic(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
  return bytes[0] == kFrameMagic[0] && bytes[1] == kFrameMagic[1] && bytes[2] == kFrameMagic[2] &&
         bytes[3] == kFrameMagic[3];
}

// Reads every field as it stands; no rule is checked here.
inline WorkerFrameHeader read_frame_header_fields(
    std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
  namespace o = frame_offset;
  const std::uint8_t* p = bytes.data();
  WorkerFrameHeader h;
  h.version = common::load_le<std::uint16_t>(p + o::kVersion);
  h.kind = common::load_le<std::uint16_t>(p + o::kKind);
  h.header_length = common::load_le<std::uint32_t>(p + o::kHeaderLength);
  h.payload_length = common::load_le<std::uint32_t>(p + o::kPayloadLength);
  h.context_id = common::load_le<std::uint32_t>(p + o::kContextId);
  h.epoch = common::load_le<std::uint32_t>(p + o::kEpoch);
  h.sequence = common::load_le<std::uint64_t>(p + o::kSequence);
  h.sample_offset = common::load_le<std::uint64_t>(p + o::kSampleOffset);
  h.sample_rate = common::load_le<std::uint32_t>(p + o::kSampleRate);
  h.channels = common::load_le<std::uint16_t>(p + o::kChannels);
  h.reserved = common::load_le<std::uint16_t>(p + o::kReserved);
  h.frame_count = common::load_le<std::uint32_t>(p + o::kFrameCount);
  h.values_per_frame = common::load_le<std::uint32_t>(p + o::kValuesPerFrame);
  h.request_id = common::load_le<std::uint64_t>(p + o::kRequestId);
  return h;
}

// Writes the magic and every field as given; no rule is checked here.
inline void write_frame_header_fields(std::span<std::uint8_t, kFrameHeaderSize> bytes,
                                      const WorkerFrameHeader& h) {
  namespace o = frame_offset;
  std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < kFrameMagic.size(); ++i) {
    p[o::kMagic + i] = kFrameMagic[i];
  }
  common::store_le<std::uint16_t>(p + o::kVersion, h.version);
  common::store_le<std::uint16_t>(p + o::kKind, h.kind);
  common::store_le<std::uint32_t>(p + o::kHeaderLength, h.header_length);
  common::store_le<std::uint32_t>(p + o::kPayloadLength, h.payload_length);
  common::store_le<std::uint32_t>(p + o::kContextId, h.context_id);
  common::store_le<std::uint32_t>(p + o::kEpoch, h.epoch);
  common::store_le<std::uint64_t>(p + o::kSequence, h.sequence);
  common::store_le<std::uint64_t>(p + o::kSampleOffset, h.sample_offset);
  common::store_le<std::uint32_t>(p + o::kSampleRate, h.sample_rate);
  common::store_le<std::uint16_t>(p + o::kChannels, h.channels);
  common::store_le<std::uint16_t>(p + o::kReserved, h.reserved);
  common::store_le<std::uint32_t>(p + o::kFrameCount, h.frame_count);
  common::store_le<std::uint32_t>(p + o::kValuesPerFrame, h.values_per_frame);
  common::store_le<std::uint64_t>(p + o::kRequestId, h.request_id);
}

}  // namespace morvek
