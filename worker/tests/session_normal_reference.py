#!/usr/bin/python3
"""Reference draws for the worker's noise generators, computed with numpy.

The generator is MT19937 with the standard 32-bit seeding, which numpy's legacy RandomState(seed)
uses (numpy's MT19937(seed) seeds differently). Normal values follow the polar method in float32
arithmetic; the logarithm is taken in float64 and rounded once, so it is the correctly rounded
value the C library's float logarithm approximates.

Usage: session_normal_reference.py RAW_COUNT NORMAL_COUNT SEED...
For each seed in turn: RAW_COUNT raw 32-bit outputs of a freshly seeded generator, one per line,
then NORMAL_COUNT normal values of another freshly seeded one, one per line as hexadecimal floats.
"""

import sys

import numpy as np


def raw_stream(seed):
    bits = np.random.RandomState(seed)._bit_generator
    while True:
        for value in bits.random_raw(1024):
            yield int(value)


def normals(seed, count):
    f32 = np.float32
    stream = raw_stream(seed)
    out = []
    while len(out) < count:
        while True:
            u1 = f32(2) * (f32(next(stream)) * f32(2.0 ** -32)) - f32(1)
            u2 = f32(2) * (f32(next(stream)) * f32(2.0 ** -32)) - f32(1)
            s = u1 * u1 + u2 * u2
            if s > f32(0) and s <= f32(1):
                break
        log_s = f32(np.log(np.float64(s)))
        f = np.sqrt(log_s * f32(-2) / s, dtype=np.float32)
        out.append(f * u1)
        out.append(f * u2)
    return out[:count]


def main():
    raw_count, normal_count = int(sys.argv[1]), int(sys.argv[2])
    for seed in (int(a) for a in sys.argv[3:]):
        stream = raw_stream(seed)
        for _ in range(raw_count):
            print(next(stream))
        for value in normals(seed, normal_count):
            print(float(value).hex())


if __name__ == "__main__":
    with np.errstate(all="raise"):
        main()
