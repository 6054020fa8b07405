"""A TLS front for a plain TCP server: an https proxy made of a TLS relay and tinyproxy behind it.

Run with Debian's /usr/bin/python3 (standard library only):

    tls_relay.py CERT_FILE KEY_FILE UPSTREAM_PORT

It listens on 127.0.0.1 port 0 with TLS (the given certificate and key) and writes its port as
the first line of its standard output: {"port": N}. Each connection that completes the TLS
handshake is relayed both ways to 127.0.0.1:UPSTREAM_PORT; when either side ends its stream,
the other side's sending half is shut. On the end of its standard input the relay exits.
"""

import json
import os
import socket
import ssl
import sys
import threading


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except (OSError, ssl.SSLError):
        pass


def serve(raw, context, upstream_port):
    try:
        client = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    try:
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    upstream.close()
    client.close()


def accept_loop(listener, context, upstream_port):
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context, upstream_port), daemon=True).start()


def main():
    cert_file, key_file, upstream_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=accept_loop, args=(listener, context, upstream_port),
                     daemon=True).start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    for _ in sys.stdin:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
