"""The service API routes of the service double, with simple defaults where nothing more is
needed. Every route of the client's allow-list answers, matched by its path template:

    a bearer the sign-in routes do not know    401 {"error": "unauthorized"}
    POST /api/agents/{agent}/direct-sessions   200, a new session record: sessionId, state
                                               "active", outputMode "voice", inputMode and
                                               modelId from the request body (default "audio",
                                               "gpt-realtime-2.1"), connection.eventsUrl (the
                                               session path + "/events"), remainingMs 3600000
    GET  /api/agents/{agent}/direct-sessions/{session}
                                               200, that record while it is open, else "{}"
    POST .../direct-sessions/{session}/close   200 "{}"; the record is closed
    POST /api/meetings/{meeting}/media/join    200, the six media-join keys (schemaVersion 2)
    every other route                          200 "{}"

All in "application/json". A script for a method and path still overrides the route (core.py).
"""

import datetime
import json
import re
import uuid

AGENT = r"agent_[0-9a-f]{32}"
USER = r"usr_[0-9a-f]{40}"
MEETING = r"[0-9]{12}"
UUID = r"[0-9a-fA-F-]{36}"
EPOCH = r"(?:0|[1-9][0-9]{0,9})"
MODEL = r"(?:doubao-realtime|gpt-realtime-2\.1|gpt-realtime-2\.1-mini)"
REVISION = r"[1-9][0-9]{0,15}"

MEMORY = "/api/agents/{agent}/memory-debug"
MEMORY_WITH_EPOCH = MEMORY + "/epochs/{epoch}"

# (method, template, handler name); templates in the allow-list's own notation.
ROUTES = [
    ("GET", "/api/models", None),
    ("GET", "/api/veltaro-models", None),
    ("GET", "/api/agent-profiles", None),
    ("POST", "/api/agent-profiles", None),
    ("POST", "/api/agents/{agent}/direct-sessions", "open_session"),
    ("GET", "/api/agents/{agent}/direct-sessions/{session}", "get_session"),
    ("POST", "/api/agents/{agent}/direct-sessions/{session}/close", "close_session"),
    ("POST", "/api/agents/{agent}/direct-sessions/{session}/heartbeat", None),
    ("GET", "/api/agents/{agent}/configuration/{model}", None),
    ("POST", "/api/agents/{agent}/configuration/{model}", None),
    ("GET", "/api/agents/{agent}/configuration/{model}/history", None),
    ("GET", "/api/agents/{agent}/configuration/{model}/revisions/{revision}", None),
    ("GET", "/api/agents/{agent}/memory-debug/wipe", None),
    ("POST", "/api/agents/{agent}/memory-debug/wipe", None),
    ("GET", "/api/meetings/current", None),
    ("POST", "/api/meetings", None),
    ("GET", "/api/meetings/{meeting}", None),
    ("POST", "/api/meetings/{meeting}/end", None),
    ("POST", "/api/meetings/{meeting}/join", None),
    ("PUT", "/api/meetings/{meeting}/hand", None),
    ("POST", "/api/meetings/{meeting}/leave", None),
    ("PUT", "/api/meetings/{meeting}/floor", None),
    ("POST", "/api/meetings/{meeting}/invite", None),
    ("POST", "/api/meetings/{meeting}/agents", None),
    ("DELETE", "/api/meetings/{meeting}/participants/{user}", None),
    ("DELETE", "/api/meetings/{meeting}/agents/{agent}", None),
    ("POST", "/api/meetings/{meeting}/media/join", "media_join"),
    ("GET", "/api/meetings/{meeting}/agents/{agent}/turn-scope", None),
    ("POST", "/api/meetings/{meeting}/agents/{agent}/start", None),
    ("POST", "/api/meetings/{meeting}/agents/{agent}/start-text", None),
    ("PUT", "/api/meetings/{meeting}/agents/{agent}/model", None),
    ("POST", "/api/meetings/{meeting}/agents/{agent}/text-turns", None),
    ("GET", "/api/meetings/{meeting}/agents/{agent}/text-turns/{turn}", None),
    ("POST", "/api/meetings/{meeting}/agents/{agent}/text-turns/{turn}/cancel", None),
]
# The memory rows, each also under an epoch.
for memory in (MEMORY, MEMORY_WITH_EPOCH):
    ROUTES += [
        ("GET", memory, None),
        ("POST", memory, None),
        ("POST", memory + "/import", None),
        ("GET", memory + "/requests/{memreq}", None),
        ("GET", memory + "/import/requests/{memreq}", None),
    ]

PLACEHOLDERS = {
    "agent": AGENT, "user": USER, "meeting": MEETING, "session": UUID, "turn": UUID,
    "memreq": UUID, "epoch": EPOCH, "model": MODEL, "revision": REVISION,
}


def pattern(template):
    parts = re.split(r"\{(\w+)\}", template)
    text = "".join(re.escape(p) if i % 2 == 0 else "(?P<%s>%s)" % (p, PLACEHOLDERS[p])
                   for i, p in enumerate(parts))
    return re.compile(text + r"\Z")


def json_answer(status, value):
    return {"status": status, "headers": [["Content-Type", "application/json"]],
            "body": json.dumps(value, separators=(",", ":"))}


def timestamp(offset_seconds=0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
        seconds=offset_seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def body_object(request):
    try:
        value = json.loads(request["body"].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


class ServiceApi:
    def __init__(self, double):
        self.double = double
        self.routes = [(method, pattern(template), name) for method, template, name in ROUTES]
        self.sessions = {}  # session path -> record

    async def signed_in_user(self, request):
        """The user id of the request's bearer, as the sign-in routes' get-session knows it."""
        get_session = self.double.routes.get(("GET", "/api/auth/get-session"))
        if get_session is None:
            return None
        answer = await get_session(request)
        if answer is None or answer.get("status") != 200:
            return None
        return json.loads(answer["body"])["user"]["id"]

    def find(self, method, path):
        for route_method, route_pattern, name in self.routes:
            if route_method != method:
                continue
            match = route_pattern.match(path)
            if match:
                async def handle(request, name=name, match=match):
                    user = await self.signed_in_user(request)
                    if user is None:
                        return json_answer(401, {"error": "unauthorized"})
                    if name is None:
                        return json_answer(200, {})
                    return getattr(self, name)(request, path, match, user)
                return handle
        return None

    def open_session(self, request, path, match, user):
        body = body_object(request)
        session_path = path + "/" + str(uuid.uuid4())
        record = {
            "sessionId": session_path.rsplit("/", 1)[1],
            "state": "active",
            "outputMode": "voice",
            "inputMode": body.get("inputMode", "audio"),
            "connection": {"eventsUrl": session_path + "/events"},
            "remainingMs": 3600000,
            "modelId": body.get("modelId", "gpt-realtime-2.1"),
        }
        self.sessions[session_path] = record
        return json_answer(200, record)

    def get_session(self, request, path, match, user):
        return json_answer(200, self.sessions.get(path, {}))

    def close_session(self, request, path, match, user):
        self.sessions.pop(path[:-len("/close")], None)
        return json_answer(200, {})

    def media_join(self, request, path, match, user):
        return json_answer(200, {
            "schemaVersion": 2,
            "controlMeetingId": match.group("meeting"),
            "participantUserId": user,
            "issuedAt": timestamp(),
            "expiresAt": timestamp(600),
            "authToken": "mjt_" + uuid.uuid4().hex,
        })


async def install(double):
    double.add_route_finder(ServiceApi(double).find)
