#!/usr/bin/python3
"""Reference 15 kHz resampling, written independently of the worker with numpy, for its tests.

Writes to standard output, for each input rate, a deterministic test signal and the 15 kHz samples
that the worker's resampler must produce from it, bit for bit:

  offset  width        field
  0       u32          input rate in Hz
  4       u32          input sample count N
  8       u32          output count while streaming (every input pushed, no end of stream yet)
  12      u32          output count after the end-of-stream flush M
  16      N x f32      input samples
  16+4N   M x f32      output samples (the streaming ones first, then the flushed ones)

Every integer and float is little-endian. The records follow each other until the end of output.

The filter: output n sits at f = n x ratio on the input axis (ratio = rate / 15000); its 63 taps
k = floor(f) - 31 + i weigh input k by sinc((k - f) x 2 x cutoff) times a Hamming window over i,
with cutoff = min(rate, 15000) x 0.45 / rate; the output is the weighted sum over the weight sum,
both summed tap by tap from i = 0, rounded to a float. Input outside [0, N) counts as zero.
While streaming an output needs f + 31 <= N - 1; the flush goes on while f - 31 <= N - 1.

numpy's vectorised sin and cos may use SIMD approximations that differ in the last bit from the C
library's (which ones depends on the processor), so the two transcendental functions are taken from
the C library through math.sin and math.cos, as the worker takes them; everything else is numpy.
"""

import math
import struct
import sys

import numpy as np

RATES = (8000, 11025, 16000, 44100, 48000, 192000)
OUTPUTS_WANTED = 2400  # about this many streaming outputs per rate
TAPS = 63

c_sin = np.frompyfunc(math.sin, 1, 1)
c_cos = np.frompyfunc(math.cos, 1, 1)


def test_signal(rate, count):
    """A chirp up to near the input's Nyquist frequency, a low tone and some noise, as floats."""
    rng = np.random.default_rng(rate)
    t = np.arange(count, dtype=np.float64) / rate
    duration = count / rate
    top = 0.48 * rate
    chirp = np.sin(2 * np.pi * (100.0 * t + (top - 100.0) * t * t / (2 * duration)))
    tone = np.sin(2 * np.pi * 220.0 * t)
    noise = rng.uniform(-1.0, 1.0, count)
    signal = 0.45 * chirp + 0.35 * tone + 0.2 * noise
    signal[count // 3: count // 3 + 50] = 0.0  # a stretch of silence
    return signal.astype(np.float32)


def output_counts(rate, count):
    ratio = rate / 15000.0
    last = float(count) - 1.0
    n = np.arange(int(count / ratio) + 200, dtype=np.float64)
    f = n * ratio
    streaming = int(np.argmax(f + 31.0 > last))
    flushed = int(np.argmax(f - 31.0 > last))
    assert f[streaming] + 31.0 > last and f[flushed] - 31.0 > last
    return streaming, flushed


def resample(rate, samples, outputs):
    ratio = rate / 15000.0
    cutoff = min(rate, 15000) * 0.45 / rate
    count = samples.shape[0]
    f = np.arange(outputs, dtype=np.float64) * ratio
    centre = np.floor(f).astype(np.int64)
    taps = np.arange(TAPS, dtype=np.int64)
    k = centre[:, None] - 31 + taps[None, :]
    x = (k.astype(np.float64) - f[:, None]) * 2.0 * cutoff
    px = np.pi * x
    with np.errstate(invalid="ignore", divide="ignore"):
        sinc = np.where(x == 0.0, 1.0, c_sin(px).astype(np.float64) / px)
    window = 0.54 - 0.46 * c_cos(2 * np.pi * taps.astype(np.float64) / 62).astype(np.float64)
    weight = sinc * window[None, :]
    inside = (k >= 0) & (k < count)
    values = np.where(inside, samples[np.clip(k, 0, count - 1)].astype(np.float64), 0.0)
    weighted = np.zeros(outputs)
    weights = np.zeros(outputs)
    for i in range(TAPS):  # tap by tap, as a running sum; np.sum would pair the terms up
        weighted = weighted + weight[:, i] * values[:, i]
        weights = weights + weight[:, i]
    with np.errstate(invalid="ignore", divide="ignore"):
        out = np.where(weights == 0.0, 0.0, weighted / weights)
    return out.astype(np.float32)


def main():
    out = sys.stdout.buffer
    for rate in RATES:
        count = int(OUTPUTS_WANTED * rate / 15000) + 40
        samples = test_signal(rate, count)
        streaming, flushed = output_counts(rate, count)
        result = resample(rate, samples, flushed)
        out.write(struct.pack("<IIII", rate, count, streaming, flushed))
        out.write(samples.astype("<f4").tobytes())
        out.write(result.astype("<f4").tobytes())
    out.flush()


if __name__ == "__main__":
    main()
