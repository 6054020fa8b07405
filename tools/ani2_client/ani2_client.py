#!/usr/bin/python3
"""Scripted ANI2 client for tests: starts a worker, sends scripted packets, prints every reply.

The worker is started the way the desktop client starts it: argv ["morvek"], an empty environment,
its own folder as working directory, standard input and output as pipes. Standard error is
captured and printed after the replies.

Script: one JSON object per line (blank lines and lines starting with "#" are skipped). A line
with "kind" is one frame; every header field has a default that passes the codec for that kind
and can be overridden to build a bad frame:
  kind, version (1), header_length (64), payload_length (payload size), context (0), epoch (0),
  sequence (0), sample_offset, sample_rate, channels, reserved (0), frame_count, values_per_frame,
  request (0), magic ("ANI2").
Payload, at most one of: "json" (text sent as its UTF-8 bytes), "hex" (raw bytes),
  "floats" (numbers, or "nan", "inf", "-inf"), "zero_floats" (count of 0.0 values).
  "truncate": N sends only the first N bytes of the frame.
A line {"raw_hex": "..."} sends the bytes as they are.
A line {"pcm_file": PATH, ...} sends the file's little-endian 32-bit floats as PCM frames (kind 3)
of "chunk" samples each (default 4096; the last one may be shorter), at most "limit" samples in
all (default: the whole file). The other fields are those of one frame; the first frame carries
the given "sequence", "request" and "sample_offset", and each next one the following sequence and
request and the offset advanced by the samples sent.

Output, one line each: "reply" with the header fields and the text (kinds 1, 2, 5) or the
payload's size and SHA-256 (other kinds; with --payload-dir each such payload is also written
to DIR/NNNN.bin, NNNN being the reply's index from 0000); "partial N" for N trailing bytes that make no whole
frame; "garbage N" when the output does not start with a frame header; "stderr: LINE" for each
line on standard error; then "exit N" (or "signal N"). The client's own exit status is 0 when the
worker ended within the deadline, 1 when it had to be killed, 2 for a bad script or usage.
"""

import argparse
import hashlib
import json
import math
import os
import pty
import struct
import subprocess
import sys
import threading

HEADER = struct.Struct("<4sHHIIIIQQIHHIIQ")  # the 64-byte frame header, little-endian
assert HEADER.size == 64
TEXT_KINDS = (1, 2, 5)

# Field defaults per kind: (sample_offset, sample_rate, channels, frame_count, values_per_frame).
KIND_DEFAULTS = {
    1: (0, 0, 0, 0, 0),
    2: (0, 0, 0, 0, 0),
    3: (0, 15000, 1, None, 1),  # frame_count follows the payload
    4: (0, 15000, 0, 12, 479),
    5: (0, 0, 0, 0, 0),
    6: (0, 0, 0, 0, 0),
    7: (0, 0, 0, 0, 0),
    8: (0, 0, 0, 18, 427),
    9: (0, 0, 0, 60, 427),
}


def float_bytes(values):
    out = bytearray()
    for v in values:
        if isinstance(v, str):
            v = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}[v]
        out += struct.pack("<f", v)
    return bytes(out)


def build_frame(spec):
    kind = spec["kind"]
    payload = b""
    if "json" in spec:
        payload = spec["json"].encode("utf-8")
    elif "hex" in spec:
        payload = bytes.fromhex(spec["hex"])
    elif "floats" in spec:
        payload = float_bytes(spec["floats"])
    elif "zero_floats" in spec:
        payload = bytes(4 * spec["zero_floats"])
    offset, rate, channels, frames, values = KIND_DEFAULTS.get(kind, (0, 0, 0, 0, 0))
    if frames is None:
        frames = len(payload) // 4
    header = HEADER.pack(
        spec.get("magic", "ANI2").encode("ascii"),
        spec.get("version", 1),
        kind,
        spec.get("header_length", 64),
        spec.get("payload_length", len(payload)),
        spec.get("context", 0),
        spec.get("epoch", 0),
        spec.get("sequence", 0),
        spec.get("sample_offset", offset),
        spec.get("sample_rate", rate),
        spec.get("channels", channels),
        spec.get("reserved", 0),
        spec.get("frame_count", frames),
        spec.get("values_per_frame", values),
        spec.get("request", 0),
    )
    frame = header + payload
    if "truncate" in spec:
        frame = frame[: spec["truncate"]]
    return frame


def pcm_file_frames(spec):
    with open(spec["pcm_file"], "rb") as f:
        data = f.read()
    count = len(data) // 4
    if "limit" in spec:
        count = min(count, spec["limit"])
    chunk = spec.get("chunk", 4096)
    if chunk <= 0:
        raise ValueError("chunk must be positive")
    frames = []
    base = {k: v for k, v in spec.items() if k not in ("pcm_file", "limit", "chunk")}
    for number, start in enumerate(range(0, count, chunk)):
        end = min(count, start + chunk)
        frame = dict(base, kind=3, hex=data[4 * start:4 * end].hex())
        frame["sequence"] = spec.get("sequence", 0) + number
        frame["request"] = spec.get("request", 0) + number
        frame["sample_offset"] = spec.get("sample_offset", 0) + start
        frames.append(build_frame(frame))
    return frames


def read_script(path):
    handle = sys.stdin if path == "-" else open(path, "r", encoding="utf-8")
    chunks = []
    with handle:
        for number, line in enumerate(handle, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            try:
                spec = json.loads(line)
                if "raw_hex" in spec:
                    chunks.append(bytes.fromhex(spec["raw_hex"]))
                elif "pcm_file" in spec:
                    chunks.extend(pcm_file_frames(spec))
                else:
                    chunks.append(build_frame(spec))
            except (ValueError, KeyError, TypeError, OSError, struct.error) as exc:
                print(f"ani2_client: script line {number}: {exc}", file=sys.stderr)
                raise SystemExit(2) from None
    return chunks


def describe_replies(data, payload_dir=None):
    lines = []
    at = 0
    while len(data) - at >= 64:
        (magic, version, kind, header_length, payload_length, context, epoch, sequence,
         sample_offset, sample_rate, channels, reserved, frame_count, values,
         request) = HEADER.unpack_from(data, at)
        if magic != b"ANI2" or header_length != 64:
            lines.append(f"garbage {len(data) - at}")
            return lines
        if len(data) - at - 64 < payload_length:
            break
        payload = data[at + 64: at + 64 + payload_length]
        line = (f"reply kind={kind} version={version} context={context} epoch={epoch} "
                f"sequence={sequence} request={request} sample_offset={sample_offset} "
                f"sample_rate={sample_rate} channels={channels} reserved={reserved} "
                f"frame_count={frame_count} values_per_frame={values} length={payload_length}")
        if kind in TEXT_KINDS:
            line += " text=" + payload.decode("utf-8", "backslashreplace")
        else:
            line += " sha256=" + hashlib.sha256(payload).hexdigest()
            if payload_dir is not None:
                with open(os.path.join(payload_dir, "%04d.bin" % len(lines)), "wb") as out:
                    out.write(payload)
        lines.append(line)
        at += 64 + payload_length
    if at < len(data):
        lines.append(f"partial {len(data) - at}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", required=True, help="path of the worker program")
    parser.add_argument("--script", required=True, help="script file, or - for standard input")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds before the worker is killed")
    parser.add_argument("--arg", action="append", default=[], help="an argument for the worker")
    parser.add_argument("--close-output", action="store_true",
                        help="close the worker's standard output before sending anything")
    parser.add_argument("--tty", choices=["stdin", "stdout"], help="attach a terminal to a stream")
    parser.add_argument("--payload-dir", help="folder that receives the binary reply payloads")
    options = parser.parse_args()

    chunks = read_script(options.script)
    worker = os.path.abspath(options.worker)
    stdin = subprocess.PIPE
    stdout = subprocess.PIPE
    terminal = None
    main_end = None
    if options.tty:
        # The main end stays open while the worker runs: closing it would hang up the terminal.
        main_end, terminal = pty.openpty()
        if options.tty == "stdin":
            stdin = terminal
        else:
            stdout = terminal
    process = subprocess.Popen(["morvek"] + options.arg, executable=worker, env={},
                               cwd=os.path.dirname(worker), stdin=stdin, stdout=stdout,
                               stderr=subprocess.PIPE)
    if terminal is not None:
        os.close(terminal)

    collected = {"stdout": b"", "stderr": b""}

    def drain(name, stream):
        collected[name] = stream.read()

    readers = [threading.Thread(target=drain, args=("stderr", process.stderr), name="ani2-stderr")]
    if process.stdout is not None:
        if options.close_output:
            process.stdout.close()
        else:
            readers.append(threading.Thread(target=drain, args=("stdout", process.stdout),
                                            name="ani2-stdout"))
    for reader in readers:
        reader.start()

    if process.stdin is not None:
        try:
            for chunk in chunks:
                process.stdin.write(chunk)
                process.stdin.flush()
        except BrokenPipeError:
            pass  # the worker ended early; what it wrote still tells why
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass

    status = 0
    try:
        code = process.wait(timeout=options.timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        code = process.wait()
        status = 1
    for reader in readers:
        reader.join(timeout=options.timeout)
    if main_end is not None:
        os.close(main_end)

    for line in describe_replies(collected["stdout"], options.payload_dir):
        print(line)
    for line in collected["stderr"].decode("utf-8", "backslashreplace").splitlines():
        print("stderr: " + line)
    print(f"exit {code}" if code >= 0 else f"signal {-code}")
    return status


if __name__ == "__main__":
    sys.exit(main())
