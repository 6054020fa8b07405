"""The voice session sockets of the service double, on its websocket listeners ("ws", "wss"):

    direct session    /api/agents/{agent}/direct-sessions/{session}/events
    meeting session   /api/meetings/{meeting}/agents/{agent}/session-events

A test scripts one session at a time, under the session's own path (the socket's path without
its last segment: "/api/agents/A/direct-sessions/S", "/api/meetings/M/agents/A"):

    {"op": "voice_session", "session": PATH, "script": V}
                                -> {"ok": true}; a null script removes it

V holds one websocket script (see websocket_listeners.py) per socket of the session, every key
optional:
    "events": S                 the session's events socket

An unscripted session's socket opens, records what the client sends and keeps still. A script
of the listeners for a socket's exact path still goes first.
"""

from service_api import pattern

# (the session's path template, the socket's last segment, the socket's key in V)
SOCKETS = [
    ("/api/agents/{agent}/direct-sessions/{session}", "/events", "events"),
    ("/api/meetings/{meeting}/agents/{agent}", "/session-events", "events"),
]


class VoiceRoutes:
    def __init__(self):
        self.routes = [(pattern(template + tail), tail, key)
                       for template, tail, key in SOCKETS]
        self.sessions = {}  # session path -> V

    def find(self, path):
        for route, tail, key in self.routes:
            if route.match(path):
                return self.sessions.get(path[:-len(tail)], {}).get(key)
        return None

    async def op_session(self, command):
        if command.get("script") is None:
            self.sessions.pop(command["session"], None)
        else:
            self.sessions[command["session"]] = command["script"]
        return {"ok": True}


async def install(double):
    routes = VoiceRoutes()
    double.websocket_listeners.add_script_finder(routes.find)
    double.add_op("voice_session", routes.op_session)
