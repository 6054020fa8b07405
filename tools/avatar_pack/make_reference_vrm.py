#!/usr/bin/python3
"""Writes the reference character "Ivra": a small VRM 1.0 humanoid on the reference rig.

usage: make_reference_vrm.py --out DIR [--rig RIG_JSON]

Writes into DIR:
  ivra.vrm            the character, the avatar pack's default entry
  ivra-twin.vrm       the same character under another meta name, hence another digest
  reference-vrm.json  {assetId, file, byteLength, sha256} of ivra.vrm, for the page's pinned digest

The rig (reference_rig.json beside this script) lists the source skeleton's 61 joints with their
rest offsets, the rig node of each and its humanoid bone, and the 52 face channels. The character
stands in the rest layout with the offsets mirrored (x negated: it faces +Z with its left hand at
+X). So that a driver confusing local and world rotations fails visibly, every node carries a
small non-identity local rotation, and every finger segment below another finger joint is bent by
15 degrees at bind, so that no finger calibration is the identity.

Nothing is written when the result would break a rule the page checks (see check_document). The
bytes depend on nothing but the inputs: running it twice writes identical files.
"""

import argparse
import copy
import hashlib
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "animation_pack"))

import glb_writer  # noqa: E402
from glb_writer import f32  # noqa: E402
from make_animation_pack import write_if_changed  # noqa: E402
from make_test_vrm import vrm1_meta  # noqa: E402
from rig_math import (IDENTITY, inverse_rigid_matrix, q_axis_angle, q_conjugate, q_len,  # noqa: E402
                      q_mul, q_normalize, q_rotate, v_add, v_cross, v_normalize, v_scale, v_sub,
                      world_transforms)

RIG_FILE = os.path.join(HERE, "reference_rig.json")
ASSET_ID = "ivra"
VRM_FILE = "ivra.vrm"
TWIN_FILE = "ivra-twin.vrm"
RECORD_FILE = "reference-vrm.json"

FINGER_BEND_DEGREES = 15.0
UPPER_CHEST_NODE = "Chest_Upper"  # spine_05 has no rig node of its own
IDLE_CLIP = "Veltaro/idle/v1"
LISTENING_CLIP = "Veltaro/listening/v1"

# Limits of the page's checks that the output must keep.
UNIT_QUATERNION_TOLERANCE = 1e-6
FACE_CHANNEL_COUNT = 52
MAX_EXPRESSION_NAME = 128

# Humanoid names of the finger joints: (joint prefix, humanoid stem, segment names 01..03).
FINGER_BONES = [
    ("thumb", "Thumb", ("Metacarpal", "Proximal", "Distal")),
    ("index", "Index", ("Proximal", "Intermediate", "Distal")),
    ("middle", "Middle", ("Proximal", "Intermediate", "Distal")),
    ("ring", "Ring", ("Proximal", "Intermediate", "Distal")),
    ("pinky", "Little", ("Proximal", "Intermediate", "Distal")),
]

# Body tube radii in metres by rig node; everything else gets DEFAULT_RADIUS. The thighs are
# measured by the page's thigh clearance, which wants a radius within 4% to 60% of the thigh.
THIGH_RADIUS = 0.07
TUBE_RADII = {
    "Hip_L": THIGH_RADIUS, "Hip_R": THIGH_RADIUS, "Knee_L": 0.05, "Knee_R": 0.05,
    "Ankle_L": 0.04, "Ankle_R": 0.04, "Root_M": 0.11, "RootPart1_M": 0.1, "Spine1_M": 0.1,
    "Spine1Part1_M": 0.1, "Chest_M": 0.11, UPPER_CHEST_NODE: 0.06, "Neck_M": 0.04,
    "Scapula_L": 0.035, "Scapula_R": 0.035, "Shoulder_L": 0.04, "Shoulder_R": 0.04,
    "Elbow_L": 0.032, "Elbow_R": 0.032, "Wrist_L": 0.02, "Wrist_R": 0.02, "Hair_1": 0.008,
}
DEFAULT_RADIUS = 0.008  # fingers
TUBE_SIDES = 8
TUBE_RINGS = 5

# The head and its features, relative to Head_M's world position (metres).
HEAD_CENTRE = (0.0, 0.09, 0.01)
HEAD_RADII = (0.085, 0.11, 0.095)
EYE_CENTRE = (0.032, 0.085, 0.092)  # the left eye; the right one has x negated
EYE_SIZE = (0.03, 0.016, 0.01)
BROW_CENTRE = (0.034, 0.125, 0.095)
BROW_SIZE = (0.036, 0.006, 0.008)
JAW_DROP = 0.03
BROW_RAISE = 0.01


class RefusedOutput(Exception):
    """The document would break a rule the page checks; nothing is written."""


def f32v(values):
    return tuple(f32(v) for v in values)


def load_rig(path):
    with open(path, "rb") as f:
        return json.load(f)


def mirrored(offset):
    """A rest offset as single-precision values with x negated."""
    x, y, z = f32v(offset)
    return (-x, y, z)


def is_finger(joint):
    return 13 <= joint["index"] <= 30 or 35 <= joint["index"] <= 52


def humanoid_bone(joint):
    """The joint's humanoid bone: the table's, else a finger bone derived from its name."""
    if joint["humanoidBone"]:
        return joint["humanoidBone"]
    name = joint["name"]
    side = "left" if name.endswith("_l") else "right"
    for prefix, stem, segments in FINGER_BONES:
        for number, segment in zip(("01", "02", "03"), segments):
            if name == "%s_%s_%s" % (prefix, number, name[-1]):
                return side + stem + segment
    return None


def curl(joint):
    """The bend of a finger segment: about -Z on the left hand, +Z on the right, so that both
    curl downwards towards the palm of the T pose."""
    axis = (0.0, 0.0, -1.0) if joint["name"].endswith("_l") else (0.0, 0.0, 1.0)
    return q_axis_angle(axis, FINGER_BEND_DEGREES)


class Rig:
    """The rig's nodes in order: the rig nodes in joint order, then the eyes and the hair chain;
    each with its parent, its bind world position and the joint it stands for (if any)."""

    def __init__(self, rig):
        self.joints = rig["joints"]
        self.channels = rig["faceChannels"]
        by_name = {j["name"]: j for j in self.joints}
        self.names = []
        self.parent = {}
        self.world = {}
        self.joint_of = {}
        node_of_joint = {}
        joint_world = {}
        for joint in self.joints:
            parent_joint = by_name.get(joint["parent"]) if joint["parent"] else None
            offset = mirrored(joint["restOffset"])
            if parent_joint is None:
                joint_world[joint["name"]] = offset
            else:
                if is_finger(joint) and is_finger(parent_joint):
                    offset = q_rotate(curl(joint), offset)
                joint_world[joint["name"]] = v_add(joint_world[parent_joint["name"]], offset)
            name = joint["node"] or (UPPER_CHEST_NODE if joint["name"] == "spine_05" else None)
            if name is None:
                continue
            node_of_joint[joint["name"]] = name
            ancestor = parent_joint
            while ancestor is not None and ancestor["name"] not in node_of_joint:
                ancestor = by_name.get(ancestor["parent"])
            self._add(name, node_of_joint[ancestor["name"]] if ancestor else None,
                      joint_world[joint["name"]], joint)
        head = self.world["Head_M"]
        left_eye = v_add(head, v_add(EYE_CENTRE, (0.0, 0.0, -0.012)))
        self._add("Eye_L", "Head_M", left_eye)
        self._add("Eye_R", "Head_M", (2 * head[0] - left_eye[0], left_eye[1], left_eye[2]))
        self._add("Hair_1", "Head_M", v_add(head, (0.0, 0.17, -0.07)))
        self._add("Hair_2", "Hair_1", v_add(head, (0.0, 0.09, -0.13)))

    def _add(self, name, parent, world, joint=None):
        if name in self.world:
            raise RefusedOutput("rig node %s appears 2 times" % name)
        self.names.append(name)
        self.parent[name] = parent
        self.world[name] = world
        if joint is not None:
            self.joint_of[name] = joint

    def children(self, name):
        return [n for n in self.names if self.parent[n] == name]


def bind_rotation(order):
    """A few degrees about an axis that cycles through x, y and z with the node's order."""
    axis = [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)][order % 3]
    return f32v(q_axis_angle(axis, 2.0 + order % 4))


def tube(p0, p1, radius):
    """An open tube of TUBE_SIDES sides and TUBE_RINGS rings from p0 to p1: positions, normals
    and triangle indices."""
    direction = v_normalize(v_sub(p1, p0))
    helper = (0.0, 0.0, 1.0) if abs(direction[2]) < 0.9 else (1.0, 0.0, 0.0)
    u = v_normalize(v_cross(direction, helper))
    w = v_cross(direction, u)
    positions, normals, indices = [], [], []
    for ring in range(TUBE_RINGS):
        centre = v_add(p0, v_scale(v_sub(p1, p0), ring / (TUBE_RINGS - 1)))
        for side in range(TUBE_SIDES):
            angle = 2 * math.pi * side / TUBE_SIDES
            normal = v_add(v_scale(u, math.cos(angle)), v_scale(w, math.sin(angle)))
            positions.append(v_add(centre, v_scale(normal, radius)))
            normals.append(normal)
    for ring in range(TUBE_RINGS - 1):
        for side in range(TUBE_SIDES):
            a = ring * TUBE_SIDES + side
            b = ring * TUBE_SIDES + (side + 1) % TUBE_SIDES
            indices += [a, a + TUBE_SIDES, b, b, a + TUBE_SIDES, b + TUBE_SIDES]
    return positions, normals, indices


def box(centre, size):
    """The eight corners of an axis-aligned box (the top four last) and its twelve triangles."""
    cx, cy, cz = centre
    hx, hy, hz = (s / 2 for s in size)
    positions = [(cx + sx * hx, cy + sy * hy, cz + sz * hz)
                 for sy in (-1, 1) for sz in (-1, 1) for sx in (-1, 1)]
    faces = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    indices = []
    for a, b, c, d in faces:
        indices += [a, b, c, a, c, d]
    return positions, indices


def ellipsoid(centre, radii, segments=10, rings=8):
    positions, normals, indices = [], [], []
    for ring in range(rings + 1):
        polar = math.pi * ring / rings
        for segment in range(segments):
            azimuth = 2 * math.pi * segment / segments
            n = (math.sin(polar) * math.sin(azimuth), math.cos(polar),
                 math.sin(polar) * math.cos(azimuth))
            positions.append(tuple(c + r * v for c, r, v in zip(centre, radii, n)))
            normals.append(n)
    for ring in range(rings):
        for segment in range(segments):
            a = ring * segments + segment
            b = ring * segments + (segment + 1) % segments
            indices += [a, b, a + segments, b, b + segments, a + segments]
    return positions, normals, indices


class Builder:
    def __init__(self, rig_json, name):
        self.rig = Rig(rig_json)
        self.doc = glb_writer.GltfDocument()
        self.name = name
        self.node = {}

    # ---- the skeleton ----

    def add_skeleton(self):
        doc, rig = self.doc, self.rig
        armature = doc.add_node("Armature")
        world_rotation = {None: IDENTITY}
        world_position = {None: (0.0, 0.0, 0.0)}
        for order, name in enumerate(rig.names):
            parent = rig.parent[name]
            local_rotation = bind_rotation(order)
            parent_rotation = world_rotation[parent]
            # The translation that keeps the world position under the rotated parents.
            local_translation = q_rotate(q_conjugate(parent_rotation),
                                         v_sub(rig.world[name], world_position[parent]))
            self.node[name] = doc.add_node(name, translation=local_translation,
                                           rotation=local_rotation)
            doc.add_child(self.node[parent] if parent else armature, self.node[name])
            world_rotation[name] = q_mul(parent_rotation, local_rotation)
            world_position[name] = rig.world[name]
        self.armature = armature

    def add_skin(self):
        doc = self.doc
        # Bind matrices from the values as stored, so that they match what a reader computes.
        rotations, positions = world_transforms(doc.gltf["nodes"])
        joints = [self.node[name] for name in self.rig.names]
        self.slot = {name: i for i, name in enumerate(self.rig.names)}
        matrices = [inverse_rigid_matrix(q_normalize(rotations[j]), positions[j]) for j in joints]
        self.skin = doc.add_skin(joints, matrices, skeleton=self.node["Root_M"], name="Ivra")
        self.bind_world = {name: positions[self.node[name]] for name in self.rig.names}

    # ---- meshes ----

    def skinned(self, positions, joint):
        count = len(positions)
        return [(self.slot[joint], 0, 0, 0)] * count, [(1.0, 0.0, 0.0, 0.0)] * count

    def add_body(self):
        doc, rig = self.doc, self.rig
        positions, normals, indices, joints = [], [], [], []
        bones = [(n, rig.children(n)[0]) for n in rig.names
                 if n in rig.joint_of and n != "Head_M" and rig.children(n)]
        bones.append(("Hair_1", "Hair_2"))
        for joint, child in bones:
            p, n, i = tube(self.bind_world[joint], self.bind_world[child],
                           TUBE_RADII.get(joint, DEFAULT_RADIUS))
            base = len(positions)
            positions += p
            normals += n
            indices += [base + k for k in i]
            joints += [(self.slot[joint], 0, 0, 0)] * len(p)
        material = doc.add_material("Ivra_Body", (0.62, 0.66, 0.78, 1.0))
        primitive = doc.add_primitive(positions, indices, material, normals=normals, joints=joints,
                                      weights=[(1.0, 0.0, 0.0, 0.0)] * len(positions))
        node = doc.add_node("Body", mesh=doc.add_mesh("Body", [primitive]), skin=self.skin)
        return node

    def face_targets(self, positions, moves):
        """The 52 targets of one face primitive: `moves` maps a channel to its offsets; every
        other channel shares one zero target."""
        zero = self.doc.add_accessor([(0.0, 0.0, 0.0)] * len(positions), "VEC3",
                                     target=glb_writer.ARRAY_BUFFER, bounds=True)
        return [moves.get(channel, zero) for channel in self.rig.channels]

    def add_face(self):
        doc = self.doc
        head = self.bind_world["Head_M"]

        # The head; jawOpen lowers its chin.
        centre = v_add(head, HEAD_CENTRE)
        positions, normals, indices = ellipsoid(centre, HEAD_RADII)
        chin_line = centre[1] - 0.6 * HEAD_RADII[1]
        jaw = [(0.0, -JAW_DROP, 0.0) if p[1] <= chin_line and p[2] >= centre[2] else (0.0, 0.0, 0.0)
               for p in positions]
        joints, weights = self.skinned(positions, "Head_M")
        head_primitive = doc.add_primitive(
            positions, indices, doc.add_material("Ivra_Head", (0.94, 0.92, 0.89, 1.0)),
            normals=normals, joints=joints, weights=weights,
            targets=self.face_targets(positions, {"jawOpen": jaw}))

        # Eyes below 0.6 of the head's height, brows above; the blinks close the eye boxes and
        # browInnerUp raises the brows.
        positions, indices = [], []
        moves = {"eyeBlinkLeft": [], "eyeBlinkRight": [], "browInnerUp": []}
        parts = [("eyeBlinkLeft", EYE_CENTRE, EYE_SIZE), ("eyeBlinkRight", EYE_CENTRE, EYE_SIZE),
                 ("browInnerUp", BROW_CENTRE, BROW_SIZE), ("browInnerUp", BROW_CENTRE, BROW_SIZE)]
        for number, (channel, offset, size) in enumerate(parts):
            x = offset[0] if number % 2 == 0 else -offset[0]
            corners, faces = box(v_add(head, (x, offset[1], offset[2])), size)
            base = len(positions)
            positions += corners
            indices += [base + k for k in faces]
            for index, _ in enumerate(corners):
                for name in moves:
                    if name != channel:
                        move = (0.0, 0.0, 0.0)
                    elif channel == "browInnerUp":
                        move = (0.0, BROW_RAISE, 0.0)
                    else:
                        move = (0.0, -size[1], 0.0) if index >= 4 else (0.0, 0.0, 0.0)
                    moves[name].append(move)
        joints, weights = self.skinned(positions, "Head_M")
        eyes_primitive = doc.add_primitive(
            positions, indices, doc.add_material("Ivra_Eyes", (0.23, 0.47, 0.84, 1.0)),
            joints=joints, weights=weights, targets=self.face_targets(positions, moves))

        # A plate in front of the eyes.
        y = head[1] + EYE_CENTRE[1]
        z = head[2] + EYE_CENTRE[2] + EYE_SIZE[2]
        positions = [(head[0] - 0.06, y - 0.02, z), (head[0] + 0.06, y - 0.02, z),
                     (head[0] + 0.06, y + 0.02, z), (head[0] - 0.06, y + 0.02, z)]
        joints, weights = self.skinned(positions, "Head_M")
        shadow = doc.add_material("Ivra_EyesShadow", (0.1, 0.1, 0.15, 0.3))
        doc.gltf["materials"][shadow]["alphaMode"] = "BLEND"
        overlay_primitive = doc.add_primitive(
            positions, [0, 1, 2, 0, 2, 3], shadow, joints=joints, weights=weights,
            targets=self.face_targets(positions, {}))

        target_names = ["Face." + channel for channel in self.rig.channels]
        mesh = doc.add_mesh("Face", [head_primitive, eyes_primitive, overlay_primitive],
                            target_names=target_names)
        return doc.add_node("Face", mesh=mesh, skin=self.skin)

    # ---- clips ----

    def clip_rotation(self, name, delta):
        """The local rotation of `name` when its bind world rotation is turned by `delta` (a
        rotation in the bind frame, carried along by the node's animated parents)."""
        nodes = self.doc.gltf["nodes"]
        rotations, _ = world_transforms(nodes)
        own = rotations[self.node[name]]
        parent = self.rig.parent[name]
        parent_rotation = rotations[self.node[parent]] if parent else IDENTITY
        return f32v(q_normalize(q_mul(q_conjugate(parent_rotation), q_mul(delta, own))))

    def add_clips(self):
        nodes = self.doc.gltf["nodes"]

        def keys(duration, value_at):
            """Keys every 0.5 s; the last repeats the first so that the loop closes exactly."""
            times = [k * 0.5 for k in range(int(duration / 0.5) + 1)]
            values = [value_at(t) for t in times[:-1]]
            return times, values + [values[0]]

        def wave(t, period, phase=0.0):
            return math.sin(2 * math.pi * t / period + phase)

        def rotation_track(name, duration, delta_at):
            times, values = keys(duration, lambda t: self.clip_rotation(name, delta_at(t)))
            return (self.node[name], "rotation", times, values)

        z = (0.0, 0.0, 1.0)
        y = (0.0, 1.0, 0.0)
        x = (1.0, 0.0, 0.0)
        root = nodes[self.node["Root_M"]].get("translation", [0.0, 0.0, 0.0])
        idle = [
            rotation_track("Shoulder_L", 4.0, lambda t: q_axis_angle(z, -65.0 + 3.0 * wave(t, 4.0))),
            rotation_track("Shoulder_R", 4.0, lambda t: q_axis_angle(z, 65.0 - 3.0 * wave(t, 4.0))),
            rotation_track("Elbow_L", 4.0, lambda t: q_axis_angle(y, -8.0 - 2.0 * wave(t, 4.0))),
            rotation_track("Elbow_R", 4.0, lambda t: q_axis_angle(y, 8.0 + 2.0 * wave(t, 4.0))),
            rotation_track("Spine1_M", 4.0, lambda t: q_axis_angle(z, 1.5 * wave(t, 4.0))),
            rotation_track(UPPER_CHEST_NODE, 4.0, lambda t: q_axis_angle(x, 1.0 * wave(t, 4.0, 1.0))),
            rotation_track("Neck_M", 4.0, lambda t: q_axis_angle(x, 2.0 * wave(t, 4.0, 2.0))),
            rotation_track("Head_M", 4.0, lambda t: q_axis_angle(y, 3.0 * wave(t, 4.0, 0.5))),
        ]
        times, values = keys(4.0, lambda t: f32v((root[0], root[1] + 0.005 * wave(t, 4.0), root[2])))
        idle.append((self.node["Root_M"], "translation", times, values))
        self.doc.add_animation(IDLE_CLIP, idle)
        listening = [rotation_track("Neck_M", 2.0, lambda t: q_axis_angle(z, 4.0 * wave(t, 2.0)))]
        self.doc.add_animation(LISTENING_CLIP, listening)

    # ---- the VRM extensions ----

    def add_vrm(self, face_node):
        doc, rig = self.doc, self.rig
        human_bones = {}
        for name in rig.names:
            joint = rig.joint_of.get(name)
            bone = humanoid_bone(joint) if joint else None
            if bone:
                human_bones[bone] = {"node": self.node[name]}
        human_bones["leftEye"] = {"node": self.node["Eye_L"]}
        human_bones["rightEye"] = {"node": self.node["Eye_R"]}

        def bind(*indices):
            return {"morphTargetBinds": [{"node": face_node, "index": i, "weight": 1.0}
                                         for i in indices],
                    "isBinary": False, "overrideBlink": "none", "overrideLookAt": "none",
                    "overrideMouth": "none"}

        channel_index = {c: i for i, c in enumerate(rig.channels)}
        range_map = {"inputMaxValue": 90.0, "outputScale": 10.0}
        doc.add_extension("VRMC_vrm", {
            "specVersion": "1.0",
            "meta": vrm1_meta(self.name),
            "humanoid": {"humanBones": human_bones},
            "expressions": {
                "preset": {"happy": bind(channel_index["mouthSmileLeft"],
                                         channel_index["mouthSmileRight"])},
                "custom": {c: bind(i) for i, c in enumerate(rig.channels)},
            },
            "lookAt": {
                "offsetFromHeadBone": [0.0, 0.06, 0.0],
                "type": "bone",
                "rangeMapHorizontalInner": range_map,
                "rangeMapHorizontalOuter": range_map,
                "rangeMapVerticalDown": range_map,
                "rangeMapVerticalUp": range_map,
            },
        })
        doc.add_extension("VRMC_springBone", {
            "specVersion": "1.0",
            "colliders": [{"node": self.node["Head_M"],
                           "shape": {"sphere": {"offset": [0.0, 0.09, 0.0], "radius": 0.1}}}],
            "colliderGroups": [{"name": "Head", "colliders": [0]}],
            "springs": [{
                "name": "Hair",
                "joints": [{"node": self.node[n], "hitRadius": 0.01, "stiffness": 1.0,
                            "gravityPower": 0.0, "gravityDir": [0.0, -1.0, 0.0],
                            "dragForce": 0.4} for n in ("Hair_1", "Hair_2")],
                "colliderGroups": [0],
            }],
        })

    def build(self):
        self.add_skeleton()
        self.add_skin()
        body = self.add_body()
        face = self.add_face()
        self.add_clips()
        self.doc.add_scene([self.armature, body, face])
        self.add_vrm(face)
        return self.doc


# ---- the rules the page checks ----

def check_document(document, binary, rig):
    """Raises RefusedOutput naming the first rule the document breaks."""
    names = [node.get("name") for node in document.get("nodes", [])]
    for joint in rig["joints"]:
        if joint["node"] is not None and names.count(joint["node"]) != 1:
            raise RefusedOutput("rig node %s appears %d times" % (joint["node"],
                                                                 names.count(joint["node"])))
    for animation in document.get("animations", []):
        for channel in animation["channels"]:
            if channel["target"]["path"] != "rotation":
                continue
            sampler = animation["samplers"][channel["sampler"]]
            for key in glb_writer.accessor_rows(document, binary, sampler["output"]):
                if abs(q_len(key) - 1.0) > UNIT_QUATERNION_TOLERANCE:
                    raise RefusedOutput("a rotation key of %s is not of unit length"
                                        % animation["name"])
    face = [mesh for mesh in document.get("meshes", []) if mesh["name"] == "Face"]
    if len(face) != 1:
        raise RefusedOutput("there is no single face mesh")
    if len(face[0].get("extras", {}).get("targetNames", [])) < FACE_CHANNEL_COUNT:
        raise RefusedOutput("the face mesh names fewer than %d targets" % FACE_CHANNEL_COUNT)
    for primitive in face[0]["primitives"]:
        if len(primitive.get("targets", [])) < FACE_CHANNEL_COUNT:
            raise RefusedOutput("a face primitive has fewer than %d targets" % FACE_CHANNEL_COUNT)
    vrm = document.get("extensions", {}).get("VRMC_vrm", {})
    for name in vrm.get("expressions", {}).get("custom", {}):
        if len(name) > MAX_EXPRESSION_NAME:
            raise RefusedOutput("a custom expression name is longer than %d characters"
                                % MAX_EXPRESSION_NAME)


def glb_of(doc, rig_json):
    document = dict(doc.gltf)
    binary = bytes(doc.binary)
    check_document(document, binary, rig_json)
    return doc.to_glb()


def main(argv):
    parser = argparse.ArgumentParser(description="Writes the reference character Ivra.")
    parser.add_argument("--out", required=True, help="folder to write the files into")
    parser.add_argument("--rig", default=RIG_FILE, help="the rig table (tests only)")
    args = parser.parse_args(argv[1:])
    rig_json = load_rig(args.rig)

    try:
        doc = Builder(rig_json, "Ivra").build()
        twin = copy.deepcopy(doc)
        twin.gltf["extensions"]["VRMC_vrm"]["meta"]["name"] = "Ivra Twin"
        main_bytes = glb_of(doc, rig_json)
        twin_bytes = glb_of(twin, rig_json)
    except RefusedOutput as refusal:
        sys.stderr.write("make_reference_vrm: refused: %s\n" % refusal)
        return 1

    record = {
        "assetId": ASSET_ID,
        "file": VRM_FILE,
        "byteLength": len(main_bytes),
        "sha256": hashlib.sha256(main_bytes).hexdigest(),
    }
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, VRM_FILE), main_bytes)
    write_if_changed(os.path.join(args.out, TWIN_FILE), twin_bytes)
    write_if_changed(os.path.join(args.out, RECORD_FILE),
                     (json.dumps(record, indent=2) + "\n").encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
