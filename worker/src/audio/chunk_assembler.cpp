// Window cutting over the 15 kHz sample buffer, and the trimming that keeps it to about a window.
#include "audio/chunk_assembler.h"

#include <algorithm>
#include <limits>

#include "protocol/finite_values.h"

namespace morvek {

MaybeError ChunkAssembler::append_15k_samples(std::span<const float> samples) {
  if (!all_finite(samples)) {
    return Error::kInvalidPacket;
  }
  if (samples.size() > std::numeric_limits<std::uint64_t>::max() - total_) {
    return Error::kOutOfOrder;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  total_ += samples.size();
  return std::nullopt;
}

MaybeError ChunkAssembler::next_audio_window(std::span<float> window, bool& produced) {
  produced = false;
  if (window.size() != kAudioWindowSamples) {
    return Error::kInvalidPacket;
  }
  // Wide arithmetic: the window's end index is compared with counts that may use all 64 bits.
  using Wide = __int128;
  const Wide hop_start = static_cast<Wide>(windows_) * kAudioWindowHop;
  const Wide needed = hop_start + kAudioWindowHop + kAudioWindowLookAhead;
  const Wide available = static_cast<Wide>(total_) + (end_of_stream_ ? kAudioWindowLookAhead : 0);
  if (available < needed) {
    return std::nullopt;
  }
  // Absolute samples first .. first + 18249; those before the stream, past total or (never, as the
  // buffer is trimmed to the next window's start) already dropped read as zeros.
  const Wide first = hop_start - static_cast<Wide>(kAudioWindowHistory);
  const Wide lo = std::max({first, Wide{0}, static_cast<Wide>(base_)});
  const Wide hi =
      std::min(first + static_cast<Wide>(kAudioWindowSamples), static_cast<Wide>(total_));
  // Only the parts outside the buffered samples are zeroed: the rest is copied over anyway.
  const Wide copy_end = std::max(lo, hi);
  std::fill(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(lo - first), 0.0f);
  if (lo < hi) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(lo - static_cast<Wide>(base_)),
              buffer_.begin() + static_cast<std::ptrdiff_t>(hi - static_cast<Wide>(base_)),
              window.begin() + static_cast<std::ptrdiff_t>(lo - first));
  }
  std::fill(window.begin() + static_cast<std::ptrdiff_t>(copy_end - first), window.end(), 0.0f);
  ++windows_;
  produced = true;

  // Keep only what the next window reaches: from its first sample on.
  const Wide next_first =
      static_cast<Wide>(windows_) * kAudioWindowHop - static_cast<Wide>(kAudioWindowHistory);
  if (next_first > static_cast<Wide>(base_)) {
    const std::uint64_t new_base =
        next_first >= static_cast<Wide>(total_) ? total_ : static_cast<std::uint64_t>(next_first);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(new_base - base_));
    base_ = new_base;
  }
  return std::nullopt;
}

void ChunkAssembler::reset_chunk_assembler() {
  buffer_.clear();
  base_ = 0;
  total_ = 0;
  windows_ = 0;
  end_of_stream_ = false;
}

}  // namespace morvek
