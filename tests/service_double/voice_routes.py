"""The voice session sockets of the service double, on its websocket listeners ("ws", "wss"):

    direct session    /api/agents/{agent}/direct-sessions/{session}/events
                      /api/agents/{agent}/direct-sessions/{session}/mic-receipts
    meeting session   /api/meetings/{meeting}/agents/{agent}/session-events

A test scripts one session at a time, under the session's own path (the socket's path without
its last segment: "/api/agents/A/direct-sessions/S", "/api/meetings/M/agents/A"):

    {"op": "voice_session", "session": PATH, "script": V}
                                -> {"ok": true}; a null script removes it (and so does a new
                                   script replace it, with the state of its receipt rule)

V holds one websocket script (see websocket_listeners.py) per socket of the session, and the
session's receipt rule, every key optional:
    "events": S                 the session's events socket
    "receipts": S               its microphone receipts socket
    "receipt_rule": R           answer every "vq.direct.mic" text the session's sockets receive
                                with its receipt, on the session's receipts socket while one is
                                open, else on the socket the frame came on
    "cancel_rule": {"response": ID, "status": T, "late_errors": N}
                                answer every "response.cancel" on the events socket with a
                                "response.done" for response ID with status T, then N (0 to 2)
                                "response_not_active" errors naming the cancel's event_id
    "commit_rule": {"item": ID} answer every "input_audio_buffer.commit" on the events socket with
                                speech_started, speech_stopped and committed for item ID

R bends the answers, every key optional:
    "delay": seconds            each receipt goes out this long after its frame came in
    "hold": [[N, NAME], ...]    the receipts that frame N's arrival sends (and so every later one)
                                go out only once the test releases NAME
                                ({"op": "release", "hold": NAME})
    "withhold": [N, ...]        the receipts of these sequences are never sent
    "reorder": true             receipts go out in pairs, the later one first (1, 0, 3, 2, ...)
    "duplicate": true           each receipt goes out twice
    "alter": {"sequence": N, "change": C}
                                the receipt of sequence N is altered: C is "sixth_member" (a
                                sixth member "note": null), "schema_version_2",
                                "schema_version_1.0", or "offset" (sample_offset one too high)
    "ahead": true               with each frame's receipt, the receipt of the next sequence goes
                                out at once, before that frame (whose own receipt is then not
                                sent again)

An unscripted session's socket opens, records what the client sends and keeps still. A script
of the listeners for a socket's exact path still goes first.
"""

import asyncio
import json

from service_api import pattern

# (the session's path template, the socket's last segment, the socket's key in V)
SOCKETS = [
    ("/api/agents/{agent}/direct-sessions/{session}", "/events", "events"),
    ("/api/agents/{agent}/direct-sessions/{session}", "/mic-receipts", "receipts"),
    ("/api/meetings/{meeting}/agents/{agent}", "/session-events", "events"),
]

SAMPLES_PER_FRAME = 2400


def receipt_text(session_id, sequence, change=None):
    """The receipt of one frame, written member by member so that a change can bend any one."""
    schema = {"schema_version_2": "2", "schema_version_1.0": "1.0"}.get(change, "1")
    offset = sequence * SAMPLES_PER_FRAME + (1 if change == "offset" else 0)
    members = [
        '"type":"vq.direct.mic.accepted"',
        '"schema_version":' + schema,
        '"session_id":' + json.dumps(session_id),
        '"sequence":%d' % sequence,
        '"sample_offset":%d' % offset,
    ]
    if change == "sixth_member":
        members.append('"note":null')
    return "{" + ",".join(members) + "}"


class ReceiptRule:
    """One session's receipt rule and what it has sent so far."""

    def __init__(self, rule, hold):
        self.rule = rule
        # hold(NAME): the double's event that the test sets to release NAME.
        self.hold = hold
        self.holds = {int(n): name for n, name in rule.get("hold", [])}
        self.sent_ahead = set()
        self.held = None  # a receipt waiting for its pair's later one
        self.sending = None  # the last send, which the next one follows

    def receipts_for(self, session_id, sequence):
        """The receipt texts that a frame's arrival sends, in order."""
        rule = self.rule
        sequences = [] if sequence in self.sent_ahead else [sequence]
        if rule.get("ahead"):
            self.sent_ahead.add(sequence + 1)
            sequences.append(sequence + 1)
        alter = rule.get("alter") or {}
        texts = []
        for n in sequences:
            if n in rule.get("withhold", []):
                continue
            text = receipt_text(session_id, n,
                                alter.get("change") if alter.get("sequence") == n else None)
            texts.extend([text, text] if rule.get("duplicate") else [text])
        if rule.get("reorder"):
            ordered = []
            for text in texts:
                if self.held is None:
                    self.held = text
                else:
                    ordered.extend([text, self.held])
                    self.held = None
            texts = ordered
        return texts

    def send(self, socket, texts, sequence):
        """Sends after the sends before it, each after its hold and the rule's delay."""
        previous = self.sending
        delay = float(self.rule.get("delay", 0))
        held = self.holds.get(sequence)

        async def sending():
            if previous is not None:
                await asyncio.wait({previous})
            if held is not None:
                await self.hold(held).wait()
            if delay:
                await asyncio.sleep(delay)
            for text in texts:
                await socket.send(text)

        self.sending = asyncio.ensure_future(sending())


def reactions_to(frame, script):
    """The frames that the session's reactive rules send back for one client event, in order."""
    kind = frame.get("type")
    cancel = script.get("cancel_rule")
    if kind == "response.cancel" and cancel is not None:
        done = {"type": "response.done",
                "response": {"id": cancel["response"], "status": cancel.get("status", "cancelled")}}
        error = {"type": "error",
                 "error": {"code": "response_not_active", "event_id": frame.get("event_id")}}
        return [done] + [error] * int(cancel.get("late_errors", 0))
    commit = script.get("commit_rule")
    if kind == "input_audio_buffer.commit" and commit is not None:
        item = commit["item"]
        return [{"type": "input_audio_buffer." + step, "item_id": item}
                for step in ("speech_started", "speech_stopped", "committed")]
    return []


class VoiceRoutes:
    def __init__(self, double):
        self.double = double
        self.routes = [(pattern(template + tail), tail, key)
                       for template, tail, key in SOCKETS]
        self.sessions = {}  # session path -> V
        self.rules = {}  # session path -> ReceiptRule
        self.receipt_sockets = {}  # session path -> its open receipts socket

    def socket_of(self, path):
        """(session path, the socket's key in V), or None for a path that is no voice socket."""
        path = path.split("?", 1)[0]
        for route, tail, key in self.routes:
            if route.match(path):
                return path[:-len(tail)], key
        return None

    def find(self, path):
        found = self.socket_of(path)
        if found is None:
            return None
        session, key = found
        return self.sessions.get(session, {}).get(key)

    # Watching the listeners' sockets.
    def opened(self, ws):
        found = self.socket_of(ws.path)
        if found is not None and found[1] == "receipts":
            self.receipt_sockets[found[0]] = ws

    def ended(self, ws):
        found = self.socket_of(ws.path)
        if found is not None and self.receipt_sockets.get(found[0]) is ws:
            del self.receipt_sockets[found[0]]

    async def received(self, ws, message):
        found = self.socket_of(ws.path)
        if found is None or not isinstance(message, str):
            return
        try:
            frame = json.loads(message)
        except ValueError:
            return
        if not isinstance(frame, dict):
            return
        if found[1] == "events":
            for reaction in reactions_to(frame, self.sessions.get(found[0], {})):
                await ws.send(json.dumps(reaction, separators=(",", ":")))
        rule = self.rules.get(found[0])
        if rule is None or frame.get("type") != "vq.direct.mic":
            return
        sequence = frame.get("sequence")
        if not isinstance(sequence, int):
            return
        texts = rule.receipts_for(frame.get("session_id"), sequence)
        if texts:
            rule.send(self.receipt_sockets.get(found[0], ws), texts, sequence)

    async def op_session(self, command):
        session = command["session"]
        script = command.get("script")
        self.rules.pop(session, None)
        if script is None:
            self.sessions.pop(session, None)
        else:
            self.sessions[session] = script
            if script.get("receipt_rule") is not None:
                self.rules[session] = ReceiptRule(script["receipt_rule"], self.double.hold)
        return {"ok": True}


async def install(double):
    routes = VoiceRoutes(double)
    double.websocket_listeners.add_script_finder(routes.find)
    double.websocket_listeners.add_watcher(routes)
    double.add_op("voice_session", routes.op_session)
