#!/usr/bin/python3
"""Lays out the avatar pack beside the client and writes its catalog and the catalog's digest.

usage: make_avatar_pack.py VRM_DIR PACK_DIR DIGEST_HEADER

VRM_DIR holds the generated character files (make_reference_vrm.py, make_test_vrm.py). Each listed file is copied into
PACK_DIR as "avatars/<assetId>/<assetRevision>.vrm", a real file of its own, then measured and
hashed from the copy, so that the catalog "avatar-catalog.json" describes exactly the bytes in the
pack. The catalog's own SHA-256 goes into DIGEST_HEADER, which the client compiles in: the pack
can only change together with the client.
"""

import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "animation_pack"))

from make_animation_pack import (copy_as_own_file, measure, write_digest_header,  # noqa: E402
                                 write_if_changed)

CATALOG_NAME = "avatar-catalog.json"
CATALOG_LIMIT = 65536
MIN_BYTES = 20
MAX_BYTES = 134217728  # 128 MiB
TOTAL_LIMIT = 536870912  # 512 MiB

# The bundled characters, all generated placeholders, in catalog order:
# (assetId, assetRevision, file in VRM_DIR, metaVersion, displayName).
ENTRIES = [
    ("ivra", 1, "ivra.vrm", "1", "Ivra"),
    ("veltaro-basic", 1, "veltaro-basic.vrm", "1", "Veltaro Basic"),
    ("veltaro-basic-v0", 1, "veltaro-basic-v0.vrm", "0", "Veltaro Basic (VRM 0.x)"),
]
# The reference character, the only one the page moves with speech.
DEFAULT_ASSET_ID = "ivra"


def fail(message):
    sys.stderr.write("make_avatar_pack: " + message + "\n")
    sys.exit(1)


def check_glb_header(path, size):
    with open(path, "rb") as f:
        header = f.read(12)
    if len(header) < 12 or struct.unpack("<4sII", header) != (b"glTF", 2, size):
        fail(path + " is not a GLB 2 file of its own length")


def main(argv):
    if len(argv) != 4:
        fail("usage: make_avatar_pack.py VRM_DIR PACK_DIR DIGEST_HEADER")
    vrm_dir, pack_dir, header_path = argv[1:]

    avatars = []
    total = 0
    for asset_id, revision, file_name, meta_version, display_name in ENTRIES:
        relative_path = "avatars/%s/%d.vrm" % (asset_id, revision)
        target = os.path.join(pack_dir, relative_path)
        copy_as_own_file(os.path.join(vrm_dir, file_name), target, 0o644)
        size, sha256 = measure(target)
        if size < MIN_BYTES or size > MAX_BYTES or size % 4:
            fail("%s has %d bytes, which no catalog entry may list" % (file_name, size))
        check_glb_header(target, size)
        total += size
        avatars.append({
            "assetId": asset_id,
            "assetRevision": revision,
            "displayName": display_name,
            "distribution": "redistributable",
            "vrm": {
                "relativePath": relative_path,
                "byteLength": size,
                "sha256": sha256,
                "metaVersion": meta_version,
            },
            "motion": {"state": "unconfigured"},
        })
    if total > TOTAL_LIMIT:
        fail("the characters hold %d bytes together, more than %d" % (total, TOTAL_LIMIT))

    catalog = {"schemaVersion": 1, "defaultAssetId": DEFAULT_ASSET_ID, "avatars": avatars}
    catalog_bytes = (json.dumps(catalog, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    if len(catalog_bytes) > CATALOG_LIMIT:
        fail("the catalog has %d bytes, more than %d" % (len(catalog_bytes), CATALOG_LIMIT))
    write_if_changed(os.path.join(pack_dir, CATALOG_NAME), catalog_bytes)

    write_digest_header(header_path, "tools/avatar_pack/make_avatar_pack.py",
                        "the avatar pack's catalog", "client::avatar::generated", catalog_bytes)

if __name__ == "__main__":
    main(sys.argv)
