"""The loopback double of the service, for tests only.

Run with Debian's /usr/bin/python3 (standard library only):

    service_double.py CERT_FILE KEY_FILE [--https-port PORT]

It listens on 127.0.0.1 twice, plain HTTP ("http") and TLS with the given certificate ("https"),
each on a port the system picks, or the TLS one on PORT (a service origin fixed in a client's
build, as for the demo service: demo_service.py). It writes {"port": <http port>} as the first
line of its standard output, and is then controlled by JSON lines on its standard input, each
answered with one JSON line; it exits at their end. A listener it cannot open (PORT taken) ends
it with exit code 3 and the reason on standard error, before that first line.

    {"op": "ports"}                         -> {"ports": {"http": P, "https": Q, ...}}
    {"op": "script", "method": M, "path": P, "answer": A}
                                            -> {"ok": true}; requests for M and P (the target
                                               without its query) get answer A from now on
                                               (see core.py); a null answer removes the script
    {"op": "release", "hold": NAME}         -> {"ok": true}; held answers of NAME go out
    {"op": "requests"}                      -> {"requests": [R, ...]} in the order read
    {"op": "connections"}                   -> {"connections": [C, ...]} in the order accepted
    {"op": "wait", "requests": N, "closed": I, "timeout": T}
                                            -> {"ok": true|false}

A request record R: "connection" (its index), "method", "target" (raw), "version",
"header_lines" (every header line, in order, as sent), "body_hex". A connection record C:
"listener", "requests" (how many it carried), "client_closed" and "closed_at" (monotonic
seconds when the client ended it, or null).

Extensions (the service's routes, further listeners) are modules beside this one with an
`install(double)` coroutine, named in EXTENSIONS.
"""

import argparse
import asyncio
import importlib
import json
import os
import ssl
import sys

# The double runs from the source tree: it leaves no compiled modules there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import core  # noqa: E402

EXTENSIONS = ["signin", "websocket_listeners", "voice_routes", "service_api", "text_stream",
              "conversation_scenario"]


# The exit code when a listener cannot be opened.
CANNOT_LISTEN = 3


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("--https-port", type=int, default=0)
    args = parser.parse_args()
    double = core.ServiceDouble()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    try:
        await double.listen("http")
        await double.listen("https", context, args.https_port)
    except OSError as error:
        print(f"service_double: cannot listen: {error}", file=sys.stderr, flush=True)
        sys.exit(CANNOT_LISTEN)
    for name in EXTENSIONS:
        await importlib.import_module(name).install(double)
    print(json.dumps({"port": double.ports["http"]}), flush=True)
    await double.control()


if __name__ == "__main__":
    asyncio.run(main())
