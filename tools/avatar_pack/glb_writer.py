"""Builds glTF 2.0 documents in memory and writes them as binary glTF (GLB) files.

Standard library only. The writer is deterministic: the JSON keeps the order in which the caller
added things, numbers are written by Python's shortest round-trip form, and nothing depends on time
or the machine. Every buffer view starts on a 4-byte boundary of the one embedded buffer; no `uri`
appears anywhere and no compression extension is used, so the file stands on its own.

GLB layout (little-endian):

    offset  size  field
    0       4     magic "glTF"
    4       4     container version 2
    8       4     total length of the file (a multiple of 4)
    12      4     JSON chunk length (padded with spaces to a multiple of 4)
    16      4     chunk type "JSON"
    20      n     JSON text
    20+n    4     BIN chunk length (padded with zero bytes to a multiple of 4)
    24+n    4     chunk type "BIN\\0"
    28+n    m     buffer bytes
"""

import json
import math
import struct

GLB_MAGIC = 0x46546C67  # "glTF"
CHUNK_JSON = 0x4E4F534A  # "JSON"
CHUNK_BIN = 0x004E4942  # "BIN\0"

# Accessor component types and their struct codes.
FLOAT = 5126
UNSIGNED_SHORT = 5123
UNSIGNED_INT = 5125
COMPONENT_CODES = {FLOAT: "f", UNSIGNED_SHORT: "H", UNSIGNED_INT: "I"}
TYPE_WIDTHS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}

# Buffer view targets.
ARRAY_BUFFER = 34962
ELEMENT_ARRAY_BUFFER = 34963

TRIANGLES = 4


def f32(value):
    """The single-precision value nearest to `value`, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


class GltfDocument:
    """One glTF document under construction: the JSON tree and its one binary buffer.

    Each add_* method appends one object and answers its index, so that callers wire nodes,
    meshes, skins and animations together by index as glTF does.
    """

    def __init__(self, generator="veltaro avatar_pack"):
        self.gltf = {"asset": {"version": "2.0", "generator": generator}}
        self.binary = bytearray()

    def _append(self, key, value):
        items = self.gltf.setdefault(key, [])
        items.append(value)
        return len(items) - 1

    def count(self, key):
        return len(self.gltf.get(key, []))

    # ---- data ----

    def add_buffer_view(self, data, target=None):
        while len(self.binary) % 4:
            self.binary.append(0)
        view = {"buffer": 0, "byteOffset": len(self.binary), "byteLength": len(data)}
        if target is not None:
            view["target"] = target
        self.binary.extend(data)
        return self._append("bufferViews", view)

    def add_accessor(self, rows, accessor_type, component_type=FLOAT, target=None, bounds=False):
        """Packs `rows` (each a sequence of the type's width, or plain numbers for SCALAR) into a
        buffer view of its own and answers the accessor. `bounds` adds min and max, which glTF
        requires for positions and for animation key times."""
        width = TYPE_WIDTHS[accessor_type]
        flat = []
        for row in rows:
            values = [row] if width == 1 and not isinstance(row, (list, tuple)) else list(row)
            if len(values) != width:
                raise ValueError("an accessor row of %d values for type %s" % (len(values),
                                                                                accessor_type))
            flat.extend(values)
        code = COMPONENT_CODES[component_type]
        if component_type == FLOAT:
            for value in flat:
                if not math.isfinite(value):
                    raise ValueError("a non-finite value in an accessor")
        data = struct.pack("<%d%s" % (len(flat), code), *flat)
        accessor = {
            "bufferView": self.add_buffer_view(data, target),
            "componentType": component_type,
            "count": len(flat) // width,
            "type": accessor_type,
        }
        if bounds:
            columns = [flat[i::width] for i in range(width)]
            as_stored = f32 if component_type == FLOAT else (lambda v: v)
            accessor["min"] = [as_stored(min(column)) for column in columns]
            accessor["max"] = [as_stored(max(column)) for column in columns]
        return self._append("accessors", accessor)

    # ---- scene graph ----

    def add_node(self, name, translation=None, rotation=None, mesh=None, skin=None):
        """A node with an optional local translation and rotation (x, y, z, w); identity parts
        are left out."""
        node = {"name": name}
        if translation is not None and any(v != 0 for v in translation):
            node["translation"] = [f32(v) for v in translation]
        if rotation is not None and tuple(rotation) != (0.0, 0.0, 0.0, 1.0):
            node["rotation"] = [f32(v) for v in rotation]
        if mesh is not None:
            node["mesh"] = mesh
        if skin is not None:
            node["skin"] = skin
        return self._append("nodes", node)

    def add_child(self, parent, child):
        self.gltf["nodes"][parent].setdefault("children", []).append(child)

    def node(self, index):
        return self.gltf["nodes"][index]

    def add_scene(self, roots, name="Scene"):
        index = self._append("scenes", {"name": name, "nodes": list(roots)})
        self.gltf["scene"] = index
        return index

    # ---- meshes, materials, skins ----

    def add_material(self, name, base_color=(0.8, 0.8, 0.8, 1.0), base_color_texture=None):
        """A material; `base_color_texture` is the index of a texture multiplied onto the base
        colour through the primitives' first texture coordinates."""
        pbr = {
            "baseColorFactor": [f32(v) for v in base_color],
            "metallicFactor": 0.0,
            "roughnessFactor": 1.0,
        }
        if base_color_texture is not None:
            pbr["baseColorTexture"] = {"index": base_color_texture}
        return self._append("materials", {"name": name, "pbrMetallicRoughness": pbr})

    # ---- images and textures ----

    def add_image(self, data, mime_type, name=None):
        """An image embedded in the buffer (a buffer view and a MIME type, never a URI)."""
        image = {}
        if name is not None:
            image["name"] = name
        image["bufferView"] = self.add_buffer_view(data)
        image["mimeType"] = mime_type
        return self._append("images", image)

    def add_texture(self, image):
        return self._append("textures", {"source": image})

    def add_primitive(self, positions, indices, material=None, normals=None, texcoords=None,
                      joints=None, weights=None, targets=None):
        """One triangle primitive (not yet part of a mesh): positions and normals as VEC3 rows,
        texture coordinates as VEC2 rows, indices as a flat list, joints and weights as VEC4 rows
        for skinning, targets as a list
        of morph targets, each a list of VEC3 position offsets or the index of an accessor already
        holding them (so that many targets can share one)."""
        attributes = {"POSITION": self.add_accessor(positions, "VEC3", target=ARRAY_BUFFER,
                                                    bounds=True)}
        if normals is not None:
            attributes["NORMAL"] = self.add_accessor(normals, "VEC3", target=ARRAY_BUFFER)
        if texcoords is not None:
            attributes["TEXCOORD_0"] = self.add_accessor(texcoords, "VEC2", target=ARRAY_BUFFER)
        if joints is not None:
            attributes["JOINTS_0"] = self.add_accessor(joints, "VEC4", UNSIGNED_SHORT,
                                                       target=ARRAY_BUFFER)
        if weights is not None:
            attributes["WEIGHTS_0"] = self.add_accessor(weights, "VEC4", target=ARRAY_BUFFER)
        index_type = UNSIGNED_SHORT if len(positions) <= 65535 else UNSIGNED_INT
        primitive = {
            "attributes": attributes,
            "indices": self.add_accessor(indices, "SCALAR", index_type,
                                         target=ELEMENT_ARRAY_BUFFER),
            "mode": TRIANGLES,
        }
        if material is not None:
            primitive["material"] = material
        if targets is not None:
            primitive["targets"] = [
                {"POSITION": offsets if isinstance(offsets, int) else
                 self.add_accessor(offsets, "VEC3", target=ARRAY_BUFFER, bounds=True)}
                for offsets in targets
            ]
        return primitive

    def add_mesh(self, name, primitives, target_names=None):
        mesh = {"name": name, "primitives": list(primitives)}
        if target_names is not None:
            mesh["extras"] = {"targetNames": list(target_names)}
            mesh["weights"] = [0.0] * len(target_names)
        return self._append("meshes", mesh)

    def add_skin(self, joints, inverse_bind_matrices, skeleton=None, name=None):
        """A skin over `joints` (node indices) with one column-major 4x4 inverse bind matrix per
        joint."""
        skin = {}
        if name is not None:
            skin["name"] = name
        skin["inverseBindMatrices"] = self.add_accessor(inverse_bind_matrices, "MAT4")
        if skeleton is not None:
            skin["skeleton"] = skeleton
        skin["joints"] = list(joints)
        return self._append("skins", skin)

    # ---- animations ----

    def add_animation(self, name, tracks):
        """An animation of linear tracks: each (node, path, times, values) with `path`
        "translation" or "rotation" and `values` rows of width 3 or 4."""
        samplers = []
        channels = []
        for node, path, times, values in tracks:
            accessor_type = "VEC4" if path == "rotation" else "VEC3"
            sampler = {
                "input": self.add_accessor(times, "SCALAR", bounds=True),
                "interpolation": "LINEAR",
                "output": self.add_accessor(values, accessor_type),
            }
            samplers.append(sampler)
            channels.append({"sampler": len(samplers) - 1, "target": {"node": node, "path": path}})
        return self._append("animations", {"name": name, "channels": channels,
                                           "samplers": samplers})

    # ---- extensions ----

    def add_extension(self, name, value, required=False):
        self.gltf.setdefault("extensions", {})[name] = value
        used = self.gltf.setdefault("extensionsUsed", [])
        if name not in used:
            used.append(name)
        if required:
            needed = self.gltf.setdefault("extensionsRequired", [])
            if name not in needed:
                needed.append(name)

    # ---- output ----

    def to_glb(self):
        document = dict(self.gltf)
        if self.binary:
            document["buffers"] = [{"byteLength": len(self.binary)}]
        return write_glb(document, bytes(self.binary))


def write_glb(document, binary):
    """The GLB bytes of a JSON document and its buffer."""
    text = json.dumps(document, ensure_ascii=True, separators=(",", ":"), allow_nan=False)
    json_chunk = text.encode("ascii")
    json_chunk += b" " * (-len(json_chunk) % 4)
    bin_chunk = binary + b"\0" * (-len(binary) % 4)
    total = 12 + 8 + len(json_chunk)
    if bin_chunk:
        total += 8 + len(bin_chunk)
    out = bytearray(struct.pack("<III", GLB_MAGIC, 2, total))
    out += struct.pack("<II", len(json_chunk), CHUNK_JSON) + json_chunk
    if bin_chunk:
        out += struct.pack("<II", len(bin_chunk), CHUNK_BIN) + bin_chunk
    assert len(out) == total and total % 4 == 0
    return bytes(out)


def read_glb(data):
    """The JSON document and the BIN chunk of GLB bytes (for checks and tests)."""
    magic, version, total = struct.unpack_from("<III", data, 0)
    if magic != GLB_MAGIC or version != 2 or total != len(data):
        raise ValueError("not a GLB 2 file of its own length")
    json_length, json_type = struct.unpack_from("<II", data, 12)
    if json_type != CHUNK_JSON:
        raise ValueError("the first chunk is not JSON")
    document = json.loads(data[20:20 + json_length].decode("utf-8"))
    binary = b""
    offset = 20 + json_length
    if offset < total:
        bin_length, bin_type = struct.unpack_from("<II", data, offset)
        if bin_type != CHUNK_BIN:
            raise ValueError("the second chunk is not BIN")
        binary = data[offset + 8:offset + 8 + bin_length]
    return document, binary


def accessor_rows(document, binary, index):
    """The rows of one accessor as tuples (numbers for SCALAR)."""
    accessor = document["accessors"][index]
    view = document["bufferViews"][accessor["bufferView"]]
    width = TYPE_WIDTHS[accessor["type"]]
    code = COMPONENT_CODES[accessor["componentType"]]
    count = accessor["count"] * width
    start = view.get("byteOffset", 0) + accessor.get("byteOffset", 0)
    flat = struct.unpack_from("<%d%s" % (count, code), binary, start)
    if width == 1:
        return list(flat)
    return [tuple(flat[i:i + width]) for i in range(0, count, width)]
