#!/usr/bin/python3
"""Lays out the animation pack beside the client and writes its catalog and the catalog's digest.

usage: make_animation_pack.py WORKER_DIR SPEECH_DIGESTS PACK_DIR DIGEST_HEADER

WORKER_DIR holds the built worker `morvek`, `libonnxruntime.so` and `speech-resources/v1/`;
SPEECH_DIGESTS is the list the speech-resource generator recorded for those eleven files. Every
file is copied into PACK_DIR as a real file of its own (a fresh inode with one name, never a link),
then measured and hashed from the copy, so the catalog describes exactly the bytes that lie in the
pack. The catalog's own SHA-256 goes into DIGEST_HEADER, which the client compiles in.
"""

import hashlib
import json
import os
import shutil
import sys

PROGRAM_LIMIT = 33554432  # 32 MiB
MODEL_LIMIT = 67108864  # 64 MiB
MODELS_TOTAL_LIMIT = 167772160  # 160 MiB
ALL_TOTAL_LIMIT = 234881024  # 224 MiB

# (path inside the pack, kind, exact size or None); the order is the catalog's.
PACK_FILES = [
    ("morvek", "program", None),
    ("libonnxruntime.so", "program", None),
    ("speech-resources/v1/audio_proc.onnx", "model", None),
    ("speech-resources/v1/audio_enc.onnx", "model", None),
    ("speech-resources/v1/face_denoiser.onnx", "model", None),
    ("speech-resources/v1/body_embedding.onnx", "model", None),
    ("speech-resources/v1/body_prefix_pooler.onnx", "model", None),
    ("speech-resources/v1/body_denoiser.onnx", "model", None),
    ("speech-resources/v1/body_dec.onnx", "model", None),
    ("speech-resources/v1/body_enc.onnx", "model", None),
    ("speech-resources/v1/inbetween_c5.onnx", "model", None),
    ("speech-resources/v1/raduvuza_stats.bin", "stats", 4900),
    ("speech-resources/v1/raduvuza_codebook.bin", "codebook", 2099220),
]


def fail(message):
    sys.stderr.write("make_animation_pack: " + message + "\n")
    sys.exit(1)


def copy_as_own_file(source, target, mode):
    """Copies into a temporary name beside the target and renames it over, so that the target is
    always a new file with a single name, whatever lay there before."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    temporary = target + ".partial"
    if os.path.lexists(temporary):
        os.unlink(temporary)
    shutil.copyfile(source, temporary, follow_symlinks=True)
    os.chmod(temporary, mode)
    os.replace(temporary, target)


def measure(path):
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            digest.update(block)
            size += len(block)
    return size, digest.hexdigest()


def write_if_changed(path, data):
    """Leaves an unchanged file alone, so that what depends on it is not rebuilt."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".partial"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def main(argv):
    if len(argv) != 5:
        fail("usage: make_animation_pack.py WORKER_DIR SPEECH_DIGESTS PACK_DIR DIGEST_HEADER")
    worker_dir, digests_path, pack_dir, header_path = argv[1:]

    with open(digests_path, "rb") as f:
        recorded = {entry["relativePath"]: entry for entry in json.load(f)["files"]}

    entries = []
    models_total = 0
    all_total = 0
    for relative_path, kind, exact_size in PACK_FILES:
        source = os.path.join(worker_dir, relative_path)
        target = os.path.join(pack_dir, relative_path)
        mode = 0o755 if relative_path == "morvek" else 0o644
        copy_as_own_file(source, target, mode)
        size, sha256 = measure(target)

        if size == 0:
            fail(relative_path + " is empty")
        if kind == "program" and size > PROGRAM_LIMIT:
            fail("%s has %d bytes, more than a program may" % (relative_path, size))
        if kind == "model" and size > MODEL_LIMIT:
            fail("%s has %d bytes, more than a model may" % (relative_path, size))
        if exact_size is not None and size != exact_size:
            fail("%s has %d bytes, not %d" % (relative_path, size, exact_size))
        if relative_path.startswith("speech-resources/"):
            expected = recorded.get(relative_path)
            if expected is None:
                fail(relative_path + " is not in " + digests_path)
            if expected["byteLength"] != size or expected["sha256"] != sha256:
                fail(relative_path + " differs from the digest its generator recorded")
        if kind == "model":
            models_total += size
        all_total += size
        entries.append({"relativePath": relative_path, "byteLength": size, "sha256": sha256})

    if models_total > MODELS_TOTAL_LIMIT:
        fail("the models hold %d bytes together, more than %d" % (models_total, MODELS_TOTAL_LIMIT))
    if all_total > ALL_TOTAL_LIMIT:
        fail("the pack holds %d bytes, more than %d" % (all_total, ALL_TOTAL_LIMIT))

    catalog = {
        "schemaVersion": 1,
        "profileId": "tovik-speech-v1",
        "platform": "linux-x64",
        "workerAbi": 1,
        "files": entries,
    }
    catalog_bytes = (json.dumps(catalog, indent=2) + "\n").encode("utf-8")
    if len(catalog_bytes) > 16384:
        fail("the catalog has %d bytes, more than 16384" % len(catalog_bytes))
    write_if_changed(os.path.join(pack_dir, "worker-catalog.json"), catalog_bytes)

    header = (
        "// Generated by tools/animation_pack/make_animation_pack.py: the SHA-256 of the animation\n"
        "// pack's catalog this build laid out.\n"
        "#pragma once\n"
        "\n"
        "#include <string_view>\n"
        "\n"
        "namespace client::animation::generated {\n"
        'inline constexpr std::string_view kCatalogSha256 =\n'
        '    "%s";\n'
        "}  // namespace client::animation::generated\n" % hashlib.sha256(catalog_bytes).hexdigest()
    )
    write_if_changed(header_path, header.encode("ascii"))


if __name__ == "__main__":
    main(sys.argv)
