"""Graphs of the nine stand-in speech models: exact tensor names, types and fixed shapes."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

FLOAT = TensorProto.FLOAT
INT32 = TensorProto.INT32
INT64 = TensorProto.INT64


class Graph:
    """A small builder: every weight comes from one seeded generator, so the bytes never vary."""

    def __init__(self, name, seed):
        self.name = name
        self.rng = np.random.RandomState(seed)
        self.inputs = []
        self.outputs = []
        self.nodes = []
        self.initializers = []
        self.counter = 0

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}_{self.counter}"

    def input(self, name, elem_type, shape):
        self.inputs.append(helper.make_tensor_value_info(name, elem_type, shape))
        return name

    def output(self, name, elem_type, shape):
        self.outputs.append(helper.make_tensor_value_info(name, elem_type, shape))

    def const(self, stem, array):
        name = self.fresh(stem)
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def weight(self, stem, shape, fan_in, gain=1.0):
        values = self.rng.standard_normal(shape) * (gain / np.sqrt(fan_in))
        return self.const(stem, values.astype("<f4"))

    def ints(self, stem, values):
        return self.const(stem, np.asarray(values, dtype="<i8"))

    def op(self, op_type, inputs, output=None, **attrs):
        out = output or self.fresh(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    # Composite steps used by several models.

    def project(self, value, fan_in, fan_out, stem, gain=1.0):
        return self.op("MatMul", [value, self.weight(stem, (fan_in, fan_out), fan_in, gain)])

    def time_mix(self, value, t_in, t_out, stem):
        """[1, t_in, D] -> [1, t_out, D]: each output step is a weighted blend of the input steps."""
        across = self.op("Transpose", [value], perm=[0, 2, 1])
        mixed = self.project(across, t_in, t_out, stem)
        return self.op("Transpose", [mixed], perm=[0, 2, 1])

    def sum_tanh(self, terms, width, output):
        """Adds the terms and a bias, then tanh: every output stays in [-1, 1]."""
        total = self.op("Add", [terms[0], self.weight("bias", (width,), 4.0)])
        for term in terms[1:]:
            total = self.op("Add", [total, term])
        return self.op("Tanh", [total], output=output)

    def model(self, role):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid("", OPSET)],
            ir_version=IR_VERSION,
            producer_name="veltaro-speech-stand-ins",
            producer_version="1",
        )
        model.doc_string = role
        onnx.checker.check_model(model, full_check=True)
        return model


def audio_proc():
    g = Graph("audio_proc", 101)
    audio = g.input("audio", FLOAT, [1, 18250])
    # 72 frames of 256 samples: the window is zero-padded at its end so every sample counts.
    padded = g.op("Pad", [audio, g.ints("pads", [0, 0, 0, 72 * 256 - 18250])], mode="constant")
    frames = g.op("Reshape", [padded, g.ints("shape", [1, 72, 256])])
    bands = g.project(frames, 256, 80, "filterbank", gain=4.0)
    bands = g.op("Add", [bands, g.weight("bias", (80,), 4.0)])
    bands = g.op("Tanh", [bands])
    g.op("Transpose", [bands], output="mel_spec", perm=[0, 2, 1])
    g.output("mel_spec", FLOAT, [1, 80, 72])
    return g.model("Stand-in audio front end: audio -> mel_spec.")


def audio_enc():
    g = Graph("audio_enc", 102)
    mel = g.input("mel_spec", FLOAT, [1, 80, 72])
    frames = g.op("Transpose", [mel], perm=[0, 2, 1])
    # Four mel frames make one token: 18 tokens per window.
    tokens = g.op("Reshape", [frames, g.ints("shape", [1, 18, 320])])
    one = g.ints("one", 1)
    for stream, index_type in (("hubert", INT64), ("beats", INT32)):
        hidden = g.project(tokens, 320, 256, f"{stream}_proj", gain=2.0)
        hidden = g.sum_tanh([hidden], 256, output=f"q_{stream}")
        logits = g.project(hidden, 256, 1025, f"{stream}_logits")
        # The argmax over 1025 classes minus one gives indices in -1..1023.
        best = g.op("ArgMax", [logits], axis=2, keepdims=0)
        name = f"idx_{stream}"
        if index_type == INT64:
            g.op("Sub", [best, one], output=name)
        else:
            shifted = g.op("Sub", [best, one])
            g.op("Cast", [shifted], output=name, to=INT32)
        g.output(f"q_{stream}", FLOAT, [1, 18, 256])
    g.output("idx_hubert", INT64, [1, 18])
    g.output("idx_beats", INT32, [1, 18])
    return g.model("Stand-in audio encoder: mel_spec -> q_hubert, q_beats, idx_hubert, idx_beats.")


def face_denoiser():
    g = Graph("face_denoiser", 103)
    x = g.input("x_t", FLOAT, [1, 12, 52])
    t = g.input("t", FLOAT, [1])
    history = g.input("history_feats", FLOAT, [1, 4, 52])
    q_hubert = g.input("q_hubert", FLOAT, [1, 18, 256])
    q_beats = g.input("q_beats", FLOAT, [1, 18, 256])
    style = g.input("style_ids", INT64, [1])
    terms = [
        g.project(x, 52, 52, "x_proj"),
        g.op("Mul", [t, g.weight("t_proj", (52,), 1.0)]),
        g.time_mix(g.project(history, 52, 52, "history_proj"), 4, 12, "history_mix"),
        g.time_mix(g.project(q_hubert, 256, 52, "hubert_proj"), 18, 12, "hubert_mix"),
        g.time_mix(g.project(q_beats, 256, 52, "beats_proj"), 18, 12, "beats_mix"),
        # Style indices 0..96 select one row each.
        g.op("Gather", [g.weight("style_table", (97, 52), 4.0), style], axis=0),
    ]
    g.sum_tanh(terms, 52, output="velocity")
    g.output("velocity", FLOAT, [1, 12, 52])
    return g.model("Stand-in face velocity field.")


def body_embedding():
    g = Graph("body_embedding", 104)
    pose = g.input("body_pose_vec", FLOAT, [1, 4, 558])
    hidden = g.op("Tanh", [g.op("Add", [g.project(pose, 558, 64, "pose_proj"),
                                        g.weight("bias", (64,), 4.0)])])
    per_frame = g.project(hidden, 64, 256, "frame_proj")
    spread = g.op("Unsqueeze", [per_frame, g.ints("axes", [2])])
    # Eight embeddings per history frame: one scale and offset per embedding slot.
    scaled = g.op("Mul", [spread, g.weight("slot_scale", (8, 256), 1.0)])
    shifted = g.op("Add", [scaled, g.weight("slot_bias", (8, 256), 4.0)])
    g.op("Tanh", [shifted], output="history_embed")
    g.output("history_embed", FLOAT, [1, 4, 8, 256])
    return g.model("Stand-in history embedding: body_pose_vec -> history_embed.")


def body_prefix_pooler():
    g = Graph("body_prefix_pooler", 105)
    embed = g.input("history_embed", FLOAT, [1, 4, 8, 256])
    by_slot = g.op("Transpose", [embed], perm=[0, 2, 1, 3])
    flat = g.op("Reshape", [by_slot, g.ints("shape", [1, 8, 1024])])
    g.sum_tanh([g.project(flat, 1024, 256, "pool_proj")], 256, output="prefix_tokens")
    g.output("prefix_tokens", FLOAT, [1, 8, 256])
    return g.model("Stand-in prefix pooler: history_embed -> prefix_tokens.")


def body_denoiser():
    g = Graph("body_denoiser", 106)
    x = g.input("x_t", FLOAT, [1, 9, 32])
    t = g.input("t", FLOAT, [1])
    prefix = g.input("prefix_tokens", FLOAT, [1, 8, 256])
    q_hubert = g.input("q_hubert", FLOAT, [1, 18, 256])
    q_beats = g.input("q_beats", FLOAT, [1, 18, 256])
    style = g.input("style_ids", INT64, [1])
    root_xz = g.input("cmd_root_xz", FLOAT, [1, 2])
    root_yaw = g.input("cmd_root_yaw", FLOAT, [1, 1])
    strength = g.input("cmd_strength", FLOAT, [1, 2])
    terms = [
        g.project(x, 32, 32, "x_proj"),
        g.op("Mul", [t, g.weight("t_proj", (32,), 1.0)]),
        g.time_mix(g.project(prefix, 256, 32, "prefix_proj"), 8, 9, "prefix_mix"),
        g.time_mix(g.project(q_hubert, 256, 32, "hubert_proj"), 18, 9, "hubert_mix"),
        g.time_mix(g.project(q_beats, 256, 32, "beats_proj"), 18, 9, "beats_mix"),
        # Style indices 0..82 select one row each.
        g.op("Gather", [g.weight("style_table", (83, 32), 4.0), style], axis=0),
        g.project(root_xz, 2, 32, "root_xz_proj"),
        g.project(root_yaw, 1, 32, "root_yaw_proj"),
        g.project(strength, 2, 32, "strength_proj"),
    ]
    g.sum_tanh(terms, 32, output="velocity")
    g.output("velocity", FLOAT, [1, 9, 32])
    return g.model("Stand-in body latent velocity field.")


def body_dec():
    g = Graph("body_dec", 107)
    z = g.input("z", FLOAT, [1, 9, 32])
    prefix = g.input("prefix_tokens", FLOAT, [1, 8, 256])
    terms = [
        g.time_mix(g.project(z, 32, 558, "z_proj"), 9, 12, "z_mix"),
        g.time_mix(g.project(prefix, 256, 558, "prefix_proj"), 8, 12, "prefix_mix"),
    ]
    # Normalised features in [-1, 1]: with the statistics' rotation deviations well below 1 the
    # two columns of every rotation stay far from zero and from each other after denormalising.
    g.sum_tanh(terms, 558, output="decoded_body")
    g.output("decoded_body", FLOAT, [1, 12, 558])
    return g.model("Stand-in body decoder: z, prefix_tokens -> decoded_body.")


def body_enc():
    g = Graph("body_enc", 108)
    feats = g.input("body_feats", FLOAT, [1, 12, 558])
    prefix = g.input("prefix_tokens", FLOAT, [1, 8, 256])
    terms = [
        g.time_mix(g.project(feats, 558, 32, "feats_proj"), 12, 9, "feats_mix"),
        g.time_mix(g.project(prefix, 256, 32, "prefix_proj"), 8, 9, "prefix_mix"),
    ]
    g.sum_tanh(terms, 32, output="z")
    g.output("z", FLOAT, [1, 9, 32])
    return g.model("Stand-in body encoder: body_feats, prefix_tokens -> z.")


def inbetween_c5():
    g = Graph("inbetween_c5", 109)
    x = g.input("x", FLOAT, [1, 45, 32])
    root = g.input("root_cond", FLOAT, [1, 3])
    start = g.input("start_window_cond", FLOAT, [1, 8, 256])
    end = g.input("end_window_cond", FLOAT, [1, 8, 256])
    terms = [
        g.project(x, 32, 32, "x_proj"),
        g.project(root, 3, 32, "root_proj"),
        g.time_mix(g.project(start, 256, 32, "start_proj"), 8, 45, "start_mix"),
        g.time_mix(g.project(end, 256, 32, "end_proj"), 8, 45, "end_mix"),
    ]
    g.sum_tanh(terms, 32, output="latents")
    g.output("latents", FLOAT, [1, 45, 32])
    return g.model("Stand-in in-between model: five 12-frame segment latents.")


BUILDERS = {
    "audio_proc.onnx": audio_proc,
    "audio_enc.onnx": audio_enc,
    "face_denoiser.onnx": face_denoiser,
    "body_embedding.onnx": body_embedding,
    "body_prefix_pooler.onnx": body_prefix_pooler,
    "body_denoiser.onnx": body_denoiser,
    "body_dec.onnx": body_dec,
    "body_enc.onnx": body_enc,
    "inbetween_c5.onnx": inbetween_c5,
}
