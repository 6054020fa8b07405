// Cuts the 15 kHz stream into overlapping analysis windows, one for every 6000 new samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/ani2_frame.h"

namespace morvek {

// Window k covers the hop [6000k, 6000k + 6000) with 7125 samples of history before it and 5125 of
// look-ahead after it; samples before the stream and, after its end, past its last sample are
// zeros.
inline constexpr std::size_t kAudioWindowSamples = 18250;
inline constexpr std::uint64_t kAudioWindowHop = 6000;
inline constexpr std::uint64_t kAudioWindowHistory = 7125;
inline constexpr std::uint64_t kAudioWindowLookAhead = 5125;
static_assert(kAudioWindowHistory + kAudioWindowHop + kAudioWindowLookAhead == kAudioWindowSamples);

class ChunkAssembler {
 public:
  // Refuses the whole span when any sample is not finite ("invalid_packet") or the sample count
  // would pass 64 bits ("out_of_order").
  MaybeError append_15k_samples(std::span<const float> samples);

  // Cuts the next window into the span when it is due and sets produced; otherwise clears produced.
  // A span of any length but one window is "invalid_packet".
  MaybeError next_audio_window(std::span<float> window, bool& produced);

  // From now on the windows whose look-ahead reaches past the last sample are due too.
  void set_end_of_stream() { end_of_stream_ = true; }

  void reset_chunk_assembler();

  std::uint64_t total() const { return total_; }
  std::uint64_t windows() const { return windows_; }
  std::uint64_t base() const { return base_; }
  std::size_t buffered() const { return buffer_.size(); }
  bool end_of_stream() const { return end_of_stream_; }

 private:
  std::vector<float> buffer_;  // samples from index base_ on
  std::uint64_t base_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t windows_ = 0;
  bool end_of_stream_ = false;
};

}  // namespace morvek
