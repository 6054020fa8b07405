"""The service double's conversation scenario: the service as a conversation with the reference
character meets it, stateful and recorded, for the end-to-end roads and any later test that
needs a whole conversation. Nothing changes until a test loads a scenario file:

    {"op": "scenario", "file": PATH, "audio_dir": DIR}
                                -> {"ok": true, "answers": {NAME: {"chunks": N, "samples": S,
                                                                  "deltas": D}}}
    {"op": "scenario_records"}  -> {"records": R} (below)

The scenario file (conversation.json beside this module is the one the roads use, demo.json the
demo service's), JSON:
    "schemaVersion": 1
    "models"        what GET /api/models answers, as it stands
    "agent"         {"characterId", "displayName"}: the one character whose agent the POST of
                    /api/agent-profiles creates ("agent_" + 32 hex digits); the list starts empty
    "session"       {"remainingMs", "close": the close record's state and two booleans}
    "answers"       NAME -> {"text", "speed", "audio"}: the answer's words (sent as transcript
                    deltas, as "pacing" says), the speaking rate its audio was made with (used by
                    the build, not here), and its audio file in DIR: raw 24 kHz mono PCM16
                    little-endian
    "typedTurn"     {"answers": [NAME, ...], "cycle": C}: the Nth "response.create" of a session
                    is answered with the Nth answer; after the list's end, the last one again, or
                    with C true (optional, default false) the list from its start
    "spokenTurn"    {"transcript", "answer": NAME} and how speech is found, one of:
                    "speechStartedAt": N, "speechStoppedAt": M: the Nth microphone frame of a
                    session starts speech, the Mth ends it with the transcript and the answer;
                    only a session's first spoken turn is answered;
                    "level": {"rms": R, "startFrames": S, "endFrames": E, "longestFrames": L}:
                    by the frames' loudness, as a service's voice detection does, every spoken
                    turn: speech starts once S frames in a row have an RMS level of at least R
                    (of full scale, 0 < R < 1) and ends, with the transcript and the answer, once
                    E frames in a row fall below it or after L frames of speech. While an answer
                    goes out and for E frames after it the microphone is not listened to: the
                    double cannot tell its own answer, heard back through a loudspeaker, from
                    the user
    "pacing"        how every answer goes out, the one place that says it:
                    {"chunkSamples": S, "groupChunks": G, "pace": P, "deltas": D}
                    audio in chunks of S samples (the last one shorter), in runs of at most G
                    chunks (chunk_index and chunk_count count within a run);
                    P "realtime": chunk k goes out k x S / 24000 s after the first (an absolute
                    schedule: never ahead of the audio's own time and never in a burst, while a
                    chunk that went out late does not hold back the ones after it);
                    P "all_at_once": every chunk as fast as the socket takes it;
                    D "per_chunk": each chunk is followed by its transcript delta, the answer's
                    text spread evenly over the chunks (slice k of the text goes with chunk k, so
                    the deltas joined are the text again); a chunk whose slice is empty (a text
                    shorter than its audio's chunk count) carries no delta. There is no other
                    pattern: a scenario says how a service sends, never how a client would like
                    its frames batched.
    "characterConfig"
                    optional: the stored character settings (character_configs.py has their
                    rules): {"voices": {MODEL: [VOICE, ...]}, "builtIn": {"instructions": TEXT}},
                    each model's voices, the first of them the built-in setting's, and the
                    built-in OC text (revision 0 of every store). The default model needs voices.

Once loaded, the scenario answers (with 401 for a bearer the sign-in routes do not know):
    GET  /api/models, GET and POST /api/agent-profiles
    POST /api/agents/{agent}/direct-sessions   "active", with connection.eventsUrl, the remaining
                                               time, the requested model, input and output modes
                                               and any configuration revision echoed
    GET  .../direct-sessions/{session}         the record; the close record once closed
    POST .../heartbeat                         200 "{}" while open
    POST .../close                             the scenario's close record
and with "characterConfig" also
    GET  /api/veltaro-models                   the voice catalog: "models" as it stands, less
                                               the models without voices, each with its voices
    GET  /api/agents/{agent}/configuration/{model}
                                               the newest revision of that agent's and model's
                                               setting (revision 0, the built-in one, at first)
    POST the same path                         a save: the new revision; a refused body 400, a
                                               stale expectedRevision 409
    GET  .../history                           the saved revisions, newest first
    GET  .../revisions/{n}                     saved revision n; 404 for one the store has not
                                               (each of the four 404 for an agent the POST of
                                               /api/agent-profiles has not made, or a model
                                               without voices)
and the sessions' events sockets, which reach the websocket listeners through the double's TLS
port (the client has one service origin): each upgrade there is passed on, bytes as they are, to
the plain "ws" listener. On an events socket:
    "conversation.item.create", "response.create"
                    "response.created", the answer's audio chunks (VoiceAudioChunk frames)
                    with its transcript deltas as "pacing" says, "response.output_audio.done",
                    "response.done" "completed"
    "vq.direct.mic" its receipt at once; the spoken turn's frames ("speech_started",
                    "speech_stopped", "committed", the transcript) where "spokenTurn" finds them
    "response.cancel"
                    the answer being sent stops, and "response.done" "cancelled" follows; with no
                    answer being sent, an "error" "response_not_active" naming the cancel

Records R: "catalog_reads", "profile_reads", "profile_creates" (the bodies), "answers" (as the
load answered), "sessions": one per create, in order: "session_id", "agent", "create" (the
body), "created_at", "gets", "heartbeats", "closes" ([{"at"}]), "closed", "socket" (null, or
{"opened_at", "ended_at"}), "received" ([{"at", "type", and "text" of an item, "delivery_id" of
an acceptance, "sequence" of a microphone frame, "event_id" when sent}]), "sent" ([{"at",
"type", "response_id", and for audio "answer", "index", "delivery_id", for a transcript
delta "answer", "index" (its chunk's); "status" of a "response.done"}]); with
"characterConfig" also "character_config": {"catalog_reads", "reads", "saves" (the bodies, {}
for one that is no JSON object), "history_reads", "revision_reads"}. Times are monotonic seconds
(CLOCK_MONOTONIC).
"""

import array
import asyncio
import base64
import json
import math
import sys
import time
import uuid

import websockets

from character_configs import CharacterConfigs, read_config
from service_api import ServiceApi, body_object, json_answer, pattern
from voice_routes import receipt_text

AGENT_ROUTES = "/api/agents/{agent}/direct-sessions"
CREATE = pattern(AGENT_ROUTES)
SESSION = pattern(AGENT_ROUTES + "/{session}")
HEARTBEAT = pattern(AGENT_ROUTES + "/{session}/heartbeat")
CLOSE = pattern(AGENT_ROUTES + "/{session}/close")
EVENTS = pattern(AGENT_ROUTES + "/{session}/events")
CONFIGURATION = "/api/agents/{agent}/configuration/{model}"
CONFIG_ROUTES = [("GET", pattern(CONFIGURATION), "read_config"),
                 ("POST", pattern(CONFIGURATION), "save_config"),
                 ("GET", pattern(CONFIGURATION + "/history"), "config_history"),
                 ("GET", pattern(CONFIGURATION + "/revisions/{revision}"), "config_revision")]

def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


PACES = ("realtime", "all_at_once")
DELTA_PATTERNS = ("per_chunk",)
SAMPLE_RATE = 24000


def read_pacing(pacing):
    """The scenario's pacing, checked: (chunk samples, run length, pace, delta pattern)."""
    unknown = set(pacing) - {"chunkSamples", "groupChunks", "pace", "deltas"}
    if unknown:
        raise ValueError(f"pacing: unknown keys {sorted(unknown)}")
    chunk, group = int(pacing["chunkSamples"]), int(pacing["groupChunks"])
    if not 1 <= chunk <= 18432 or not 1 <= group <= 32:
        raise ValueError("pacing: chunkSamples must be 1..18432 and groupChunks 1..32")
    if pacing["pace"] not in PACES:
        raise ValueError(f"pacing: pace must be one of {PACES}")
    if pacing["deltas"] not in DELTA_PATTERNS:
        raise ValueError(f"pacing: deltas must be one of {DELTA_PATTERNS}")
    return chunk, group, pacing["pace"], pacing["deltas"]


def read_turns(scenario, answers):
    """Checks the typed and spoken turns: their keys, values and answer names."""
    typed = scenario["typedTurn"]
    if not set(typed) <= {"answers", "cycle"} or not typed.get("answers") or \
            not isinstance(typed.get("cycle", False), bool):
        raise ValueError("typedTurn: a non-empty answers list and an optional boolean cycle")
    spoken = scenario["spokenTurn"]
    found_by = set(spoken) - {"transcript", "answer"}
    if found_by == {"level"}:
        level = spoken["level"]
        counts = ("startFrames", "endFrames", "longestFrames")
        if set(level) != {"rms", *counts} or not 0 < level["rms"] < 1 or \
                not all(isinstance(level[k], int) and level[k] >= 1 for k in counts):
            raise ValueError("spokenTurn: level needs rms (0..1) and startFrames, endFrames, "
                             "longestFrames (1 or more)")
    elif found_by != {"speechStartedAt", "speechStoppedAt"}:
        raise ValueError("spokenTurn: speechStartedAt and speechStoppedAt, or level")
    unknown = {name for name in typed["answers"] + [spoken["answer"]] if name not in answers}
    if unknown:
        raise ValueError(f"turns name unknown answers {sorted(unknown)}")


def frame_level(pcm16_base64):
    """A microphone frame's RMS level, of full scale (0 for a frame that is not PCM16)."""
    try:
        pcm = base64.b64decode(pcm16_base64, validate=True)
    except (TypeError, ValueError):
        return 0.0
    if not pcm or len(pcm) % 2:
        return 0.0
    samples = array.array("h", pcm)
    if sys.byteorder == "big":
        samples.byteswap()
    return math.sqrt(sum(x * x for x in samples) / len(samples)) / 32768


def spread_text(text, chunks):
    """The delta of each of `chunks` chunks: slice k of the text, evenly; empty ones included."""
    return [text[len(text) * k // chunks:len(text) * (k + 1) // chunks] for k in range(chunks)]


def send_offsets(chunk_samples, chunks, pace):
    """Seconds after the first chunk at which each chunk is due."""
    if pace == "all_at_once":
        return [0.0] * chunks
    return [k * chunk_samples / SAMPLE_RATE for k in range(chunks)]


class Answer:
    def __init__(self, name, entry, pcm, pacing):
        if not pcm or len(pcm) % 2:
            raise ValueError(f"answer {name}: its audio is empty or of an odd length")
        chunk, _group, pace, _pattern = read_pacing(pacing)
        self.name = name
        self.text = entry["text"]
        size = chunk * 2
        self.chunks = [pcm[at:at + size] for at in range(0, len(pcm), size)]
        self.deltas = spread_text(self.text, len(self.chunks))
        self.due = send_offsets(chunk, len(self.chunks), pace)
        self.samples = len(pcm) // 2


class Session:
    def __init__(self, agent, create, answer_record):
        self.session_id = str(uuid.uuid4())
        self.agent = agent
        self.create = create
        self.answer_record = answer_record
        self.socket = None
        self.sending = asyncio.Lock()
        self.answering = None  # (task, response id) of the answer being sent
        self.typed_turns = 0
        self.mic_frames = 0
        self.speech_item = None
        self.spoken = False
        # Found by loudness: the loud frames in a row before speech, the quiet ones in a row and
        # the frames of the speech under way, and the last frame not listened to after an answer.
        self.loud_frames = 0
        self.quiet_frames = 0
        self.speech_frames = 0
        self.deaf_until = 0
        self.record = {
            "session_id": self.session_id,
            "agent": agent,
            "create": create,
            "created_at": time.monotonic(),
            "gets": 0,
            "heartbeats": 0,
            "closes": [],
            "closed": False,
            "socket": None,
            "received": [],
            "sent": [],
        }

    @property
    def path(self):
        return f"/api/agents/{self.agent}/direct-sessions/{self.session_id}"

    def session_record(self):
        record = {
            "sessionId": self.session_id,
            "modelId": self.create.get("modelId"),
            "inputMode": self.create.get("inputMode"),
            "outputMode": self.create.get("outputMode"),
            "state": "active",
            "remainingMs": self.answer_record["remainingMs"],
            "connection": {"eventsUrl": self.path + "/events"},
        }
        if "configurationRevision" in self.create:
            record["configurationRevision"] = self.create["configurationRevision"]
        return record

    def close_record(self):
        return dict(self.answer_record["close"], sessionId=self.session_id)

    async def send(self, frame, note):
        """Sends one frame, recorded as sent once it was written."""
        async with self.sending:
            await self.socket.send(compact(frame))
            self.record["sent"].append(dict(note, at=time.monotonic(), type=frame["type"]))


class Scenario:
    def __init__(self, double):
        self.double = double
        self.api = ServiceApi(double)
        self.scenario = None
        self.answers = {}
        self.profiles = []
        self.sessions = {}  # session id -> Session
        self.configs = None  # CharacterConfigs, with the scenario's "characterConfig"
        self.records = None

    # ---- loading and records ----

    async def op_load(self, command):
        try:
            with open(command["file"], encoding="utf-8") as f:
                loaded = json.load(f)
            if loaded.get("schemaVersion") != 1:
                raise ValueError("schemaVersion 1 expected")
            answers = {}
            for name, answer in loaded["answers"].items():
                with open(f"{command['audio_dir']}/{answer['audio']}", "rb") as f:
                    answers[name] = Answer(name, answer, f.read(), loaded["pacing"])
            read_turns(loaded, answers)
            config = loaded.get("characterConfig")
            if config is not None:
                config = read_config(config, loaded["models"])
        except (OSError, ValueError, KeyError, TypeError) as error:
            return {"error": f"scenario: {error}"}
        self.scenario = loaded
        self.answers = answers
        self.profiles = []
        self.sessions = {}
        self.configs = None if config is None else CharacterConfigs(config)
        summary = {name: {"chunks": len(a.chunks), "samples": a.samples,
                          "deltas": sum(1 for d in a.deltas if d)}
                   for name, a in answers.items()}
        self.records = {"catalog_reads": 0, "profile_reads": 0, "profile_creates": [],
                        "answers": summary, "sessions": []}
        if self.configs is not None:
            self.records["character_config"] = {"catalog_reads": 0, "reads": 0, "saves": [],
                                                "history_reads": 0, "revision_reads": 0}
        return {"ok": True, "answers": summary}

    async def op_records(self, command):
        return {"records": self.records}

    # ---- the service's routes ----

    def find(self, method, path):
        if self.scenario is None:
            return None
        handler = None
        if (method, path) == ("GET", "/api/models"):
            handler = self.models
        elif path == "/api/agent-profiles":
            handler = {"GET": self.list_profiles, "POST": self.create_profile}.get(method)
        elif method == "POST" and CREATE.match(path):
            handler = self.create_session
        elif self.configs is not None and (method, path) == ("GET", "/api/veltaro-models"):
            handler = self.voice_catalog
        elif self.configs is not None and "/configuration/" in path:
            handler = self.config_route(method, path)
        else:
            for route_method, route, name in (("GET", SESSION, "get_session"),
                                              ("POST", HEARTBEAT, "heartbeat"),
                                              ("POST", CLOSE, "close")):
                match = route.match(path) if method == route_method else None
                if match:
                    session = self.sessions.get(match.group("session"))
                    if session is None or session.agent != match.group("agent"):
                        handler = self.not_found
                    else:
                        handler = lambda request, s=session, n=name: getattr(self, n)(s)
                    break
        if handler is None:
            return None

        async def handle(request):
            if await self.api.signed_in_user(request) is None:
                return json_answer(401, {"error": "unauthorized"})
            return handler(request)
        return handle

    def not_found(self, _request):
        return json_answer(404, {"error": "not_found"})

    def models(self, _request):
        self.records["catalog_reads"] += 1
        return json_answer(200, self.scenario["models"])

    # ---- the character settings ----

    def voice_catalog(self, _request):
        self.records["character_config"]["catalog_reads"] += 1
        return json_answer(200, self.configs.catalog(self.scenario["models"]))

    def config_route(self, method, path):
        """The handler of a configuration route, or None for a path the service has not."""
        for route_method, route, name in CONFIG_ROUTES:
            match = route.match(path) if method == route_method else None
            if match:
                return lambda request, m=match, n=name: self.config_answer(request, m, n)
        return None

    def config_answer(self, request, match, name):
        """The store's answer for an agent the service knows and a model with voices; else 404."""
        agent, model = match.group("agent"), match.group("model")
        profile = next((p for p in self.profiles if p["agentUserId"] == agent), None)
        if profile is None or not self.configs.has_model(model):
            return self.not_found(request)
        counted = self.records["character_config"]
        where = (agent, profile["characterId"], model)
        if name == "read_config":
            counted["reads"] += 1
            status, value = self.configs.read(*where)
        elif name == "save_config":
            counted["saves"].append(body_object(request))
            status, value = self.configs.save(*where, request["body"])
        elif name == "config_history":
            counted["history_reads"] += 1
            status, value = self.configs.history(*where)
        else:
            counted["revision_reads"] += 1
            status, value = self.configs.revision(*where, int(match.group("revision")))
        return json_answer(status, value)

    def list_profiles(self, _request):
        self.records["profile_reads"] += 1
        return json_answer(200, {"schemaVersion": 1, "profiles": self.profiles})

    def create_profile(self, request):
        body = body_object(request)
        self.records["profile_creates"].append(body)
        character = self.scenario["agent"]["characterId"]
        if body.get("characterId") != character:
            return json_answer(404, {"error": "not_found"})
        known = [p for p in self.profiles if p["characterId"] == character]
        if not known:
            known = [{"schemaVersion": 1, "agentUserId": "agent_" + uuid.uuid4().hex,
                      "characterId": character,
                      "displayName": self.scenario["agent"]["displayName"],
                      "createdAt": int(time.time() * 1000)}]
            self.profiles.extend(known)
        return json_answer(200, known[0])

    def create_session(self, request):
        agent = request["target"].split("?", 1)[0].split("/")[3]
        if not any(p["agentUserId"] == agent for p in self.profiles):
            return json_answer(404, {"error": "not_found"})
        session = Session(agent, body_object(request), self.scenario["session"])
        self.sessions[session.session_id] = session
        self.records["sessions"].append(session.record)
        return json_answer(200, session.session_record())

    def get_session(self, session):
        session.record["gets"] += 1
        if session.record["closed"]:
            return json_answer(200, session.close_record())
        return json_answer(200, session.session_record())

    def heartbeat(self, session):
        if session.record["closed"]:
            return json_answer(404, {"error": "not_found"})
        session.record["heartbeats"] += 1
        return json_answer(200, {})

    def close(self, session):
        session.record["closes"].append({"at": time.monotonic()})
        session.record["closed"] = True
        return json_answer(200, session.close_record())

    # ---- the events sockets ----

    def session_of(self, path):
        match = EVENTS.match(path.split("?", 1)[0])
        if match is None:
            return None
        session = self.sessions.get(match.group("session"))
        return session if session is not None and session.agent == match.group("agent") else None

    async def upgrade(self, conn, request):
        """Passes an upgrade on the TLS port on to the plain websocket listener."""
        if self.scenario is None:
            return False
        reader, writer = await asyncio.open_connection("127.0.0.1", self.double.ports["ws"])
        head = "\r\n".join([" ".join([request["method"], request["target"], request["version"]])]
                           + request["header_lines"]) + "\r\n\r\n"
        writer.write(head.encode("latin-1") + bytes(conn.pending))
        conn.pending.clear()

        async def pump(source, sink):
            try:
                while True:
                    data = await source.read(65536)
                    if not data:
                        break
                    sink.write(data)
                    await sink.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    sink.close()
                except (ConnectionError, OSError):
                    pass

        await asyncio.gather(pump(conn.reader, writer), pump(reader, conn.writer))
        return True

    def opened(self, ws):
        session = self.session_of(ws.path)
        if session is not None:
            session.socket = ws
            session.record["socket"] = {"opened_at": time.monotonic(), "ended_at": None}

    def ended(self, ws):
        session = self.session_of(ws.path)
        if session is not None and session.socket is ws:
            session.record["socket"]["ended_at"] = time.monotonic()
            if session.answering is not None:
                session.answering[0].cancel()

    async def received(self, ws, message):
        session = self.session_of(ws.path)
        if session is None or session.socket is not ws or not isinstance(message, str):
            return
        try:
            event = json.loads(message)
        except ValueError:
            return
        if not isinstance(event, dict):
            return
        kind = event.get("type")
        note = {"at": time.monotonic(), "type": kind}
        if "event_id" in event:
            note["event_id"] = event["event_id"]
        if kind == "conversation.item.create":
            content = (event.get("item") or {}).get("content") or [{}]
            note["text"] = content[0].get("text")
        elif kind == "vq.direct.audio.accepted":
            note["delivery_id"] = event.get("delivery_id")
        elif kind == "vq.direct.mic":
            note["sequence"] = event.get("sequence")
        session.record["received"].append(note)

        if kind == "response.create":
            turn = self.scenario["typedTurn"]
            names = turn["answers"]
            if turn.get("cycle", False):
                self.start_answer(session, names[session.typed_turns % len(names)])
            else:
                self.start_answer(session, names[min(session.typed_turns, len(names) - 1)])
            session.typed_turns += 1
        elif kind == "vq.direct.mic":
            await self.mic_frame(session, event)
        elif kind == "response.cancel":
            await self.cancel(session, event)

    async def mic_frame(self, session, event):
        await session.send(json.loads(receipt_text(event.get("session_id"),
                                                   event.get("sequence"))),
                           {"sequence": event.get("sequence")})
        session.mic_frames += 1
        turn = self.scenario["spokenTurn"]
        if "level" in turn:
            await self.listen(session, event, turn)
            return
        if session.spoken:
            return
        if session.mic_frames == turn["speechStartedAt"]:
            session.speech_item = "item_" + uuid.uuid4().hex
            await session.send({"type": "input_audio_buffer.speech_started",
                                "item_id": session.speech_item, "audio_start_ms": 0}, {})
        elif session.mic_frames == turn["speechStoppedAt"] and session.speech_item is not None:
            session.spoken = True
            await self.end_speech(session, session.speech_item, turn)

    async def listen(self, session, event, turn):
        """One microphone frame for the loudness-found spoken turns."""
        level = turn["level"]
        if session.answering is not None or session.mic_frames <= session.deaf_until:
            session.loud_frames = 0
            return
        loud = frame_level(event.get("pcm16_base64")) >= level["rms"]
        if session.speech_item is None:
            session.loud_frames = session.loud_frames + 1 if loud else 0
            if session.loud_frames < level["startFrames"]:
                return
            session.speech_item = "item_" + uuid.uuid4().hex
            session.quiet_frames = 0
            session.speech_frames = session.loud_frames
            start_ms = (session.mic_frames - session.loud_frames) * 100
            await session.send({"type": "input_audio_buffer.speech_started",
                                "item_id": session.speech_item, "audio_start_ms": start_ms}, {})
            return
        session.speech_frames += 1
        session.quiet_frames = 0 if loud else session.quiet_frames + 1
        if session.quiet_frames < level["endFrames"] and \
                session.speech_frames < level["longestFrames"]:
            return
        item, session.speech_item = session.speech_item, None
        session.loud_frames = 0
        await self.end_speech(session, item, turn)

    async def end_speech(self, session, item, turn):
        await session.send({"type": "input_audio_buffer.speech_stopped", "item_id": item,
                            "audio_end_ms": session.mic_frames * 100}, {})
        await session.send({"type": "input_audio_buffer.committed", "item_id": item}, {})
        await session.send({"type": "conversation.item.input_audio_transcription.completed",
                            "item_id": item, "content_index": 0,
                            "transcript": turn["transcript"]}, {})
        self.start_answer(session, turn["answer"])

    async def cancel(self, session, event):
        if session.answering is None:
            await session.send({"type": "error",
                                "error": {"code": "response_not_active",
                                          "event_id": event.get("event_id")}}, {})
            return
        task, response_id = session.answering
        session.answering = None
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        await session.send({"type": "response.done",
                            "response": {"id": response_id, "status": "cancelled"}},
                           {"response_id": response_id, "status": "cancelled"})

    def start_answer(self, session, name):
        if session.answering is not None:
            return  # one answer at a time, as the service speaks
        response_id = "resp_" + uuid.uuid4().hex
        task = asyncio.ensure_future(self.answer(session, self.answers[name], response_id))
        session.answering = (task, response_id)

    async def answer(self, session, answer, response_id):
        _chunk, group, _pace, _pattern = read_pacing(self.scenario["pacing"])
        item = "item_" + uuid.uuid4().hex
        ids = {"response_id": response_id}
        loop = asyncio.get_running_loop()
        try:
            await session.send({"type": "response.created",
                                "response": {"id": response_id, "status": "in_progress"}}, ids)
            began = loop.time()
            offset = 0
            total = len(answer.chunks)
            for index, pcm in enumerate(answer.chunks):
                await asyncio.sleep(max(0.0, began + answer.due[index] - loop.time()))
                first = index - index % group
                delivery = "delivery-" + str(uuid.uuid4())
                await session.send({
                    "type": "vq.direct.audio",
                    "schema_version": 1,
                    "session_id": session.session_id,
                    "response_id": response_id,
                    "item_id": item,
                    "chunk_index": index - first,
                    "chunk_count": min(group, total - first),
                    "sample_offset": offset,
                    "pcm16_base64": base64.b64encode(pcm).decode("ascii"),
                    "delivery_id": delivery,
                }, dict(ids, answer=answer.name, index=index, delivery_id=delivery))
                offset += len(pcm) // 2
                if answer.deltas[index]:
                    await session.send({"type": "response.output_audio_transcript.delta",
                                        "response_id": response_id, "item_id": item,
                                        "output_index": 0, "content_index": 0,
                                        "delta": answer.deltas[index]},
                                       dict(ids, answer=answer.name, index=index))
            await session.send({"type": "response.output_audio.done", "response_id": response_id,
                                "item_id": item, "output_index": 0, "content_index": 0}, ids)
            session.answering = None
            level = self.scenario["spokenTurn"].get("level")
            if level is not None:
                session.deaf_until = session.mic_frames + level["endFrames"]
            await session.send({"type": "response.done",
                                "response": {"id": response_id, "status": "completed"}},
                               dict(ids, status="completed"))
        except websockets.ConnectionClosed:
            pass  # the socket's end is recorded where it ends


async def install(double):
    scenario = Scenario(double)
    double.add_route_finder(scenario.find, first=True)
    double.add_upgrade(scenario.upgrade)
    double.websocket_listeners.add_watcher(scenario)
    double.add_op("scenario", scenario.op_load)
    double.add_op("scenario_records", scenario.op_records)
