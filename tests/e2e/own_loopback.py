"""Runs a command line in a network namespace of its own, whose loopback interface is up and
empty: a test that must listen on a fixed port (the demo service's, the client's built-in origin)
never meets another program there, nor another run of itself on this machine.

    own_loopback.py COMMAND [ARG...]

Debian's /usr/bin/python3, standard library only. Root makes the namespace directly; another user
makes it inside a user namespace of its own that maps that user and group to themselves, so the
command runs as the same user. Where neither is allowed (a container that forbids namespaces), it
says so on standard error and runs the command on the machine's own loopback.
"""

import ctypes
import fcntl
import os
import socket
import struct
import sys

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
# struct ifreq: the interface's name, then its flags (a short) in a 24-byte union.
IFREQ = "16sh22x"


def unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))


def write(path, text):
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def own_network():
    uid, gid = os.geteuid(), os.getegid()
    if uid == 0:
        unshare(CLONE_NEWNET)
    else:
        unshare(CLONE_NEWUSER | CLONE_NEWNET)
        write("/proc/self/setgroups", "deny")
        write("/proc/self/uid_map", f"{uid} {uid} 1")
        write("/proc/self/gid_map", f"{gid} {gid} 1")
    # A new namespace's loopback is down: nothing could listen on 127.0.0.1.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack(IFREQ, fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def main():
    if len(sys.argv) < 2:
        print("usage: own_loopback.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    try:
        own_network()
    except OSError as error:
        print(f"own_loopback.py: no network namespace of its own ({error}); the command shares "
              "the machine's loopback", file=sys.stderr, flush=True)
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
