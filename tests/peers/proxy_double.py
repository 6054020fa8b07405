"""A scripted proxy for the transport tests: it speaks HTTP CONNECT or SOCKS5 exactly as a test
scripts it, byte for byte, and records what every client sent.

Run with Debian's /usr/bin/python3 (standard library only):

    proxy_double.py [--tls CERT_FILE KEY_FILE]

It listens on 127.0.0.1 port 0 (plain TCP, or TLS with the given certificate) and writes its
port as the first line of its standard output: {"port": N}. It is then controlled by JSON
lines on its standard input; each command gets exactly one JSON line in answer:

    {"op": "script", "script": S}     -> {"ok": true}; S applies to connections accepted from now on
    {"op": "connections"}             -> {"connections": [C, ...]} in the order of acceptance
    {"op": "wait", "index": I, "received": N, "closed": B, "timeout": T}
                                      -> {"ok": true|false}: connection I exists, has received at
                                         least N bytes and, when B, the client has closed

A connection record C: "received" (every byte the client sent, hex), "target" (the host the
client asked for: the CONNECT authority, or the SOCKS5 host), "sni" (the TLS server name, null
when none was sent), "tls_failed" (the handshake failed) and "client_closed" (the client ended
its side or broke the connection while the double read from it).

A script S, byte strings in hex:
    {"mode": "connect", "answer": H}  after the request head (up to the empty line), write H in
                                      one piece; without "answer", close; with "stall": true,
                                      never answer
    {"mode": "socks5", "method": H, "auth": H, "reply": H}
                                      the reply to the greeting, to the user name and password
                                      (read only when "method" selected 02) and to the request;
                                      a missing reply closes at that point, a reply that is not a
                                      success (05 00, 05 02, 01 00, 05 00 ...) ends the exchange
    "relay": P                        after a successful exchange, relay both ways to
                                      127.0.0.1:P
    "close": true                     close right after the last answer
Otherwise the connection stays open after the exchange and records what the client sends until
it closes. On the end of its standard input the double exits.
"""

import json
import os
import socket
import ssl
import sys
import threading

lock = threading.Condition()
connections = []
current_script = {"mode": "connect", "answer": ""}


class Record:
    def __init__(self):
        self.received = bytearray()
        self.target = None
        self.sni = None
        self.tls_failed = False
        self.client_closed = False

    def as_json(self):
        return {
            "received": self.received.hex(),
            "target": self.target,
            "sni": self.sni,
            "tls_failed": self.tls_failed,
            "client_closed": self.client_closed,
        }


class ClientGone(Exception):
    pass


class Connection:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.pending = bytearray()

    def _more(self):
        try:
            data = self.sock.recv(65536)
        except (OSError, ssl.SSLError):
            data = b""
        with lock:
            if data:
                self.record.received += data
            else:
                self.record.client_closed = True
            lock.notify_all()
        if not data:
            raise ClientGone()
        self.pending += data

    def read_exact(self, n):
        while len(self.pending) < n:
            self._more()
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    def read_head(self):
        while b"\r\n\r\n" not in self.pending:
            self._more()
        end = self.pending.index(b"\r\n\r\n") + 4
        out = bytes(self.pending[:end])
        del self.pending[:end]
        return out

    def drain(self):
        """Records what the client sends until it closes."""
        try:
            while True:
                self._more()
        except ClientGone:
            pass

    def write(self, data):
        self.sock.sendall(data)


def set_target(record, target):
    with lock:
        record.target = target
        lock.notify_all()


def run_connect(conn, script):
    head = conn.read_head()
    request_line = head.split(b"\r\n", 1)[0].split(b" ")
    if len(request_line) >= 2:
        set_target(conn.record, request_line[1].decode("utf-8", "replace"))
    if script.get("stall"):
        return False
    if "answer" not in script:
        return None
    answer = bytes.fromhex(script["answer"])
    conn.write(answer)
    status = answer.split(b"\r\n", 1)[0].split()
    return len(status) >= 2 and status[1].startswith(b"2")


def run_socks5(conn, script):
    version, count = conn.read_exact(2)
    conn.read_exact(count)
    if "method" not in script:
        return None
    method = bytes.fromhex(script["method"])
    conn.write(method)
    if method not in (b"\x05\x00", b"\x05\x02"):
        return False
    if method == b"\x05\x02":
        conn.read_exact(1)
        user_length = conn.read_exact(1)[0]
        conn.read_exact(user_length)
        password_length = conn.read_exact(1)[0]
        conn.read_exact(password_length)
        if "auth" not in script:
            return None
        auth = bytes.fromhex(script["auth"])
        conn.write(auth)
        if auth != b"\x01\x00":
            return False
    _, _, _, address_type = conn.read_exact(4)
    if address_type == 1:
        host = socket.inet_ntop(socket.AF_INET, conn.read_exact(4))
    elif address_type == 3:
        host = conn.read_exact(conn.read_exact(1)[0]).decode("utf-8", "replace")
    elif address_type == 4:
        host = socket.inet_ntop(socket.AF_INET6, conn.read_exact(16))
    else:
        return None
    port = int.from_bytes(conn.read_exact(2), "big")
    set_target(conn.record, "%s:%d" % (host, port))
    if "reply" not in script:
        return None
    reply = bytes.fromhex(script["reply"])
    conn.write(reply)
    return reply[:3] == b"\x05\x00\x00"


def relay(conn, port):
    upstream = socket.create_connection(("127.0.0.1", port))

    def downstream():
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                conn.write(data)
        except OSError:
            pass
        try:
            conn.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=downstream, daemon=True).start()
    if conn.pending:
        upstream.sendall(bytes(conn.pending))
        conn.pending.clear()
    try:
        while True:
            conn._more()
            upstream.sendall(bytes(conn.pending))
            conn.pending.clear()
    except (ClientGone, OSError):
        pass
    try:
        upstream.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(raw, tls_context):
    record = Record()
    with lock:
        connections.append(record)
        script = dict(current_script)
        lock.notify_all()
    sock = raw
    try:
        if tls_context is not None:
            sock = tls_context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            sni_of[id(sock)] = record
            try:
                sock.do_handshake()
            except (OSError, ssl.SSLError):
                with lock:
                    record.tls_failed = True
                    record.client_closed = True
                    lock.notify_all()
                return
            finally:
                sni_of.pop(id(sock), None)
        conn = Connection(sock, record)
        try:
            if script.get("mode") == "socks5":
                outcome = run_socks5(conn, script)
            else:
                outcome = run_connect(conn, script)
            if outcome is None or script.get("close"):
                return
            if outcome and "relay" in script:
                relay(conn, script["relay"])
            else:
                conn.drain()
        except ClientGone:
            pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


sni_of = {}


def sni_callback(ssl_socket, server_name, context):
    record = sni_of.get(id(ssl_socket))
    if record is not None:
        with lock:
            record.sni = server_name
            lock.notify_all()


def accept_loop(listener, tls_context):
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, tls_context), daemon=True).start()


def wait(command):
    index = command["index"]
    received = command.get("received", 0)
    closed = command.get("closed", False)

    def done():
        if index >= len(connections):
            return False
        record = connections[index]
        return len(record.received) >= received and (record.client_closed or not closed)

    with lock:
        return lock.wait_for(done, timeout=command.get("timeout", 20))


def main():
    global current_script
    tls_context = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(sys.argv[2], sys.argv[3])
        tls_context.sni_callback = sni_callback
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=accept_loop, args=(listener, tls_context), daemon=True).start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        op = command.get("op")
        if op == "script":
            with lock:
                current_script = command["script"]
            answer = {"ok": True}
        elif op == "connections":
            with lock:
                answer = {"connections": [record.as_json() for record in connections]}
        elif op == "wait":
            answer = {"ok": bool(wait(command))}
        else:
            answer = {"error": "unknown op"}
        print(json.dumps(answer), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
