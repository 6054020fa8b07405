"""The service's text turn stream socket on the double's websocket listeners: the frames of one
agent turn, built from the binding a test opens its stream with.

Control command:
    {"op": "text_stream", "binding": B, "stream_id": S, "response_id": R, "script": W}
        -> {"ok": true, "path": P}; upgrades for the binding's path
           P = "/api/meetings/{meetingNumber}/agents/{agentUserId}/text-turns/{turnId}/events"
           follow W from now on: a websocket_listeners.py script (refusals, actions, ...) whose
           actions may also be the ones below. B holds the binding's eight keys as the client
           sends them (meetingId, meetingNumber, agentUserId, agentRuntimeId, turnId,
           speakerUserId, speakerJoinedAt, floorRevision); S is the stream's id and R the id of
           the agent's response.

Actions (each sends one text frame built from B, S and R, keys in the order the service writes
them; every frame sent is recorded, as sent, in the connection record's "sent" list):
    {"frame": "ready", "expires_in": N}      expiresAt = now + N ms (default 30000), every
                                             sequence 0, the turn "generating"
    {"frame": "delta", "sequence": N, "size": M}
                                             the delta "t", or padded so that the whole message
                                             is M bytes
    {"frame": "gap", "last": N}              skipped up to N ("stream_unavailable")
    {"frame": "ended", "last": N}            the turn "completed", at revision 2
    {"hold": NAME}                           sends nothing until the test releases NAME
                                             ({"op": "release", "hold": NAME})
"""

import json
import time

# Creation time of every status; updates come later by their revision.
CREATED_AT = 1700000000000
BINDING_KEYS = ["meetingId", "meetingNumber", "agentUserId", "agentRuntimeId", "turnId",
                "speakerUserId", "speakerJoinedAt", "floorRevision"]
# A character of three UTF-8 bytes and one UTF-16 unit, to pad long deltas.
WIDE = "\u4e2d"


def path_of(binding):
    return "/api/meetings/{}/agents/{}/text-turns/{}/events".format(
        binding["meetingNumber"], binding["agentUserId"], binding["turnId"])


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class TextStream:
    def __init__(self, listeners):
        self.listeners = listeners

    def setup(self, record):
        return self.listeners.script_for(record["path"])["text_stream"]

    def status(self, stream, state, reason, revision):
        body = {"schemaVersion": 1}
        for key in BINDING_KEYS:
            body[key] = stream["binding"][key]
        body.update({
            "state": state,
            "responseId": stream["response_id"],
            "revision": revision,
            "createdAt": CREATED_AT,
            "updatedAt": CREATED_AT + revision - 1,
            "reason": reason,
        })
        return body

    def delta(self, stream, action):
        def build(text):
            inner = {"schemaVersion": 1, "type": "meeting_text_delta"}
            for key in BINDING_KEYS:
                inner[key] = stream["binding"][key]
            inner.update({"responseId": stream["response_id"], "kind": "text", "delta": text})
            return {"schemaVersion": 1, "type": "meeting_text_stream_delta",
                    "streamId": stream["stream_id"], "sequence": int(action["sequence"]),
                    "delta": inner}

        if "size" not in action:
            return build("t")
        # Everything but the text is fixed; M leaves room for one character at least.
        room = int(action["size"]) - len(compact(build("")).encode())
        wide, narrow = divmod(room, 3)
        return build(WIDE * wide + "t" * narrow)

    def frame(self, stream, action):
        kind = action["frame"]
        head = {"schemaVersion": 1, "type": "meeting_text_stream_" + kind,
                "streamId": stream["stream_id"]}
        if kind == "ready":
            return dict(head, lastSequence=0, firstSequence=0, resumeAfterSequence=0,
                        expiresAt=int(time.time() * 1000) + int(action.get("expires_in", 30000)),
                        status=self.status(stream, "generating", None, 1))
        if kind == "delta":
            return self.delta(stream, action)
        if kind == "gap":
            return dict(head, lastSequence=int(action["last"]), reason="stream_unavailable")
        if kind == "ended":
            return dict(head, lastSequence=int(action["last"]),
                        status=self.status(stream, "completed", "provider_completed", 2))
        raise ValueError("unknown frame " + kind)

    async def send_frame(self, ws, record, action):
        text = compact(self.frame(self.setup(record), action))
        await self.listeners.note(lambda: record.setdefault("sent", []).append(text))
        await ws.send(text)
        return True

    async def hold(self, ws, record, action):
        await self.listeners.double.hold(action["hold"]).wait()
        return True

    async def op_text_stream(self, command):
        binding = command["binding"]
        script = dict(command.get("script") or {})
        script["text_stream"] = {"binding": binding, "stream_id": command["stream_id"],
                                 "response_id": command["response_id"]}
        path = path_of(binding)
        self.listeners.scripts[path] = script
        return {"ok": True, "path": path}


async def install(double):
    listeners = double.websocket_listeners
    stream = TextStream(listeners)
    listeners.actions["frame"] = stream.send_frame
    listeners.actions["hold"] = stream.hold
    double.add_op("text_stream", stream.op_text_stream)
