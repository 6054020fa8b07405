// The renderer probe's JPEG structure check: a baseline frame of the given size with 4:2:0
// sampling, found by walking the marker segments from the start.
#pragma once

#include <cstdint>
#include <span>

namespace client::avatar {

// True when `jpeg` starts with FF D8 and ends with FF D9, and its marker walk reaches a baseline
// frame header (C0) of length 17, precision 8, `height` x `width`, three components sampled
// 2x2, 1x1, 1x1 before any scan (DA), end (D9) or other frame type. Fill bytes (FF) before a
// marker are skipped; D0..D8 and 01 carry no length; every other segment must end inside the
// data, and the walk stops (false) once fewer than 4 bytes would remain after a segment.
bool check_probe_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t width,
                      std::uint32_t height);

}  // namespace client::avatar
