// The worker's ANI2 codec: the header and payload rules of every packet kind, parsing and encoding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "protocol/ani2_frame.h"
#include "protocol/packet.h"

namespace morvek {

// The header rules on fields already read: version first, then the common rules, then the kind's.
MaybeError validate_frame_header(const WorkerFrameHeader& header);
MaybeError validate_frame_header(const Packet& packet);

// validate_frame_header, then the payload: its size, and well-formed UTF-8 for the text kinds or
// finite little-endian floats for the others.
MaybeError validate_packet(const Packet& packet);

// Exactly 64 bytes that start with the magic and pass the header rules.
common::Expected<WorkerFrameHeader, Error> parse_frame_header(std::span<const std::uint8_t> bytes);

// The bytes of exactly one whole frame.
common::Expected<Packet, Error> parse_frame(std::span<const std::uint8_t> frame);

// The frame's bytes (64 + payload size); refuses a packet that breaks the rules.
common::Expected<std::vector<std::uint8_t>, Error> encode_frame(const Packet& packet);

// The frame's header bytes, to be followed by the payload as it stands; refuses a packet that
// breaks the rules, as encode_frame does.
common::Expected<std::array<std::uint8_t, kFrameHeaderSize>, Error> encode_frame_header(
    const Packet& packet);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_well_formed_utf8(std::span<const std::uint8_t> bytes);

// Every consecutive 4-byte little-endian binary32 is finite; a trailing partial value fails.
bool are_finite_floats(std::span<const std::uint8_t> bytes);

}  // namespace morvek
