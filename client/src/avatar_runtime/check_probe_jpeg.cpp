// The marker walk of the renderer probe's JPEG check.
#include "avatar_runtime/check_probe_jpeg.h"

#include <cstddef>

namespace client::avatar {

namespace {

constexpr std::uint8_t kMarkerPrefix = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kBaselineFrame = 0xC0;
// Temporary use: a marker without a length, like the restart markers.
constexpr std::uint8_t kTemporary = 0x01;

// Frame header (C0) layout, offsets from the marker byte: length (2), precision (1), height (2),
// width (2), component count (1), then per component: identifier, sampling, table (1 each).
constexpr std::uint16_t kBaselineFrameLength = 17;
constexpr std::size_t kPrecisionAt = 3;
constexpr std::size_t kHeightAt = 4;
constexpr std::size_t kWidthAt = 6;
constexpr std::size_t kComponentCountAt = 8;
constexpr std::size_t kFirstSamplingAt = 10;
constexpr std::size_t kComponentStride = 3;
constexpr std::uint8_t kSampling[3] = {0x22, 0x11, 0x11};

// A segment must leave at least this many bytes after it: a marker and the closing FF D9.
constexpr std::size_t kTailRoom = 4;

std::uint32_t big_endian16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}

bool has_no_length(std::uint8_t marker) {
  return (marker >= 0xD0 && marker <= kStartOfImage) || marker == kTemporary;
}

// The other frame types: C1..CF but for C4 (Huffman tables), C8 (reserved) and CC (arithmetic
// conditioning), which are ordinary segments.
bool is_other_frame(std::uint8_t marker) {
  return marker > kBaselineFrame && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
         marker != 0xCC;
}

// A frame header of kBaselineFrameLength bytes that lies inside the data.
bool is_wanted_frame(std::span<const std::uint8_t> b, std::size_t marker_at, std::uint32_t width,
                     std::uint32_t height) {
  if (b[marker_at + kPrecisionAt] != 8 || big_endian16(b, marker_at + kHeightAt) != height ||
      big_endian16(b, marker_at + kWidthAt) != width || b[marker_at + kComponentCountAt] != 3) {
    return false;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (b[marker_at + kFirstSamplingAt + i * kComponentStride] != kSampling[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool check_probe_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t width,
                      std::uint32_t height) {
  const std::size_t n = jpeg.size();
  if (n < 4 || jpeg[0] != kMarkerPrefix || jpeg[1] != kStartOfImage) {
    return false;
  }
  if (n < 6 || jpeg[n - 2] != kMarkerPrefix || jpeg[n - 1] != kEndOfImage) {
    return false;
  }
  std::size_t pos = 2;
  while (true) {
    if (pos >= n || jpeg[pos] != kMarkerPrefix) {
      return false;
    }
    while (pos < n && jpeg[pos] == kMarkerPrefix) {
      ++pos;
    }
    if (pos >= n) {
      return false;
    }
    const std::size_t marker_at = pos;
    const std::uint8_t marker = jpeg[marker_at];
    if (marker == kEndOfImage || marker == kStartOfScan) {
      return false;
    }
    std::size_t next = marker_at + 1;
    if (!has_no_length(marker)) {
      if (marker_at + 2 >= n) {
        return false;
      }
      const std::uint32_t length = big_endian16(jpeg, marker_at + 1);
      if (length < 2 || length > n - next) {
        return false;
      }
      if (marker == kBaselineFrame) {
        return length == kBaselineFrameLength && is_wanted_frame(jpeg, marker_at, width, height);
      }
      if (is_other_frame(marker)) {
        return false;
      }
      next += length;
    }
    if (next + kTailRoom > n) {
      return false;
    }
    pos = next;
  }
}

}  // namespace client::avatar
