// Helpers of the renderer probe's tests: JPEG marker streams built by hand, and a private data
// home.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "data_home.h"

namespace renderer_probe_test {

using Bytes = std::vector<std::uint8_t>;

// A JPEG marker stream, written segment by segment after its FF D8.
class JpegBuilder {
 public:
  JpegBuilder() : bytes_{0xFF, 0xD8} {}

  // FF, the marker, a big-endian length of the body plus 2, the body.
  JpegBuilder& segment(std::uint8_t marker, const Bytes& body) {
    return segment_with_length(marker, static_cast<std::uint16_t>(body.size() + 2), body);
  }
  // The same with a length of the caller's choice, whatever the body holds.
  JpegBuilder& segment_with_length(std::uint8_t marker, std::uint16_t length, const Bytes& body) {
    bytes_.insert(bytes_.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)});
    return raw(body);
  }
  // FF and a marker without a length.
  JpegBuilder& bare(std::uint8_t marker) { return raw({0xFF, marker}); }
  JpegBuilder& raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  // A JFIF application segment, as encoders put first.
  JpegBuilder& app0() { return segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}); }
  // A frame header: precision 8, three components with these sampling bytes.
  JpegBuilder& frame(std::uint8_t marker, std::uint16_t height, std::uint16_t width,
                     std::array<std::uint8_t, 3> sampling = {0x22, 0x11, 0x11}) {
    return segment(
        marker,
        {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height & 0xFF),
         static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width & 0xFF), 3, 1,
         sampling[0], 0, 2, sampling[1], 1, 3, sampling[2], 1});
  }
  // A scan header with some entropy-coded bytes after it.
  JpegBuilder& scan() {
    segment(0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
    return raw({0x12, 0x34, 0x56});
  }
  // Appends FF D9 and answers the stream.
  Bytes end() {
    bare(0xD9);
    return bytes_;
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A baseline 480 x 480 4:2:0 stream, padded with a comment segment to exactly `size` bytes
// (at least 54).
inline Bytes probe_jpeg(std::size_t size = 64) {
  JpegBuilder b;
  b.app0().frame(0xC0, 480, 480);
  const std::size_t so_far = b.bytes().size() + 2;  // and the closing FF D9
  if (size < so_far + 4) {
    throw std::runtime_error("too small for a probe JPEG");
  }
  b.segment(0xFE, Bytes(size - so_far - 4, 'c'));
  return b.end();
}

// A private data home with the probe's record paths of an application.
class DataHome : public client_test::DataHome {
 public:
  DataHome() : client_test::DataHome("renderer-probe") {}

  std::filesystem::path record_dir(std::string_view identifier) const {
    return std::filesystem::path(home()) / identifier / "renderer-worker-probe";
  }
  std::filesystem::path record(std::string_view identifier) const {
    return record_dir(identifier) / "last-renderer-probe.json";
  }
};

}  // namespace renderer_probe_test
