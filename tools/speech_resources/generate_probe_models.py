#!/usr/bin/python3
"""Writes small probe models that each break the worker's tensor contract in exactly one way.

Usage: generate_probe_models.py OUT_DIR

They are well-formed models the runtime loads; the worker's runs and tensor reads must refuse
them. Each stands in for the audio front end (input `audio` [1, 18250] -> `mel_spec` [1, 80, 72]):
  probe_missing_input.onnx       its input is named `samples`, so a run feeding `audio` fails
  probe_wrong_output_shape.onnx  `mel_spec` is [1, 80, 71]
  probe_wrong_element_type.onnx  `mel_spec` is double, and `idx_hubert` [1, 18] is float
Every run writes the same bytes.
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches

from onnx import TensorProto

from stand_in_models import FLOAT, Graph

DOUBLE = TensorProto.DOUBLE

SAMPLES = 18250
FRAME = 256
BANDS = 80


def front_end(name, seed, input_name, frames):
    """audio-like input -> [1, BANDS, frames] float; returns the graph and the mel value name."""
    g = Graph(name, seed)
    audio = g.input(input_name, FLOAT, [1, SAMPLES])
    used = frames * FRAME
    if used >= SAMPLES:
        fitted = g.op("Pad", [audio, g.ints("pads", [0, 0, 0, used - SAMPLES])], mode="constant")
    else:
        fitted = g.op("Slice", [audio, g.ints("starts", [0]), g.ints("ends", [used]),
                                g.ints("axes", [1])])
    framed = g.op("Reshape", [fitted, g.ints("shape", [1, frames, FRAME])])
    bands = g.op("Tanh", [g.project(framed, FRAME, BANDS, "filterbank", gain=4.0)])
    return g, g.op("Transpose", [bands], perm=[0, 2, 1])


def probe_missing_input():
    g, mel = front_end("probe_missing_input", 301, "samples", 72)
    g.op("Identity", [mel], output="mel_spec")
    g.output("mel_spec", FLOAT, [1, BANDS, 72])
    return g.model("Probe: the front end's input is not named `audio`.")


def probe_wrong_output_shape():
    g, mel = front_end("probe_wrong_output_shape", 302, "audio", 71)
    g.op("Identity", [mel], output="mel_spec")
    g.output("mel_spec", FLOAT, [1, BANDS, 71])
    return g.model("Probe: `mel_spec` is one frame short.")


def probe_wrong_element_type():
    g, mel = front_end("probe_wrong_element_type", 303, "audio", 72)
    g.op("Cast", [mel], output="mel_spec", to=DOUBLE)
    g.output("mel_spec", DOUBLE, [1, BANDS, 72])
    # Token indices that come out as floats.
    audio_head = g.op("Slice", ["audio", g.ints("starts", [0]), g.ints("ends", [18]),
                                g.ints("axes", [1])])
    g.op("Floor", [audio_head], output="idx_hubert")
    g.output("idx_hubert", FLOAT, [1, 18])
    return g.model("Probe: `mel_spec` is double and `idx_hubert` float.")


PROBES = {
    "probe_missing_input.onnx": probe_missing_input,
    "probe_wrong_output_shape.onnx": probe_wrong_output_shape,
    "probe_wrong_element_type.onnx": probe_wrong_element_type,
}


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, build in PROBES.items():
        data = build().SerializeToString(deterministic=True)
        temp = os.path.join(out_dir, name + ".partial")
        with open(temp, "wb") as out:
            out.write(data)
        os.replace(temp, os.path.join(out_dir, name))


if __name__ == "__main__":
    main(sys.argv)
