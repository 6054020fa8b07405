// Brings a stream's samples from its own rate to the pipeline's 15000 Hz with a windowed sinc.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/ani2_frame.h"

namespace morvek {

// The rate every analysis window is cut at.
inline constexpr std::uint32_t kIntakeSampleRate = 15000;

// A 63-tap Hamming-windowed sinc low-pass evaluated afresh at every output position, in double
// precision, in one fixed order of operations: the 15 kHz samples are part of what the models were
// built against, so the arithmetic must not drift between builds or machines (this file is
// compiled without floating-point contraction).
//
// Absolute input indices count from the first sample after the rate was set or the last reset;
// only the input samples that later outputs still reach are kept.
class SincResampler {
 public:
  // Refuses a rate outside 8000..192000 ("invalid_packet"); otherwise starts afresh at that rate.
  MaybeError set_input_rate(std::uint32_t rate);

  // Appends to output the 15 kHz samples the new input completes. A refused push buffers nothing.
  MaybeError resample_to_15k(std::span<const float> samples, std::vector<float>& output);

  // The end of the stream: the first call flushes the outputs whose kernel reaches past the last
  // input (treating the missing input as zeros); later calls do nothing.
  MaybeError finish_resampling(std::vector<float>& output);

  // Starts afresh at the same rate.
  void reset_resampler();

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t produced() const { return produced_; }
  std::uint64_t base() const { return base_; }
  std::size_t buffered() const { return buffer_.size(); }
  bool finished() const { return finished_; }

 private:
  enum class Mode { kNormal, kFlush };
  void produce(Mode mode, std::vector<float>& output);
  void trim();

  std::uint32_t input_rate_ = 0;  // 0: not set
  std::vector<float> buffer_;     // input samples from index base_ on
  std::uint64_t base_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t produced_ = 0;  // also the index of the next output sample
  bool finished_ = false;
};

}  // namespace morvek
