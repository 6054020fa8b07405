#!/usr/bin/python3
"""Checks that generating the stand-in speech resources again gives the digests a build recorded.

Usage: check_reproducible.py DIGESTS_JSON
"""

import hashlib
import json
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches

from generate_speech_resources import RESOURCES, file_bytes


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    with open(argv[1], encoding="utf-8") as listing:
        recorded = json.load(listing)["files"]
    if [(e["name"], e["byteLength"]) for e in recorded] != RESOURCES:
        print("the recorded list does not match the resource table")
        return 1
    failures = 0
    for entry in recorded:
        data = file_bytes(entry["name"], entry["byteLength"])
        digest = hashlib.sha256(data).hexdigest()
        if digest != entry["sha256"]:
            print(f"{entry['name']}: generated {digest}, recorded {entry['sha256']}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
