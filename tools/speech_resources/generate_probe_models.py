#!/usr/bin/python3
"""Writes small probe models that each break the worker's tensor contract in exactly one way.

Usage: generate_probe_models.py OUT_DIR

They are well-formed models the runtime loads; the worker's runs and tensor reads must refuse
them (or, for the index-type probes, accept them). The first three stand in for the audio front end
(input `audio` [1, 18250] -> `mel_spec` [1, 80, 72]):
  probe_missing_input.onnx       its input is named `samples`, so a run feeding `audio` fails
  probe_wrong_output_shape.onnx  `mel_spec` is [1, 80, 71]
  probe_wrong_element_type.onnx  `mel_spec` is double, and `idx_hubert` [1, 18] is float
The others take the exact inputs of one stand-in model and give fixed outputs:
  probe_face_denoiser_nan.onnx        face `velocity` all NaN
  probe_body_denoiser_short.onnx      body `velocity` [1, 9, 31]
  probe_audio_enc_int32.onnx          both index streams int32: hubert all -1, beats all 1023
  probe_audio_enc_int64.onnx          both index streams int64: hubert all -1, beats all 1023
  probe_audio_enc_index_1024.onnx     `idx_hubert` int64 with one 1024
  probe_audio_enc_index_minus2.onnx   `idx_beats` int32 with one -2
  probe_audio_enc_float_index.onnx    `idx_hubert` float
  probe_body_dec_degenerate.onnx      `decoded_body` that denormalises, with the stand-in
                                      statistics, to the rest pose except joint 7, whose second
                                      rotation column is exactly zero: a pair the strict decoder
                                      refuses and the fast one turns into the identity
  probe_body_enc_nan.onnx             the tail's body encoder gives `z` all NaN
  probe_body_enc_missing_input.onnx   a body encoder whose input is `feats`, so a run fails
  probe_inbetween_short.onnx          `latents` [1, 45, 31]
Every run writes the same bytes.
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches

import numpy as np
from onnx import TensorProto

import speech_tables
from stand_in_models import FLOAT, INT32, INT64, Graph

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


# Inputs of the stand-in models the fixed-output probes replace.
FACE_DENOISER_INPUTS = [("x_t", FLOAT, [1, 12, 52]), ("t", FLOAT, [1]),
                        ("history_feats", FLOAT, [1, 4, 52]), ("q_hubert", FLOAT, [1, 18, 256]),
                        ("q_beats", FLOAT, [1, 18, 256]), ("style_ids", INT64, [1])]
BODY_DENOISER_INPUTS = [("x_t", FLOAT, [1, 9, 32]), ("t", FLOAT, [1]),
                        ("prefix_tokens", FLOAT, [1, 8, 256]), ("q_hubert", FLOAT, [1, 18, 256]),
                        ("q_beats", FLOAT, [1, 18, 256]), ("style_ids", INT64, [1]),
                        ("cmd_root_xz", FLOAT, [1, 2]), ("cmd_root_yaw", FLOAT, [1, 1]),
                        ("cmd_strength", FLOAT, [1, 2])]
AUDIO_ENC_INPUTS = [("mel_spec", FLOAT, [1, 80, 72])]
BODY_DEC_INPUTS = [("z", FLOAT, [1, 9, 32]), ("prefix_tokens", FLOAT, [1, 8, 256])]
BODY_ENC_INPUTS = [("body_feats", FLOAT, [1, 12, 558]), ("prefix_tokens", FLOAT, [1, 8, 256])]
INBETWEEN_INPUTS = [("x", FLOAT, [1, 45, 32]), ("root_cond", FLOAT, [1, 3]),
                    ("start_window_cond", FLOAT, [1, 8, 256]),
                    ("end_window_cond", FLOAT, [1, 8, 256])]

NUMPY_TYPES = {FLOAT: "<f4", INT32: "<i4", INT64: "<i8"}


def fixed_outputs(name, seed, inputs, outputs, role):
    """A model with the given inputs (read by nothing) whose outputs are the given arrays."""
    g = Graph(name, seed)
    for input_name, elem_type, shape in inputs:
        g.input(input_name, elem_type, shape)
    for output_name, elem_type, values in outputs:
        array = np.asarray(values, dtype=NUMPY_TYPES[elem_type])
        g.op("Identity", [g.const(output_name + "_value", array)], output=output_name)
        g.output(output_name, elem_type, list(array.shape))
    return g.model(role)


def probe_face_denoiser_nan():
    return fixed_outputs("probe_face_denoiser_nan", 311, FACE_DENOISER_INPUTS,
                         [("velocity", FLOAT, np.full((1, 12, 52), np.nan))],
                         "Probe: the face velocity is NaN.")


def probe_body_denoiser_short():
    return fixed_outputs("probe_body_denoiser_short", 312, BODY_DENOISER_INPUTS,
                         [("velocity", FLOAT, np.zeros((1, 9, 31)))],
                         "Probe: the body velocity is one value short per token.")


def audio_enc_probe(name, seed, hubert, hubert_type, beats, beats_type, role):
    tokens = np.zeros((1, 18, 256))
    return fixed_outputs(name, seed, AUDIO_ENC_INPUTS,
                         [("q_hubert", FLOAT, tokens), ("q_beats", FLOAT, tokens),
                          ("idx_hubert", hubert_type, np.asarray(hubert).reshape(1, 18)),
                          ("idx_beats", beats_type, np.asarray(beats).reshape(1, 18))], role)


def with_one(value, at=17, fill=0):
    out = np.full(18, fill)
    out[at] = value
    return out


def probe_audio_enc_int32():
    return audio_enc_probe("probe_audio_enc_int32", 313, np.full(18, -1), INT32,
                           np.full(18, 1023), INT32, "Probe: both index streams are int32.")


def probe_audio_enc_int64():
    return audio_enc_probe("probe_audio_enc_int64", 314, np.full(18, -1), INT64,
                           np.full(18, 1023), INT64, "Probe: both index streams are int64.")


def probe_audio_enc_index_1024():
    return audio_enc_probe("probe_audio_enc_index_1024", 315, with_one(1024), INT64,
                           np.zeros(18), INT32, "Probe: one hubert index is 1024.")


def probe_audio_enc_index_minus2():
    return audio_enc_probe("probe_audio_enc_index_minus2", 316, np.zeros(18), INT64,
                           with_one(-2), INT32, "Probe: one beats index is -2.")


def probe_audio_enc_float_index():
    return audio_enc_probe("probe_audio_enc_float_index", 317, np.zeros(18), FLOAT,
                           np.zeros(18), INT32, "Probe: the hubert indices are floats.")


DEGENERATE_JOINT = 7


def probe_body_dec_degenerate():
    """Normalised zeros denormalise to the statistics' means: the rest pose. For joint 7 the value
    m11 (second column, second row) is set so that std x value + mean is exactly 0 in float, which
    leaves that column (m01, m11, m21) all zero."""
    mean, std = speech_tables.body_statistics()
    at = 9 + 6 * DEGENERATE_JOINT + 4
    value = np.float32(-mean[at] / std[at])
    # Step to the float whose product with the deviation cancels the mean exactly.
    for _ in range(4):
        rest = np.float32(np.float32(std[at] * value) + mean[at])
        if rest == 0:
            break
        value = np.nextafter(value, np.float32(np.inf) if rest < 0 else np.float32(-np.inf))
    assert np.float32(np.float32(std[at] * value) + mean[at]) == 0, "no exact cancellation"
    decoded = np.zeros((1, 12, 558), dtype="<f4")
    decoded[0, :, at] = value
    return fixed_outputs("probe_body_dec_degenerate", 318, BODY_DEC_INPUTS,
                         [("decoded_body", FLOAT, decoded)],
                         "Probe: one joint's rotation pair is degenerate in every frame.")


def probe_body_enc_nan():
    return fixed_outputs("probe_body_enc_nan", 319, BODY_ENC_INPUTS,
                         [("z", FLOAT, np.full((1, 9, 32), np.nan))],
                         "Probe: the body encoder's latent is NaN.")


def probe_body_enc_missing_input():
    return fixed_outputs("probe_body_enc_missing_input", 320,
                         [("feats", FLOAT, [1, 12, 558]), ("prefix_tokens", FLOAT, [1, 8, 256])],
                         [("z", FLOAT, np.zeros((1, 9, 32)))],
                         "Probe: the body encoder's input is not named `body_feats`.")


def probe_inbetween_short():
    return fixed_outputs("probe_inbetween_short", 321, INBETWEEN_INPUTS,
                         [("latents", FLOAT, np.zeros((1, 45, 31)))],
                         "Probe: the tail latents are one value short per step.")


PROBES = {
    "probe_missing_input.onnx": probe_missing_input,
    "probe_wrong_output_shape.onnx": probe_wrong_output_shape,
    "probe_wrong_element_type.onnx": probe_wrong_element_type,
    "probe_face_denoiser_nan.onnx": probe_face_denoiser_nan,
    "probe_body_denoiser_short.onnx": probe_body_denoiser_short,
    "probe_audio_enc_int32.onnx": probe_audio_enc_int32,
    "probe_audio_enc_int64.onnx": probe_audio_enc_int64,
    "probe_audio_enc_index_1024.onnx": probe_audio_enc_index_1024,
    "probe_audio_enc_index_minus2.onnx": probe_audio_enc_index_minus2,
    "probe_audio_enc_float_index.onnx": probe_audio_enc_float_index,
    "probe_body_dec_degenerate.onnx": probe_body_dec_degenerate,
    "probe_body_enc_nan.onnx": probe_body_enc_nan,
    "probe_body_enc_missing_input.onnx": probe_body_enc_missing_input,
    "probe_inbetween_short.onnx": probe_inbetween_short,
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
