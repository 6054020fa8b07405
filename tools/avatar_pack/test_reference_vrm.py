#!/usr/bin/python3
"""Checks the reference character against its rig table: reads ivra.vrm back (JSON chunk and
accessors) from a fresh run of the generator. Run by ctest as avatar_pack_reference_vrm."""

import copy
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import glb_writer  # noqa: E402
import make_reference_vrm as generator  # noqa: E402
from rig_math import (angle_between_degrees, v_add, v_dot, v_len, v_scale, v_sub,  # noqa: E402
                      world_transforms)

GENERATOR = os.path.join(HERE, "make_reference_vrm.py")
RIG = generator.load_rig(generator.RIG_FILE)
JOINTS = {joint["name"]: joint for joint in RIG["joints"]}


def generate(out, *options):
    return subprocess.run(["/usr/bin/python3", "-B", GENERATOR, "--out", out, *options],
                          capture_output=True, text=True, check=False)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def rest_world_positions():
    """Forward kinematics of the mirrored rest offsets (identity rest rotations)."""
    world = {}
    for joint in RIG["joints"]:
        offset = generator.mirrored(joint["restOffset"])
        parent = joint["parent"]
        world[joint["name"]] = offset if parent is None else v_add(world[parent], offset)
    return world


class ReferenceCharacter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        run = generate(cls.folder.name)
        assert run.returncode == 0, run.stderr
        cls.bytes = read(os.path.join(cls.folder.name, generator.VRM_FILE))
        cls.document, cls.binary = glb_writer.read_glb(cls.bytes)
        nodes = cls.document["nodes"]
        cls.index = {node["name"]: i for i, node in enumerate(nodes)}
        cls.rotations, cls.positions = world_transforms(nodes)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def world(self, node_name):
        return self.positions[self.index[node_name]]

    def node_of(self, joint):
        return joint["node"] or (generator.UPPER_CHEST_NODE if joint["name"] == "spine_05"
                                 else None)

    def test_rig_nodes_stand_at_the_mirrored_rest_layout(self):
        rest = rest_world_positions()
        for joint in RIG["joints"]:
            node = self.node_of(joint)
            parent = JOINTS.get(joint["parent"])
            if node is None or (parent and generator.is_finger(joint) and
                                generator.is_finger(parent)):
                continue
            for got, want in zip(self.world(node), rest[joint["name"]]):
                self.assertAlmostEqual(got, want, delta=1e-6, msg=node)

    def test_finger_segments_are_bent_keeping_their_length(self):
        bent = 0
        for joint in RIG["joints"]:
            parent = JOINTS.get(joint["parent"])
            if not (parent and generator.is_finger(joint) and generator.is_finger(parent)):
                continue
            bent += 1
            segment = v_sub(self.world(joint["node"]), self.world(parent["node"]))
            offset = generator.mirrored(joint["restOffset"])
            self.assertAlmostEqual(v_len(segment), v_len(offset), delta=1e-6, msg=joint["name"])
            self.assertAlmostEqual(angle_between_degrees(segment, offset), 15.0, delta=1e-3,
                                   msg=joint["name"])
        self.assertEqual(bent, 26)

    def test_every_rig_node_turns_at_bind(self):
        for name in generator.Rig(RIG).names:
            self.assertIn("rotation", self.document["nodes"][self.index[name]], name)

    def test_thighs_meet_the_clearance_preconditions(self):
        body = next(m for m in self.document["meshes"] if m["name"] == "Body")
        primitive = body["primitives"][0]
        joints = self.document["skins"][0]["joints"]
        rows = lambda attribute: glb_writer.accessor_rows(self.document, self.binary,
                                                          primitive["attributes"][attribute])
        positions, skin_joints, weights = rows("POSITION"), rows("JOINTS_0"), rows("WEIGHTS_0")
        for hip, knee in (("Hip_L", "Knee_L"), ("Hip_R", "Knee_R")):
            slot = joints.index(self.index[hip])
            start, end = self.world(hip), self.world(knee)
            axis = v_sub(end, start)
            length = v_len(axis)
            samples = []
            for position, vertex_joints, vertex_weights in zip(positions, skin_joints, weights):
                weight = sum(w for j, w in zip(vertex_joints, vertex_weights) if j == slot)
                if weight < 0.35:
                    continue
                along = v_dot(v_sub(position, start), axis) / length
                if 0.12 * length <= along <= 0.88 * length:
                    foot = v_add(start, v_scale(axis, along / length))
                    samples.append(v_len(v_sub(position, foot)))
            self.assertGreaterEqual(len(samples), 12, hip)
            self.assertGreater(max(samples), 0.04 * length, hip)
            self.assertLess(max(samples), 0.60 * length, hip)

    def test_refusal_rules(self):
        def doctor(change):
            document = copy.deepcopy(self.document)
            binary = bytearray(self.binary)
            change(document, binary)
            return document, bytes(binary)

        def rename(old, new):
            def change(document, _):
                next(n for n in document["nodes"] if n["name"] == old)["name"] = new
            return change

        def first_rotation_key(document, binary, scale):
            animation = document["animations"][0]
            channel = next(c for c in animation["channels"] if c["target"]["path"] == "rotation")
            accessor = document["accessors"][animation["samplers"][channel["sampler"]]["output"]]
            offset = document["bufferViews"][accessor["bufferView"]]["byteOffset"]
            key = struct.unpack_from("<4f", binary, offset)
            struct.pack_into("<4f", binary, offset, *(c * scale for c in key))

        def face_mesh(document):
            return next(m for m in document["meshes"] if m["name"] == "Face")

        cases = [
            ("a rig name missing", rename("Elbow_L", "Elbow"), "Elbow_L appears 0 times"),
            ("a rig name doubled", rename("Elbow_R", "Elbow_L"), "Elbow_L appears 2 times"),
            ("a quaternion key off unit length",
             lambda d, b: first_rotation_key(d, b, 1.00001), "not of unit length"),
            ("a face primitive short of targets",
             lambda d, b: face_mesh(d)["primitives"][1]["targets"].pop(), "fewer than 52 targets"),
            ("a long custom expression name",
             lambda d, b: d["extensions"]["VRMC_vrm"]["expressions"]["custom"].update(
                 {"x" * 129: {}}), "longer than 128"),
        ]
        generator.check_document(self.document, self.binary, RIG)
        for name, change, reason in cases:
            with self.subTest(name):
                document, binary = doctor(change)
                with self.assertRaises(generator.RefusedOutput) as refused:
                    generator.check_document(document, binary, RIG)
                self.assertIn(reason, str(refused.exception))

    def test_a_refused_run_writes_nothing(self):
        rig = copy.deepcopy(RIG)
        rig["joints"][33]["node"] = rig["joints"][11]["node"]  # Elbow_R named Elbow_L
        with tempfile.TemporaryDirectory() as folder:
            rig_path = os.path.join(folder, "rig.json")
            with open(rig_path, "w") as f:
                json.dump(rig, f)
            out = os.path.join(folder, "out")
            run = generate(out, "--rig", rig_path)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("refused", run.stderr)
            self.assertFalse(os.path.exists(out))

    def test_runs_are_identical_and_the_twin_differs(self):
        with tempfile.TemporaryDirectory() as again:
            self.assertEqual(generate(again).returncode, 0)
            for name in (generator.VRM_FILE, generator.TWIN_FILE, generator.RECORD_FILE):
                self.assertEqual(read(os.path.join(again, name)),
                                 read(os.path.join(self.folder.name, name)), name)
        twin = read(os.path.join(self.folder.name, generator.TWIN_FILE))
        self.assertNotEqual(hashlib.sha256(twin).digest(), hashlib.sha256(self.bytes).digest())
        record = json.loads(read(os.path.join(self.folder.name, generator.RECORD_FILE)))
        self.assertEqual(record, {"assetId": "ivra", "file": "ivra.vrm",
                                  "byteLength": len(self.bytes),
                                  "sha256": hashlib.sha256(self.bytes).hexdigest()})


if __name__ == "__main__":
    unittest.main()
