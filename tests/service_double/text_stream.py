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
them; every frame sent is recorded under the connection record's "sent"):
    {"frame": "ready", "expires_in": N, "last": L, "first": F, "resume": A, "status": T}
        expiresAt = now + N ms (default 30000); the sequences default to 0; T is a status
        (below), default "generating"
    {"frame": "delta", "sequence": N, "text": X, "size": M}
        the delta's text X (default "t"), or padded so that the whole message is M bytes
    {"frame": "gap", "last": N, "reason": X}     X defaults to "stream_unavailable"
    {"frame": "ended", "last": N, "status": T}   T defaults to "completed"
    {"hold": NAME}                                waits until the test releases NAME (the
                                                  double's "release" command)
A status T is the state's name, or an object {"state", "revision", "reason", "response"}: a
state's usual reason and responseId are filled in; "response": false sends a null responseId.
"""

import json
import time

# Creation time of every status; updates come later by their revision.
CREATED_AT = 1700000000000
# The reasons of the terminal states, and whether the state names a response.
STATES = {
    "accepted": (None, False),
    "generating": (None, True),
    "cancel_requested": (None, True),
    "completed": ("provider_completed", True),
    "cancelled": ("provider_cancelled", True),
    "failed": ("provider_failed", True),
    "outcome_unknown": ("execution_interrupted", True),
}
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
    def __init__(self, double, listeners):
        self.double = double
        self.listeners = listeners

    def setup(self, record):
        return self.listeners.script_for(record["path"])["text_stream"]

    def status(self, stream, spec, default):
        if spec is None:
            spec = default
        if isinstance(spec, str):
            spec = {"state": spec}
        state = spec["state"]
        reason, has_response = STATES[state]
        has_response = spec.get("response", has_response)
        revision = int(spec.get("revision", 1))
        body = {"schemaVersion": 1}
        for key in BINDING_KEYS:
            body[key] = stream["binding"][key]
        body.update({
            "state": state,
            "responseId": stream["response_id"] if has_response else None,
            "revision": revision,
            "createdAt": CREATED_AT,
            "updatedAt": CREATED_AT + revision - 1,
            "reason": spec.get("reason", reason),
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
            return build(action.get("text", "t"))
        # The text is a single character long at least; the rest of the message is fixed.
        room = int(action["size"]) - len(compact(build("")).encode())
        wide, narrow = divmod(room, 3)
        return build(WIDE * wide + "t" * narrow)

    def frame(self, stream, action):
        kind = action["frame"]
        head = {"schemaVersion": 1, "type": "meeting_text_stream_" + kind,
                "streamId": stream["stream_id"]}
        if kind == "ready":
            return dict(head, lastSequence=int(action.get("last", 0)),
                        firstSequence=int(action.get("first", 0)),
                        resumeAfterSequence=int(action.get("resume", 0)),
                        expiresAt=int(time.time() * 1000) + int(action.get("expires_in", 30000)),
                        status=self.status(stream, action.get("status"), "generating"))
        if kind == "delta":
            return self.delta(stream, action)
        if kind == "gap":
            return dict(head, lastSequence=int(action["last"]),
                        reason=action.get("reason", "stream_unavailable"))
        if kind == "ended":
            return dict(head, lastSequence=int(action["last"]),
                        status=self.status(stream, action.get("status"),
                                           {"state": "completed", "revision": 2}))
        raise ValueError("unknown frame " + kind)

    async def send_frame(self, ws, record, action):
        text = compact(self.frame(self.setup(record), action))
        await self.listeners.note(lambda: record.setdefault("sent", []).append(text))
        await ws.send(text)
        return True

    async def hold(self, ws, record, action):
        await self.double.hold(action["hold"]).wait()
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
    stream = TextStream(double, listeners)
    listeners.actions["frame"] = stream.send_frame
    listeners.actions["hold"] = stream.hold
    double.add_op("text_stream", stream.op_text_stream)
