"""The statistics and codebook files of the stand-in speech resources, in their exact layouts."""

import struct

import numpy as np

BODY_DIM = 558
FACE_DIM = 52
JOINTS = 61
CODEBOOK_ROWS = 1025
CODEBOOK_WIDTH = 256


def body_statistics():
    """Means and deviations in the feature-frame layout.

    The means are the features of a rest pose standing at height 1 with identity rotations, so a
    rest-pose history normalises to zeros. The rotation deviations (0.15) keep a denormalised
    model output of magnitude at most 1 well away from a degenerate pair of columns.
    """
    mean = np.zeros(BODY_DIM, dtype=np.float64)
    std = np.ones(BODY_DIM, dtype=np.float64)
    mean[4] = 1.0                      # root height
    std[0:3] = 0.5                     # ground velocity (units/s) and heading rate (rad/s)
    std[3] = std[5] = 0.02             # root offset from the trajectory point
    std[4] = 0.05                      # height
    std[7] = 0.2                       # vertical velocity
    for joint in range(JOINTS):
        base = 9 + 6 * joint
        mean[base:base + 6] = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)
        std[base:base + 6] = 0.15
    std[375:558] = 0.8                 # angular velocities (rad/s)
    return mean.astype("<f4"), std.astype("<f4")


def face_statistics():
    j = np.arange(FACE_DIM)
    mean = 0.3 + 0.2 * ((j * 7) % 11) / 10.0
    std = 0.2 + 0.1 * ((j * 5) % 7) / 6.0
    return mean.astype("<f4"), std.astype("<f4")


def stats_bytes():
    # Offsets: 0 count 4 | 4 len 558 | 8 body mean | 2240 len 558 | 2244 body std |
    #          4476 len 52 | 4480 face mean | 4688 len 52 | 4692 face std | 4900 end
    body_mean, body_std = body_statistics()
    face_mean, face_std = face_statistics()
    out = bytearray(struct.pack("<I", 4))
    for table in (body_mean, body_std, face_mean, face_std):
        out += struct.pack("<I", table.size)
        out += table.tobytes()
    return bytes(out)


def codebook_bytes():
    # Offsets: 0 "CBKv" | 4 version 1 | 8 codebooks 2 | 12 rows 1025 | 16 width 256 |
    #          20 hubert rows | 1049620 beats rows | 2099220 end
    rng = np.random.RandomState(201)
    out = bytearray(b"CBKv")
    out += struct.pack("<IIII", 1, 2, CODEBOOK_ROWS, CODEBOOK_WIDTH)
    for _ in range(2):
        rows = rng.standard_normal((CODEBOOK_ROWS, CODEBOOK_WIDTH)) * 0.5
        out += rows.astype("<f4").tobytes()
    return bytes(out)
