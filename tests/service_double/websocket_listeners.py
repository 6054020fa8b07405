"""The service double's websocket listeners: "ws" (plain) and "wss" (TLS with the double's
certificate), served by python3-websockets in the double's process, and "silent", a TCP
listener that accepts and never answers (a TLS client waits there for its handshake).

Control commands (on the double's JSON lines):
    {"op": "ws_script", "path": P, "script": S}
                                -> {"ok": true}; upgrades for P (the target without its query)
                                   follow S from now on; a null script removes it
    {"op": "ws_connections"}    -> {"connections": [C, ...]} in the order accepted
    {"op": "ws_wait", "connections": N, "ended": I, "messages": [I, M], "timeout": T}
                                -> {"ok": true|false}: N connections were accepted; connection
                                   I has ended; connection I has recorded M messages

Further modules may also watch every open socket (double.websocket_listeners.add_watcher(w)):
w.opened(ws) once its upgrade is done, before its actions; await w.received(ws, message) for
each message it records; w.ended(ws) once it is over. ws.path names the socket.

Further modules add scripts found by path (double.websocket_listeners.add_script_finder(find):
find(path) gives a script or None, asked when the path has no script of its own); a path that
neither scripts is opened with the empty script.

A script S (every key optional):
    "refuse": {"status": N, "headers": [[name, value], ...], "body": text}
                                the upgrade is answered with this HTTP response instead
    "headers": [[name, value], ...]
                                extra headers of the upgrade's answer
    "actions": [A, ...]         run in order once the socket is open:
        {"text": N} / {"binary": N}      a message of N bytes ("t" or the byte 0x62)
        {"text_hex": H}                  a text frame of these bytes, checked by no one
        {"ping": text}                   a ping with this payload; its pong is recorded
        {"close": code, "reason": text}  the closing handshake with this code
        {"close_raw": hex}               a close frame with exactly this payload ("" for none)
        {"abort": true}                  the transport ends at once, no close frame
        {"await": N}                     wait until N messages (pings and pongs aside) have been
                                         recorded
        further kinds that other modules of the double add (Listeners.actions)
    "echo": true                every message received is sent back
After the actions the socket records what the client sends until it ends.

A connection record C: "listener", "path", "headers" (request header lines as [name, value] in
order), "sni" (the TLS server name, null when none was sent), "messages" ([{"type": "text" |
"binary" | "pong" | "ping" (one the client sent), "size": N, "hex": first 64 bytes, "text": the
whole text of a text message of at most 4096 bytes}]), "end": null while open, else
{"close_code": N or null} when the client sent a close frame, or {"abrupt": true}.
"""

import asyncio
import http
import ssl
import sys

import websockets
import websockets.legacy.server
from websockets.frames import OP_BINARY, OP_PING, OP_TEXT, Close


class Listeners:
    def __init__(self, double):
        self.double = double
        self.scripts = {}
        self.script_finders = []
        self.watchers = []
        self.connections = []
        self.sni_by_ssl = {}
        # Action kinds of other modules: key -> coroutine (ws, record, action) answering False
        # when the connection is over.
        self.actions = {}

    def add(self, record):
        def change():
            record["index"] = len(self.connections)
            self.connections.append(record)

        return self.double.changed(change)

    def note(self, change):
        return self.double.changed(change)

    def add_script_finder(self, find):
        self.script_finders.append(find)

    def add_watcher(self, watcher):
        self.watchers.append(watcher)

    def script_for(self, path):
        path = path.split("?", 1)[0]
        if path in self.scripts:
            return self.scripts[path]
        for find in self.script_finders:
            script = find(path)
            if script is not None:
                return script
        return {}

    def protocol(self, listener):
        listeners = self

        class Protocol(websockets.legacy.server.WebSocketServerProtocol):
            async def process_request(self, path, request_headers):
                sni = None
                ssl_object = self.transport.get_extra_info("ssl_object")
                if ssl_object is not None:
                    sni = listeners.sni_by_ssl.pop(id(ssl_object), None)
                self.record = {
                    "listener": listener,
                    "path": path,
                    "headers": [[n, v] for n, v in request_headers.raw_items()],
                    "sni": sni,
                    "messages": [],
                    "end": None,
                }
                await listeners.add(self.record)
                script = listeners.script_for(path)
                refuse = script.get("refuse")
                if refuse is not None:
                    # A bare int would make the library drop the connection.
                    status = http.HTTPStatus(int(refuse.get("status", 403)))
                    headers = [tuple(h) for h in refuse.get("headers", [])]
                    return status, headers, refuse.get("body", "").encode("latin-1")
                return None

            async def read_frame(self, max_size):
                # The only place that sees the client's pings (the library answers them itself).
                frame = await super().read_frame(max_size)
                if frame.opcode == OP_PING:
                    entry = {"type": "ping", "size": len(frame.data), "hex": frame.data[:64].hex()}
                    await listeners.note(lambda: self.record["messages"].append(entry))
                return frame

        return Protocol

    async def serve(self, ws, path):
        record = ws.record
        script = self.script_for(path)
        for watcher in self.watchers:
            watcher.opened(ws)
        reading = asyncio.ensure_future(self.read(ws, record, script.get("echo", False)))
        try:
            for action in script.get("actions", []):
                if not await self.act(ws, record, action):
                    break
            await reading
        except websockets.ConnectionClosed:
            pass
        finally:
            if not reading.done():
                await asyncio.wait({reading})
            closed = ws.close_rcvd
            for watcher in self.watchers:
                watcher.ended(ws)

            def end():
                if closed is not None:
                    record["end"] = {"close_code": None if closed.code == 1005 else closed.code}
                else:
                    record["end"] = {"abrupt": True}

            await self.note(end)

    async def read(self, ws, record, echo):
        try:
            async for message in ws:
                data = message.encode() if isinstance(message, str) else message
                kind = "text" if isinstance(message, str) else "binary"
                entry = {"type": kind, "size": len(data), "hex": data[:64].hex()}
                if kind == "text" and len(data) <= 4096:
                    entry["text"] = message
                await self.note(lambda: record["messages"].append(entry))
                for watcher in self.watchers:
                    await watcher.received(ws, message)
                if echo:
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    async def act(self, ws, record, action):
        """Runs one action; False when the connection is over."""
        if "text" in action:
            await ws.send("t" * int(action["text"]))
        elif "binary" in action:
            await ws.send(b"b" * int(action["binary"]))
        elif "text_hex" in action:
            await ws.write_frame(True, OP_TEXT, bytes.fromhex(action["text_hex"]))
        elif "ping" in action:
            payload = action["ping"].encode()
            waiter = await ws.ping(payload)
            await waiter
            await self.note(lambda: record["messages"].append(
                {"type": "pong", "size": len(payload), "hex": payload.hex()}))
        elif "close" in action:
            await ws.close(int(action["close"]), action.get("reason", ""))
            return False
        elif "close_raw" in action:
            await ws.write_close_frame(Close(1000, ""), bytes.fromhex(action["close_raw"]))
            await ws.wait_closed()
            return False
        elif action.get("abort"):
            ws.transport.abort()
            return False
        elif "await" in action:
            count = int(action["await"])
            async with self.double.condition:
                await self.double.condition.wait_for(
                    lambda: len([m for m in record["messages"]
                                 if m["type"] not in ("pong", "ping")]) >= count)
        else:
            for key, act in self.actions.items():
                if key in action:
                    return await act(ws, record, action)
        return True

    async def silent(self, reader, writer):
        record = {"listener": "silent", "path": None, "headers": [], "sni": None,
                  "messages": [], "end": None}
        await self.add(record)
        while await reader.read(65536):
            pass

        def end():
            record["end"] = {"abrupt": True}

        await self.note(end)
        writer.close()

    # Control commands.
    async def op_script(self, command):
        if command.get("script") is None:
            self.scripts.pop(command["path"], None)
        else:
            self.scripts[command["path"]] = command["script"]
        return {"ok": True}

    async def op_connections(self, command):
        return {"connections": self.connections}

    async def op_wait(self, command):
        def done():
            if len(self.connections) < command.get("connections", 0):
                return False
            if "ended" in command:
                index = command["ended"]
                if index >= len(self.connections) or self.connections[index]["end"] is None:
                    return False
            if "messages" in command:
                index, count = command["messages"]
                if index >= len(self.connections):
                    return False
                if len(self.connections[index]["messages"]) < count:
                    return False
            return True

        try:
            async with self.double.condition:
                await asyncio.wait_for(self.double.condition.wait_for(done),
                                       timeout=command.get("timeout", 20))
            return {"ok": True}
        except asyncio.TimeoutError:
            return {"ok": False}


async def install(double):
    listeners = Listeners(double)
    # The double's certificate and key, as its command line names them.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])

    def sni(ssl_object, name, _context):
        listeners.sni_by_ssl[id(ssl_object)] = name

    context.sni_callback = sni
    def extra_headers(path, _request_headers):
        return [tuple(h) for h in listeners.script_for(path).get("headers", [])]

    common = {"ping_interval": None, "compression": None, "max_size": None,
              "close_timeout": 5, "extra_headers": extra_headers}
    plain = await websockets.serve(listeners.serve, "127.0.0.1", 0,
                                   create_protocol=listeners.protocol("ws"), **common)
    secure = await websockets.serve(listeners.serve, "127.0.0.1", 0, ssl=context,
                                    create_protocol=listeners.protocol("wss"), **common)
    silent = await asyncio.start_server(listeners.silent, "127.0.0.1", 0)
    double.add_listener("ws", plain.sockets[0].getsockname()[1])
    double.add_listener("wss", secure.sockets[0].getsockname()[1])
    double.add_listener("silent", silent.sockets[0].getsockname()[1])
    double.add_op("ws_script", listeners.op_script)
    double.add_op("ws_connections", listeners.op_connections)
    double.add_op("ws_wait", listeners.op_wait)
    double.websocket_listeners = listeners
    # Kept for the process's life.
    double.websocket_servers = (plain, secure, silent)
