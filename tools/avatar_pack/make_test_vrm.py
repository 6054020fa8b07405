#!/usr/bin/python3
"""Writes the small generated humanoids: the avatar pack's VRM 1.0 and VRM 0.x files, and a
textured VRM 1.0 file for the page's loading tests.

usage: make_test_vrm.py --out DIR [--license-url URL]

All are a 17-node humanoid tree (hips, spine, chest, neck, head, the arms down to the hands, the
legs down to the feet) standing in a T pose, and one triangle. The pack's two carry no texture;
the textured one puts a 4 x 4 PNG, embedded in its buffer, on the triangle's base colour. None has
an extension beyond the VRM one, so the page's loader parses them offline. The bytes depend on
nothing but this script: running it twice writes identical files.

--license-url replaces the VRM 1.0 licence URL; only tests use it, to make a file the loader's
default settings refuse.
"""

import argparse
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import glb_writer  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "animation_pack"))

from make_animation_pack import write_if_changed  # noqa: E402

VRM1_FILE = "veltaro-basic.vrm"
VRM0_FILE = "veltaro-basic-v0.vrm"
TEXTURED_FILE = "veltaro-textured.vrm"
VRM1_LICENSE_URL = "https://vrm.dev/licenses/1.0/"
# The only look-at curve the loader reads without a warning: straight from 0 to 1.
LINEAR_DEGREE_MAP = {"curve": [0, 0, 0, 1, 1, 1, 1, 0], "xRange": 90, "yRange": 10}

# (humanoid bone, node name, parent bone, local translation with the left side at +X). The VRM 1.0
# file faces +Z with its left hand at +X; the 0.x file faces -Z, as 0.x exporters write a model, so
# everything in it (these translations and the triangle) is the 1.0 file turned half a turn about Y.
SKELETON = [
    ("hips", "Hips", None, (0.0, 0.95, 0.0)),
    ("spine", "Spine", "hips", (0.0, 0.1, 0.0)),
    ("chest", "Chest", "spine", (0.0, 0.15, 0.0)),
    ("neck", "Neck", "chest", (0.0, 0.2, 0.0)),
    ("head", "Head", "neck", (0.0, 0.1, 0.0)),
    ("leftUpperArm", "LeftUpperArm", "chest", (0.18, 0.15, 0.0)),
    ("leftLowerArm", "LeftLowerArm", "leftUpperArm", (0.28, 0.0, 0.0)),
    ("leftHand", "LeftHand", "leftLowerArm", (0.25, 0.0, 0.0)),
    ("rightUpperArm", "RightUpperArm", "chest", (-0.18, 0.15, 0.0)),
    ("rightLowerArm", "RightLowerArm", "rightUpperArm", (-0.28, 0.0, 0.0)),
    ("rightHand", "RightHand", "rightLowerArm", (-0.25, 0.0, 0.0)),
    ("leftUpperLeg", "LeftUpperLeg", "hips", (0.1, -0.05, 0.0)),
    ("leftLowerLeg", "LeftLowerLeg", "leftUpperLeg", (0.0, -0.42, 0.0)),
    ("leftFoot", "LeftFoot", "leftLowerLeg", (0.0, -0.4, 0.0)),
    ("rightUpperLeg", "RightUpperLeg", "hips", (-0.1, -0.05, 0.0)),
    ("rightLowerLeg", "RightLowerLeg", "rightUpperLeg", (0.0, -0.42, 0.0)),
    ("rightFoot", "RightFoot", "rightLowerLeg", (0.0, -0.4, 0.0)),
]


# The texture of the textured file: 4 x 4 RGB pixels in two warm colours, in a checker pattern.
TEXTURE_SIZE = 4
TEXTURE_COLOURS = ((230, 120, 40), (200, 90, 30))


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def texture_png():
    """The texture as PNG bytes. The pixel data is one stored (uncompressed) deflate block, so the
    bytes do not depend on the compressor of the machine's zlib, only on its checksums."""
    rows = b""
    for y in range(TEXTURE_SIZE):
        rows += b"\0"  # filter type None
        for x in range(TEXTURE_SIZE):
            rows += bytes(TEXTURE_COLOURS[(x + y) % 2])
    stored = b"\x01" + struct.pack("<HH", len(rows), len(rows) ^ 0xFFFF) + rows
    deflate = b"\x78\x01" + stored + struct.pack(">I", zlib.adler32(rows) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", TEXTURE_SIZE, TEXTURE_SIZE, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", deflate)
            + png_chunk(b"IEND", b""))


def turned(v):
    """`v` turned half a turn about Y: a point or direction of a model facing +Z as it is in the same
    model facing -Z. A rotation, so a triangle keeps its front: its normal turns with it, and so
    does the order of its corners as seen from the side it faces. (Adding 0.0 writes a zero as 0,
    not -0.)"""
    x, y, z = v
    return (-x + 0.0, y, -z + 0.0)


def build_humanoid(doc, faces_minus_z, textured=False):
    """Adds the skeleton and the triangle (with the texture on its base colour when `textured`),
    facing -Z when `faces_minus_z` and +Z otherwise; answers the scene's root nodes and the node
    of each humanoid bone."""
    placed = turned if faces_minus_z else (lambda v: v)
    nodes = {}
    for bone, name, parent, translation in SKELETON:
        nodes[bone] = doc.add_node(name, translation=placed(translation))
        if parent is not None:
            doc.add_child(nodes[parent], nodes[bone])
    if textured:
        texture = doc.add_texture(doc.add_image(texture_png(), "image/png", "Veltaro_Checker"))
        material = doc.add_material("Veltaro_Textured", (1.0, 1.0, 1.0, 1.0), texture)
        texcoords = [(0.0, 1.0), (1.0, 1.0), (0.5, 0.0)]
    else:
        material = doc.add_material("Veltaro_Basic", (0.55, 0.62, 0.74, 1.0))
        texcoords = None
    primitive = doc.add_primitive(
        # Counter-clockwise as seen from the side it faces, the front a renderer draws.
        positions=[placed(p) for p in ((-0.1, 1.0, 0.0), (0.1, 1.0, 0.0), (0.0, 1.2, 0.0))],
        normals=[placed((0.0, 0.0, 1.0))] * 3,
        texcoords=texcoords,
        indices=[0, 1, 2],
        material=material,
    )
    body = doc.add_node("Body", mesh=doc.add_mesh("Body", [primitive]))
    return [nodes["hips"], body], nodes


def vrm1_meta(name, license_url=VRM1_LICENSE_URL):
    """A VRM 1.0 meta record of ours: one author, free use and redistribution."""
    return {
        "name": name,
        "version": "1",
        "authors": ["Veltaro"],
        "licenseUrl": license_url,
        "avatarPermission": "everyone",
        "commercialUsage": "corporation",
        "creditNotation": "unnecessary",
        "allowRedistribution": True,
        "modification": "allowModificationRedistribution",
    }


def vrm1_document(license_url, textured=False):
    doc = glb_writer.GltfDocument()
    roots, nodes = build_humanoid(doc, faces_minus_z=False, textured=textured)
    doc.add_scene(roots)
    doc.add_extension("VRMC_vrm", {
        "specVersion": "1.0",
        "meta": vrm1_meta("Veltaro Textured" if textured else "Veltaro Basic", license_url),
        "humanoid": {"humanBones": {bone: {"node": nodes[bone]} for bone, _, _, _ in SKELETON}},
    })
    return doc


def vrm0_document():
    doc = glb_writer.GltfDocument()
    roots, nodes = build_humanoid(doc, faces_minus_z=True)
    doc.add_scene(roots)
    doc.add_extension("VRM", {
        "exporterVersion": "veltaro avatar_pack",
        "specVersion": "0.0",
        "meta": {
            "title": "Veltaro Basic (VRM 0)",
            "version": "1",
            "author": "Veltaro",
            "allowedUserName": "Everyone",
            "violentUssageName": "Disallow",
            "sexualUssageName": "Disallow",
            "commercialUssageName": "Allow",
            "licenseName": "CC0",
        },
        "humanoid": {
            "humanBones": [{"bone": bone, "node": nodes[bone], "useDefaultValues": True}
                           for bone, _, _, _ in SKELETON],
        },
        "firstPerson": {
            "firstPersonBone": nodes["head"],
            "firstPersonBoneOffset": {"x": 0.0, "y": 0.06, "z": 0.0},
            "meshAnnotations": [],
            "lookAtTypeName": "Bone",
            "lookAtHorizontalInner": LINEAR_DEGREE_MAP,
            "lookAtHorizontalOuter": LINEAR_DEGREE_MAP,
            "lookAtVerticalDown": LINEAR_DEGREE_MAP,
            "lookAtVerticalUp": LINEAR_DEGREE_MAP,
        },
        "blendShapeMaster": {"blendShapeGroups": []},
        "secondaryAnimation": {"boneGroups": [], "colliderGroups": []},
        "materialProperties": [],
    })
    return doc


def main(argv):
    parser = argparse.ArgumentParser(description="Writes the generated VRM humanoids.")
    parser.add_argument("--out", required=True, help="folder to write the files into")
    parser.add_argument("--license-url", default=VRM1_LICENSE_URL,
                        help="the VRM 1.0 licence URL (tests only)")
    args = parser.parse_args(argv[1:])
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, VRM1_FILE), vrm1_document(args.license_url).to_glb())
    write_if_changed(os.path.join(args.out, VRM0_FILE), vrm0_document().to_glb())
    write_if_changed(os.path.join(args.out, TEXTURED_FILE),
                     vrm1_document(args.license_url, textured=True).to_glb())


if __name__ == "__main__":
    main(sys.argv)
