"""The loopback double of the service, for tests only.

Run with Debian's /usr/bin/python3 (standard library only):

    service_double.py CERT_FILE KEY_FILE

It listens on 127.0.0.1 port 0 twice, plain HTTP ("http") and TLS with the given certificate
("https"), writes {"port": <http port>} as the first line of its standard output, and is then
controlled by JSON lines on its standard input, each answered with one JSON line:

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


async def main():
    double = core.ServiceDouble()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    await double.listen("http")
    await double.listen("https", context)
    for name in EXTENSIONS:
        await importlib.import_module(name).install(double)
    print(json.dumps({"port": double.ports["http"]}), flush=True)
    await double.control()


if __name__ == "__main__":
    asyncio.run(main())
