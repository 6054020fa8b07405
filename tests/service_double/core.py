"""The core of the service double: HTTP/1.1 listeners (plain and TLS) that answer what a test
scripts, the records of what clients sent, and the control over standard input and output.

Later parts of the double extend it through `ServiceDouble`:
    double.add_route(method, path, handler)  the service's own routes; handler(request) is a
                                             coroutine returning an answer dict (see below), or
                                             None for the default answer
    double.add_route_finder(find, first)     routes by pattern: find(method, path) gives a
                                             handler or None; asked after the exact routes, in
                                             the order added (first=True: before the others)
    double.add_upgrade(take)                 protocol upgrades: await take(conn, request) may
                                             take over the connection of a request that asks
                                             for one (answering True), after it was recorded
    double.add_op(name, handler)             control commands; handler(command) is a coroutine
                                             returning the JSON answer
    double.add_listener(name, port)          announces another listener's port under "ports"
A scripted answer for a method and path goes before the routes; an unscripted request that no
route takes is answered 404 with an empty body.

Byte strings travel in JSON as text whose code points 0 to 255 are the bytes (Latin-1), so that
header lines may carry bytes above 0x7E; bodies may also be given in hex.

An answer (a dict, every key optional):
    "status": 200, "reason": "OK"        the status line (the reason defaults to the standard
                                         phrase, or "Status")
    "headers": [[name, value], ...]      header lines in order, repeats allowed
    "body": text | "body_hex": hex | "body_size": N with "body_fill": one character
    "framing": "length" (default)        Content-Length: the body's size, or "content_length"
                                         (any text or number: a false length) when given
               "chunked"                 Transfer-Encoding: chunked, "chunk_size" bytes a chunk
                                         (default 4096)
               "close"                   no length: the body ends when the double closes
               "none"                    no framing header at all (for 1xx, 204, 304)
    "interim": [answer, ...]             interim answers (a status and headers) written first
    "trickle": {"bytes": N, "interval": seconds}
                                         the body written N bytes at a time
    "close_after": N                     only the first N bytes of the whole answer, then close
    "close": true                        close after the answer
    "never": true                        never answer (the connection stays open until the
                                         client ends it)
    "hold": name                         answer only once the test releases that name
"""

import asyncio
import http
import json
import os
import ssl
import sys
import time

# The most a request head may take.
HEAD_LIMIT = 65536
# The largest single write.
WRITE_PIECE = 256 * 1024


def to_bytes(text):
    return text.encode("latin-1")


def to_text(data):
    return bytes(data).decode("latin-1")


class ClientGone(Exception):
    pass


class Connection:
    """One accepted connection, its record and its bytes not yet parsed."""

    def __init__(self, double, reader, writer, listener):
        self.double = double
        self.reader = reader
        self.writer = writer
        self.pending = bytearray()
        self.record = {
            "listener": listener,
            "requests": 0,
            "client_closed": False,
            "closed_at": None,
        }

    async def fill(self):
        """Reads more bytes into pending; False at the end of the client's stream."""
        try:
            data = await self.reader.read(65536)
        except (ConnectionError, ssl.SSLError, OSError):
            data = b""
        if not data:
            await self.double.changed(self.mark_closed)
            return False
        self.pending += data
        return True

    def mark_closed(self):
        if not self.record["client_closed"]:
            self.record["client_closed"] = True
            self.record["closed_at"] = time.monotonic()

    async def take_until(self, marker, limit):
        while marker not in self.pending:
            if len(self.pending) > limit:
                raise ClientGone()
            if not await self.fill():
                raise ClientGone()
        end = self.pending.index(marker) + len(marker)
        out = bytes(self.pending[:end])
        del self.pending[:end]
        return out

    async def take(self, n):
        while len(self.pending) < n:
            if not await self.fill():
                raise ClientGone()
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    async def read_request(self):
        """The next request, or None when the client ended the connection before one began."""
        if not self.pending and not await self.fill():
            return None
        head = await self.take_until(b"\r\n\r\n", HEAD_LIMIT)
        lines = head[:-4].split(b"\r\n")
        parts = lines[0].split(b" ", 2)
        while len(parts) < 3:
            parts.append(b"")
        method, target, version = parts
        header_lines = lines[1:]
        headers = []
        for line in header_lines:
            name, _, value = line.partition(b":")
            headers.append((name.strip().lower(), value.strip(b" \t")))
        body = b""
        lengths = [v for n, v in headers if n == b"content-length"]
        chunked = any(n == b"transfer-encoding" and b"chunked" in v.lower() for n, v in headers)
        if chunked:
            while True:
                size_line = await self.take_until(b"\r\n", HEAD_LIMIT)
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    await self.take_until(b"\r\n", HEAD_LIMIT)  # no trailers
                    break
                body += await self.take(size)
                await self.take(2)
        elif lengths:
            body = await self.take(int(lengths[0]))
        return {
            "method": to_text(method),
            "target": to_text(target),
            "version": to_text(version),
            "header_lines": [to_text(line) for line in header_lines],
            "headers": headers,
            "body": body,
        }


def answer_bytes(answer):
    """The head and the (framed) body of an answer."""
    status = int(answer.get("status", 200))
    try:
        phrase = http.HTTPStatus(status).phrase
    except ValueError:
        phrase = "Status"
    reason = answer.get("reason", phrase)
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    for name, value in answer.get("headers", []):
        lines.append("%s: %s" % (name, value))
    if "body_hex" in answer:
        body = bytes.fromhex(answer["body_hex"])
    elif "body_size" in answer:
        body = to_bytes(answer.get("body_fill", "x")) * int(answer["body_size"])
    else:
        body = to_bytes(answer.get("body", ""))
    framing = answer.get("framing", "length")
    if framing == "length":
        lines.append("Content-Length: %s" % answer.get("content_length", len(body)))
    elif framing == "chunked":
        lines.append("Transfer-Encoding: chunked")
        size = int(answer.get("chunk_size", 4096))
        framed = bytearray()
        for at in range(0, len(body), size):
            piece = body[at:at + size]
            framed += b"%x\r\n" % len(piece) + piece + b"\r\n"
        framed += b"0\r\n\r\n"
        body = bytes(framed)
    head = to_bytes("\r\n".join(lines) + "\r\n\r\n")
    return head, body


class ServiceDouble:
    def __init__(self):
        self.condition = asyncio.Condition()
        self.connections = []
        self.requests = []
        self.scripts = {}
        self.routes = {}
        self.route_finders = []
        self.upgrades = []
        self.holds = {}
        self.ports = {}
        self.ops = {
            "script": self.op_script,
            "release": self.op_release,
            "requests": self.op_requests,
            "connections": self.op_connections,
            "wait": self.op_wait,
            "ports": self.op_ports,
        }

    # Extension points.
    def add_route(self, method, path, handler):
        self.routes[(method, path)] = handler

    def add_route_finder(self, find, first=False):
        if first:
            self.route_finders.insert(0, find)
        else:
            self.route_finders.append(find)

    def add_upgrade(self, take):
        self.upgrades.append(take)

    def add_op(self, name, handler):
        self.ops[name] = handler

    def add_listener(self, name, port):
        self.ports[name] = port

    async def changed(self, change):
        async with self.condition:
            change()
            self.condition.notify_all()

    def hold(self, name):
        if name not in self.holds:
            self.holds[name] = asyncio.Event()
        return self.holds[name]

    # Listeners.
    async def listen(self, name, tls_context=None, port=0):
        """A listener on 127.0.0.1: on `port`, or on one the system picks (0)."""
        async def accepted(reader, writer):
            await self.serve(Connection(self, reader, writer, name))

        server = await asyncio.start_server(accepted, "127.0.0.1", port, ssl=tls_context,
                                            limit=1 << 20)
        self.add_listener(name, server.sockets[0].getsockname()[1])
        return server

    async def serve(self, conn):
        index = None

        def add():
            nonlocal index
            index = len(self.connections)
            self.connections.append(conn.record)

        await self.changed(add)
        try:
            while True:
                request = await conn.read_request()
                if request is None:
                    return
                def record():
                    conn.record["requests"] += 1
                    self.requests.append({
                        "connection": index,
                        "method": request["method"],
                        "target": request["target"],
                        "version": request["version"],
                        "header_lines": request["header_lines"],
                        "body_hex": request["body"].hex(),
                    })

                await self.changed(record)
                if any(n == b"upgrade" for n, _ in request["headers"]):
                    for take in self.upgrades:
                        if await take(conn, request):
                            return
                answer = await self.answer_for(request)
                if not await self.write_answer(conn, answer):
                    return
                closing = [v.lower() for n, v in request["headers"] if n == b"connection"]
                if (answer.get("close") or "close_after" in answer
                        or answer.get("framing") == "close" or b"close" in closing
                        or request["version"] == "HTTP/1.0"):
                    return
        except ClientGone:
            pass
        finally:
            try:
                conn.writer.close()
            except (ConnectionError, ssl.SSLError, OSError):
                pass

    async def answer_for(self, request):
        path = request["target"].split("?", 1)[0]
        key = (request["method"], path)
        if key in self.scripts:
            return self.scripts[key]
        handler = self.routes.get(key)
        for find in self.route_finders:
            if handler is not None:
                break
            handler = find(*key)
        if handler is not None:
            answer = await handler(request)
            if answer is not None:
                return answer
        return {"status": 404}

    async def write_answer(self, conn, answer):
        """Writes the answer while watching the client; False once the connection is over."""
        async def write():
            if answer.get("never"):
                await asyncio.Event().wait()
            if "hold" in answer:
                await self.hold(answer["hold"]).wait()
            for interim in answer.get("interim", []):
                conn.writer.write(answer_bytes(dict(interim, framing="none"))[0])
            head, body = answer_bytes(answer)
            whole = memoryview(head + body)
            if "close_after" in answer:
                conn.writer.write(whole[:int(answer["close_after"])])
                await conn.writer.drain()
                return False
            trickle = answer.get("trickle")
            if trickle:
                conn.writer.write(head)
                step = int(trickle["bytes"])
                for at in range(0, len(body), step):
                    conn.writer.write(body[at:at + step])
                    await conn.writer.drain()
                    await asyncio.sleep(float(trickle["interval"]))
            else:
                # In pieces: the transport moves what is left of one large write at every send.
                for at in range(0, len(whole), WRITE_PIECE):
                    conn.writer.write(whole[at:at + WRITE_PIECE])
                    await conn.writer.drain()
            return answer.get("framing") != "close"

        writing = asyncio.ensure_future(write())
        while True:
            watching = asyncio.ensure_future(conn.fill())
            done, _ = await asyncio.wait({writing, watching},
                                         return_when=asyncio.FIRST_COMPLETED)
            if watching in done:
                if watching.result():
                    continue
                writing.cancel()
                try:
                    await writing
                except (asyncio.CancelledError, ConnectionError, ssl.SSLError, OSError):
                    pass
                return False
            watching.cancel()
            try:
                await watching
            except asyncio.CancelledError:
                pass
            try:
                return writing.result()
            except (ConnectionError, ssl.SSLError, OSError):
                await self.changed(conn.mark_closed)
                return False

    # Control commands.
    async def op_script(self, command):
        key = (command["method"], command["path"])
        if command.get("answer") is None:
            self.scripts.pop(key, None)
        else:
            self.scripts[key] = command["answer"]
        return {"ok": True}

    async def op_release(self, command):
        self.hold(command["hold"]).set()
        return {"ok": True}

    async def op_requests(self, command):
        return {"requests": self.requests}

    async def op_connections(self, command):
        return {"connections": self.connections}

    async def op_ports(self, command):
        return {"ports": self.ports}

    async def op_wait(self, command):
        """{"requests": N} until N requests were read; {"closed": I} until the client ended
        connection I."""
        def done():
            if "requests" in command and len(self.requests) < command["requests"]:
                return False
            if "closed" in command:
                index = command["closed"]
                if index >= len(self.connections):
                    return False
                return self.connections[index]["client_closed"]
            return True

        try:
            async with self.condition:
                await asyncio.wait_for(self.condition.wait_for(done),
                                       timeout=command.get("timeout", 20))
            return {"ok": True}
        except asyncio.TimeoutError:
            return {"ok": False}

    async def control(self):
        """JSON lines on standard input, one JSON line answered for each; exits at their end."""
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=1 << 24)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                os._exit(0)
            command = json.loads(line)
            handler = self.ops.get(command.get("op"))
            answer = await handler(command) if handler else {"error": "unknown op"}
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()
