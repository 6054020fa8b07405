// The windowed-sinc resampler: production loop, flush and trimming of the input buffer.
#include "audio/sinc_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "protocol/finite_values.h"

namespace morvek {
namespace {

constexpr int kTaps = 63;
constexpr int kHalfTaps = 31;  // taps on each side of the centre tap floor(f)
// Input samples kept to the left of the next output's centre.
constexpr std::int64_t kKeepBehind = 32;
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;

// The Hamming window depends only on the tap index, so it is computed once; each value is the same
// expression that would be evaluated per output.
const std::array<double, kTaps>& hamming_window() {
  static const std::array<double, kTaps> table = [] {
    std::array<double, kTaps> w{};
    for (int i = 0; i < kTaps; ++i) {
      w[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / 62.0);
    }
    return w;
  }();
  return table;
}

}  // namespace

MaybeError SincResampler::set_input_rate(std::uint32_t rate) {
  if (rate < kMinRate || rate > kMaxRate) {
    return Error::kInvalidPacket;
  }
  input_rate_ = rate;
  reset_resampler();
  return std::nullopt;
}

void SincResampler::reset_resampler() {
  buffer_.clear();
  base_ = 0;
  total_ = 0;
  produced_ = 0;
  finished_ = false;
}

MaybeError SincResampler::resample_to_15k(std::span<const float> samples,
                                          std::vector<float>& output) {
  if (input_rate_ == 0) {
    return Error::kInvalidPacket;
  }
  if (finished_) {
    return Error::kOutOfOrder;
  }
  if (!all_finite(samples)) {
    return Error::kInvalidPacket;
  }
  if (samples.size() > std::numeric_limits<std::uint64_t>::max() - total_) {
    return Error::kOutOfOrder;
  }
  if (samples.empty()) {
    return std::nullopt;
  }
  if (input_rate_ == kIntakeSampleRate) {
    output.insert(output.end(), samples.begin(), samples.end());
    total_ += samples.size();
    produced_ += samples.size();
    return std::nullopt;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  total_ += samples.size();
  produce(Mode::kNormal, output);
  trim();
  return std::nullopt;
}

MaybeError SincResampler::finish_resampling(std::vector<float>& output) {
  if (input_rate_ == 0) {
    return Error::kInvalidPacket;
  }
  if (finished_) {
    return std::nullopt;
  }
  finished_ = true;
  if (input_rate_ != kIntakeSampleRate) {
    produce(Mode::kFlush, output);
    trim();
  }
  return std::nullopt;
}

void SincResampler::produce(Mode mode, std::vector<float>& output) {
  const std::array<double, kTaps>& window = hamming_window();
  const double rate = input_rate_;
  const double ratio = rate / 15000.0;
  const double cutoff = std::min(rate, 15000.0) * 0.45 / rate;  // cycles per input sample
  // (k - f) x 2 x cutoff equals (k - f) x (2 x cutoff) to the last bit: doubling is exact.
  const double two_cutoff = 2.0 * cutoff;
  const double last = static_cast<double>(total_) - 1.0;
  // The input indices whose samples are buffered: [stored_first, total).
  const auto stored_first = static_cast<std::int64_t>(base_);
  const auto stored_end = static_cast<std::int64_t>(total_);
  for (;;) {
    const double f = static_cast<double>(produced_) * ratio;
    // While streaming an output waits for the 31 input samples to the right of its centre; the
    // flush goes on while the kernel still reaches a real sample.
    if (mode == Mode::kNormal ? f + 31.0 > last : f - 31.0 > last) {
      return;
    }
    const auto c = static_cast<std::int64_t>(std::floor(f));
    const std::int64_t first_k = c - kHalfTaps;
    // The weights first, each with the call to sin on its own, then the two sums in a loop without
    // calls, each in tap order as the definition adds them.
    std::array<double, kTaps> weight;
    for (int i = 0; i < kTaps; ++i) {
      const double x = (static_cast<double>(first_k + i) - f) * two_cutoff;
      double s = 1.0;
      if (x != 0.0) {
        const double px = std::numbers::pi * x;
        s = std::sin(px) / px;
      }
      weight[i] = s * window[i];
    }
    double weights = 0.0;
    for (const double w : weight) {
      weights += w;
    }
    // Taps [stored_lo, stored_hi) meet a buffered sample; the others read zeros. Their product
    // with a finite weight is a signed zero, and adding a signed zero to a sum that starts at +0
    // changes nothing, so they are left out.
    const int stored_lo =
        static_cast<int>(std::clamp<std::int64_t>(stored_first - first_k, 0, kTaps));
    const int stored_hi =
        static_cast<int>(std::clamp<std::int64_t>(stored_end - first_k, 0, kTaps));
    double weighted = 0.0;
    if (stored_lo < stored_hi) {
      const float* samples = buffer_.data() + (first_k + stored_lo - stored_first);
      for (int i = stored_lo; i < stored_hi; ++i) {
        weighted += weight[i] * static_cast<double>(samples[i - stored_lo]);
      }
    }
    const double out = weights == 0.0 ? 0.0 : weighted / weights;
    output.push_back(static_cast<float>(out));
    ++produced_;
  }
}

void SincResampler::trim() {
  // Everything left of the next output's centre minus 32 is out of every later kernel's reach.
  // The product is taken wide: produced x rate passes 64 bits long before produced does.
  const auto centre = static_cast<__int128>(static_cast<unsigned __int128>(produced_) *
                                            input_rate_ / kIntakeSampleRate);
  const __int128 keep = centre - kKeepBehind;
  if (keep <= 0 || keep <= static_cast<__int128>(base_)) {
    return;
  }
  const std::uint64_t new_base =
      keep >= static_cast<__int128>(total_) ? total_ : static_cast<std::uint64_t>(keep);
  const auto drop = static_cast<std::ptrdiff_t>(new_base - base_);
  buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
  base_ = new_base;
}

}  // namespace morvek
