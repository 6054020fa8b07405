// Fuzz target for the renderer probe's JPEG check. The first four bytes give the width and the
// height (big-endian, 16 bits each), the rest is the image. The check must agree with a walk
// written step by step from its rule, and an image it accepts must start and end as a JPEG and
// hold the wanted frame header inside its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "avatar_runtime/check_probe_jpeg.h"
#include "fuzz_check.h"

namespace {

// The rule, one numbered step after the other, with positions as signed counts so that no step
// depends on unsigned wrap-around.
bool rule_walk(std::span<const std::uint8_t> b, std::uint32_t width, std::uint32_t height) {
  const long long n = static_cast<long long>(b.size());
  // 1.
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || n < 6 || b[n - 2] != 0xFF || b[n - 1] != 0xD9) {
    return false;
  }
  long long pos = 2;
  for (;;) {
    // 2.
    if (pos >= n || b[pos] != 0xFF) {
      return false;
    }
    while (pos < n && b[pos] == 0xFF) {
      ++pos;
    }
    if (pos >= n) {
      return false;
    }
    const long long marker_at = pos;
    const std::uint8_t marker = b[pos];
    // 3.
    if (marker == 0xD9 || marker == 0xDA) {
      return false;
    }
    long long next = 0;
    if ((marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) {
      // 4.
      next = marker_at + 1;
    } else {
      // 5.
      if (marker_at + 2 > n - 1) {
        return false;
      }
      const long long length = (b[marker_at + 1] << 8) | b[marker_at + 2];
      if (length < 2 || marker_at + 1 + length > n) {
        return false;
      }
      // 6.
      if (marker == 0xC0) {
        return length == 17 && b[marker_at + 3] == 8 &&
               ((b[marker_at + 4] << 8) | b[marker_at + 5]) == static_cast<long long>(height) &&
               ((b[marker_at + 6] << 8) | b[marker_at + 7]) == static_cast<long long>(width) &&
               b[marker_at + 8] == 3 && b[marker_at + 10] == 0x22 && b[marker_at + 13] == 0x11 &&
               b[marker_at + 16] == 0x11;
      }
      if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
          marker != 0xCC) {
        return false;
      }
      next = marker_at + 1 + length;
    }
    // 7.
    if (next + 4 > n) {
      return false;
    }
    pos = next;
  }
}

// Somewhere after the start, a marker FF C0 whose 17-byte header lies inside the data and names
// the size and the 4:2:0 sampling.
bool holds_wanted_header(std::span<const std::uint8_t> b, std::uint32_t width,
                         std::uint32_t height) {
  for (std::size_t at = 3; at + 17 <= b.size(); ++at) {
    if (b[at - 1] == 0xFF && b[at] == 0xC0 && b[at + 1] == 0 && b[at + 2] == 17 &&
        b[at + 3] == 8 && ((std::uint32_t{b[at + 4]} << 8) | b[at + 5]) == height &&
        ((std::uint32_t{b[at + 6]} << 8) | b[at + 7]) == width && b[at + 8] == 3 &&
        b[at + 10] == 0x22 &&
        b[at + 13] == 0x11 && b[at + 16] == 0x11) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  const std::uint32_t width = (std::uint32_t{data[0]} << 8) | data[1];
  const std::uint32_t height = (std::uint32_t{data[2]} << 8) | data[3];
  const std::span<const std::uint8_t> jpeg(data + 4, size - 4);
  const bool accepted = client::avatar::check_probe_jpeg(jpeg, width, height);
  check(accepted == rule_walk(jpeg, width, height));
  if (accepted) {
    check(jpeg.size() >= 6 && jpeg[0] == 0xFF && jpeg[1] == 0xD8);
    check(jpeg[jpeg.size() - 2] == 0xFF && jpeg[jpeg.size() - 1] == 0xD9);
    check(holds_wanted_header(jpeg, width, height));
  }
  return 0;
}
