"""The scenario's pacing on its own: the checked pacing record, the text spread over the chunks
and the send schedule of each pace; its turns: which answer a typed question gets, and the
spoken turns found by the microphone's loudness; and the character settings a scenario may keep:
the store's revisions and save rules, and the routes that serve it. Run by ctest as
service_double_scenario_pacing."""

import asyncio
import base64
import json
import os
import struct
import sys
import tempfile
import unittest
import uuid

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from character_configs import CharacterConfigs, read_config  # noqa: E402
from conversation_scenario import (Answer, Scenario, Session, frame_level, read_pacing,  # noqa
                                   read_turns, send_offsets, spread_text)

PACING = {"chunkSamples": 2400, "groupChunks": 32, "pace": "realtime", "deltas": "per_chunk"}


class Pacing(unittest.TestCase):
    def test_refuses_what_no_service_does(self):
        for changes in ({"pace": "burst"}, {"deltas": "first"}, {"groupChunks": 33},
                        {"chunkSamples": 0}, {"burstChunks": 5}):
            with self.subTest(changes=changes), self.assertRaises(ValueError):
                read_pacing(dict(PACING, **changes))

    def test_spreads_the_text_over_the_chunks(self):
        cases = [("你好，我是妮拉。", 4, ["你好", "，我", "是妮", "拉。"]),
                 ("一二三四五六七", 3, ["一二", "三四", "五六七"]),
                 ("短句", 4, ["", "短", "", "句"])]
        for text, chunks, deltas in cases:
            with self.subTest(text=text, chunks=chunks):
                self.assertEqual(spread_text(text, chunks), deltas)
                self.assertEqual("".join(spread_text(text, chunks)), text)

    def test_realtime_is_the_audio_clock_and_all_at_once_is_now(self):
        self.assertEqual(send_offsets(2400, 4, "realtime"), [0.0, 0.1, 0.2, 0.3])
        self.assertEqual(send_offsets(2400, 3, "all_at_once"), [0.0, 0.0, 0.0])

    def test_an_answer_pairs_each_chunk_with_its_delta(self):
        pcm = bytes(2 * 2400 * 3 + 2 * 100)  # three whole chunks and a short last one
        answer = Answer("X", {"text": "一二三四五六七八"}, pcm, PACING)
        self.assertEqual([len(c) // 2 for c in answer.chunks], [2400, 2400, 2400, 100])
        self.assertEqual(answer.deltas, ["一二", "三四", "五六", "七八"])
        self.assertEqual(answer.due, [0.0, 0.1, 0.2, 0.3])


FAST = dict(PACING, pace="all_at_once")
LEVEL = {"rms": 0.1, "startFrames": 2, "endFrames": 3, "longestFrames": 8}


def frame(amplitude):
    """One 100 ms microphone frame of a square wave of this amplitude (of full scale)."""
    value = int(amplitude * 32767)
    return base64.b64encode(struct.pack("<2400h", *([value, -value] * 1200))).decode()


class FakeSocket:
    """An events socket that keeps what the double sends on it."""

    def __init__(self, path):
        self.path = path
        self.sent = []

    async def send(self, text):
        self.sent.append(json.loads(text))


def scenario_with(typed, spoken):
    scenario = Scenario(double=None)
    answers = {name: Answer(name, {"text": name * 4}, bytes(2 * 2400 * 2), FAST)
               for name in ("A", "B", "C", "S")}
    scenario.scenario = {"typedTurn": typed, "spokenTurn": spoken, "pacing": FAST}
    scenario.answers = answers
    read_turns(scenario.scenario, answers)
    session = Session("agent_" + "0" * 32, {}, {"remainingMs": 1, "close": {}})
    scenario.sessions[session.session_id] = session
    ws = FakeSocket(session.path + "/events")
    session.socket = ws
    return scenario, session, ws


async def settle(session):
    """Waits for the answer being sent (all at once) to end."""
    while session.answering is not None:
        await asyncio.sleep(0.01)


class Turns(unittest.TestCase):
    def test_refuses_turns_it_cannot_play(self):
        answers = {"A": None, "S": None}
        good_typed = {"answers": ["A"]}
        good_spoken = {"transcript": "t", "answer": "S", "level": LEVEL}
        cases = [
            ({"answers": []}, good_spoken),
            ({"answers": ["A"], "cycle": "yes"}, good_spoken),
            ({"answers": ["A", "Z"]}, good_spoken),
            (good_typed, dict(good_spoken, answer="Z")),
            (good_typed, dict(good_spoken, level=dict(LEVEL, rms=1.5))),
            (good_typed, dict(good_spoken, level=dict(LEVEL, endFrames=0))),
            (good_typed, dict(good_spoken, level={"rms": 0.1})),
            (good_typed, dict(good_spoken, speechStartedAt=10, speechStoppedAt=20)),
            (good_typed, {"transcript": "t", "answer": "S", "speechStartedAt": 10}),
        ]
        for typed, spoken in cases:
            with self.subTest(typed=typed, spoken=spoken), self.assertRaises(ValueError):
                read_turns({"typedTurn": typed, "spokenTurn": spoken}, answers)
        read_turns({"typedTurn": good_typed, "spokenTurn": good_spoken}, answers)

    def test_typed_questions_take_the_list_then_its_last_or_its_start_again(self):
        async def answered(typed):
            spoken = {"transcript": "t", "answer": "S", "level": LEVEL}
            scenario, session, ws = scenario_with(typed, spoken)
            for _ in range(5):
                await scenario.received(ws, json.dumps({"type": "response.create"}))
                await settle(session)
            return [s["answer"] for s in session.record["sent"]
                    if s["type"] == "vq.direct.audio" and s["index"] == 0]

        cases = [({"answers": ["A", "B", "C"]}, ["A", "B", "C", "C", "C"]),
                 ({"answers": ["A", "B", "C"], "cycle": False}, ["A", "B", "C", "C", "C"]),
                 ({"answers": ["A", "B", "C"], "cycle": True}, ["A", "B", "C", "A", "B"])]
        for typed, expected in cases:
            with self.subTest(typed=typed):
                self.assertEqual(asyncio.run(answered(typed)), expected)

    def test_the_level_finds_each_spoken_turn_and_not_the_answer(self):
        """Frames by loudness: a lone loud frame is no speech; speech starts at the second loud
        frame in a row and ends at the third quiet one, or after eight frames; the answer's own
        time and three frames after it are not listened to."""
        frames = ("..." "x." "xxxx..." "xxx." "xxxxxxxxxxxx" "...")
        # (frame number, counted from 1) -> what the double sent after it, receipts aside
        expected = {
            7: ["input_audio_buffer.speech_started"],
            12: ["input_audio_buffer.speech_stopped", "input_audio_buffer.committed",
                 "conversation.item.input_audio_transcription.completed",
                 "response.created", "vq.direct.audio", "response.output_audio_transcript.delta",
                 "vq.direct.audio", "response.output_audio_transcript.delta",
                 "response.output_audio.done", "response.done"],
            # Frames 13 to 15, loud, are not listened to; 16 is quiet, 17 to 28 loud.
            18: ["input_audio_buffer.speech_started"],
            # The longest speech: eight frames from frame 17. Frames 25 to 27 are not listened
            # to, and frame 28 alone is no speech.
            24: ["input_audio_buffer.speech_stopped", "input_audio_buffer.committed",
                 "conversation.item.input_audio_transcription.completed",
                 "response.created", "vq.direct.audio", "response.output_audio_transcript.delta",
                 "vq.direct.audio", "response.output_audio_transcript.delta",
                 "response.output_audio.done", "response.done"],
        }

        async def walk():
            spoken = {"transcript": "听到了", "answer": "S", "level": LEVEL}
            scenario, session, ws = scenario_with({"answers": ["A"]}, spoken)
            seen = {}
            for number, kind in enumerate(frames, start=1):
                before = len(ws.sent)
                await scenario.received(ws, json.dumps({
                    "type": "vq.direct.mic", "session_id": session.session_id,
                    "sequence": number - 1, "pcm16_base64": frame(0.5 if kind == "x" else 0.01)}))
                await settle(session)
                sent = [f["type"] for f in ws.sent[before:]
                        if f["type"] != "vq.direct.mic.accepted"]
                self.assertEqual(len(ws.sent) - before - len(sent), 1, f"frame {number}'s receipt")
                if sent:
                    seen[number] = sent
            return seen, ws.sent

        seen, sent = asyncio.run(walk())
        self.assertEqual(seen, expected)
        started = [f for f in sent if f["type"] == "input_audio_buffer.speech_started"]
        self.assertEqual([f["audio_start_ms"] for f in started], [500, 1600])
        transcripts = [f["transcript"] for f in sent
                       if f["type"] == "conversation.item.input_audio_transcription.completed"]
        self.assertEqual(transcripts, ["听到了", "听到了"])

    def test_a_frames_level_is_its_rms_of_full_scale(self):
        self.assertEqual(frame_level(frame(0)), 0.0)
        self.assertAlmostEqual(frame_level(frame(0.5)), 0.5, places=3)
        for broken in ("not base64!", base64.b64encode(b"odd").decode(), "", None):
            with self.subTest(frame=broken):
                self.assertEqual(frame_level(broken), 0.0)


# ---- the character settings ----

MINI = "gpt-realtime-2.1-mini"
MINI_VOICES = ["alloy", "ash", "ballad", "coral", "echo", "sage", "shimmer", "verse", "marin",
               "cedar"]
BUILT_IN = "你是Nira。\n\n## 身份与经历\n\n演示用的设定。"
CONFIG = {"voices": {MINI: MINI_VOICES}, "builtIn": {"instructions": BUILT_IN}}
AGENT = "agent_" + "1" * 32
NOW = 1_765_000_000.5  # seconds; stamped as 1765000000500 ms
RECORD_KEYS = {"schemaVersion", "characterId", "modelId", "revision", "updatedAt",
               "instructions", "voiceId"}


def save_body(expected, text="新的设定", voice="coral", request_id=None, **changes):
    """A save's raw body, as a client sends it; `changes` replace or add members."""
    body = {"schemaVersion": 1, "requestId": request_id or str(uuid.uuid4()),
            "expectedRevision": expected, "instructions": text, "voiceId": voice}
    body.update(changes)
    return json.dumps(body, ensure_ascii=False).encode("utf-8")


class CharacterSettings(unittest.TestCase):
    def setUp(self):
        self.configs = CharacterConfigs(CONFIG, now=lambda: NOW)

    def read(self, agent=AGENT, model=MINI):
        return self.configs.read(agent, "ivra", model)

    def save(self, raw, agent=AGENT):
        return self.configs.save(agent, "ivra", MINI, raw)

    def test_revision_zero_is_the_built_in_setting_and_each_save_builds_on_the_newest(self):
        status, first = self.read()
        self.assertEqual((status, first), (200, {
            "schemaVersion": 1, "characterId": "ivra", "modelId": MINI, "revision": 0,
            "updatedAt": 0, "instructions": BUILT_IN, "voiceId": "alloy"}))

        once = str(uuid.uuid4())
        status, saved = self.save(save_body(0, "第一版", "coral", once))
        self.assertEqual((status, saved), (200, {
            "schemaVersion": 1, "characterId": "ivra", "modelId": MINI, "revision": 1,
            "updatedAt": 1765000000500, "instructions": "第一版", "voiceId": "coral"}))
        self.assertEqual(self.read(), (200, saved))

        # The same request again answers what it stored, even once the store moved on.
        self.assertEqual(self.save(save_body(1, "第二版", "sage")), (200, dict(
            saved, revision=2, instructions="第二版", voiceId="sage")))
        self.assertEqual(self.save(save_body(0, "第一版", "coral", once)), (200, saved))
        self.assertEqual(self.read()[1]["revision"], 2)

        # A save that does not build on the newest revision is a conflict and stores nothing.
        for stale in (0, 1, 3):
            with self.subTest(expected=stale):
                self.assertEqual(self.save(save_body(stale))[0], 409)
        self.assertEqual(self.read()[1]["revision"], 2)

        # Each agent and model has a store of its own.
        other = "agent_" + "2" * 32
        self.assertEqual(self.read(agent=other)[1]["revision"], 0)
        self.assertEqual(self.save(save_body(0), agent=other)[1]["revision"], 1)
        self.assertEqual(self.read()[1]["revision"], 2)

    def test_history_lists_the_newest_64_saves_and_each_saved_revision_is_readable(self):
        self.assertEqual(self.configs.history(AGENT, "ivra", MINI), (200, {
            "schemaVersion": 1, "characterId": "ivra", "modelId": MINI, "revisions": []}))
        for n in range(70):
            self.assertEqual(self.save(save_body(n, f"版本{n + 1}"))[0], 200)
        status, history = self.configs.history(AGENT, "ivra", MINI)
        self.assertEqual(status, 200)
        self.assertEqual([r["revision"] for r in history["revisions"]], list(range(70, 6, -1)))
        self.assertTrue(all(r == {"revision": r["revision"], "updatedAt": 1765000000500}
                            for r in history["revisions"]))

        status, third = self.configs.revision(AGENT, "ivra", MINI, 3)
        self.assertEqual((status, set(third), third["revision"], third["instructions"]),
                         (200, RECORD_KEYS, 3, "版本3"))
        for missing in (0, 71):
            with self.subTest(revision=missing):
                self.assertEqual(self.configs.revision(AGENT, "ivra", MINI, missing)[0], 404)

    def test_refuses_a_save_whose_body_the_service_does_not_take(self):
        limit = "中" * 5120  # 15,360 UTF-8 bytes
        escaped = ('{"schemaVersion":1,"requestId":"%s","expectedRevision":0,"instructions":"%s",'
                   '"voiceId":"coral"}' % (uuid.uuid4(), "\\u0061" * 2600)).encode()
        cases = [
            ("not JSON", b"{"),
            ("an array", b"[]"),
            ("no voice", json.dumps({"schemaVersion": 1, "requestId": str(uuid.uuid4()),
                                     "expectedRevision": 0, "instructions": "x"}).encode()),
            ("another member", save_body(0, note="x")),
            ("schemaVersion 2", save_body(0, schemaVersion=2)),
            ("schemaVersion true", save_body(0, schemaVersion=True)),
            ("an upper-case id", save_body(0, requestId=str(uuid.uuid4()).upper())),
            ("a version 1 id", save_body(0, requestId=str(uuid.uuid1()))),
            ("a negative revision", save_body(-1)),
            ("a revision of true", save_body(True)),
            ("a revision as text", save_body("0")),
            ("a blank text", save_body(0, " \n\t ")),
            ("a NUL", save_body(0, "a\0b")),
            ("a lone surrogate",  # written escaped, as JSON carries one
             json.dumps(dict(json.loads(save_body(0)), instructions="a\ud800b")).encode()),
            ("a text one byte too long", save_body(0, limit + "a")),
            ("a body over 16 KiB", escaped + b" " * (16385 - len(escaped))),
            ("another model's voice", save_body(0, voice="zh_female_vv_jupiter_bigtts")),
            ("no voice at all", save_body(0, voice="")),
        ]
        for name, raw in cases:
            with self.subTest(name):
                self.assertEqual(self.save(raw)[0], 400)
        self.assertEqual(self.read()[1]["revision"], 0)

        # At the limits: a text of exactly 15,360 bytes, a body of exactly 16,384.
        self.assertEqual(self.save(save_body(0, limit))[1]["instructions"], limit)
        escaped = escaped.replace(b'"expectedRevision":0', b'"expectedRevision":1')
        self.assertEqual(self.save(escaped + b" " * (16384 - len(escaped)))[1]["revision"], 2)

    def test_refuses_a_setting_no_service_keeps(self):
        models = {"defaultModelId": MINI, "models": [{"id": MINI}, {"id": "doubao-realtime"}]}
        cases = [
            dict(CONFIG, extra=1),
            {"voices": {MINI: MINI_VOICES}},
            dict(CONFIG, voices={}),
            dict(CONFIG, voices={MINI: []}),
            dict(CONFIG, voices={MINI: ["alloy", "alloy"]}),
            dict(CONFIG, voices={MINI: [f"v{n}" for n in range(17)]}),
            dict(CONFIG, voices={MINI: ["not a voice"]}),
            dict(CONFIG, voices={MINI: MINI_VOICES, "gpt-realtime-2.1": ["alloy"]}),
            dict(CONFIG, voices={"doubao-realtime": ["zh_female_vv_jupiter_bigtts"]}),
            dict(CONFIG, builtIn={"instructions": "  "}),
            dict(CONFIG, builtIn={"instructions": "x" * 15361}),
        ]
        for config in cases:
            with self.subTest(config=config), self.assertRaises(ValueError):
                read_config(config, models)
        self.assertEqual(read_config(CONFIG, models), CONFIG)


class FakeSignIn:
    """The part of the double the scenario asks: get-session knows one bearer."""

    def __init__(self):
        async def get_session(request):
            if ("authorization", "Bearer good") not in request["headers"]:
                return {"status": 401, "body": "{}"}
            return {"status": 200, "body": json.dumps({"user": {"id": "usr_1"}})}
        self.routes = {("GET", "/api/auth/get-session"): get_session}


def request(method, path, body=b"", bearer="good"):
    return {"method": method, "target": path, "body": body,
            "headers": [("authorization", f"Bearer {bearer}")]}


class ScenarioSettings(unittest.TestCase):
    """The settings routes of a loaded scenario: the roads' conversation, with and without
    "characterConfig"."""

    def load(self, config):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        with open(os.path.join(HERE, "conversation.json"), encoding="utf-8") as f:
            loaded = json.load(f)
        if config is not None:
            loaded["characterConfig"] = config
        for answer in loaded["answers"].values():
            with open(os.path.join(folder.name, answer["audio"]), "wb") as f:
                f.write(bytes(4800))
        path = os.path.join(folder.name, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(loaded, f)
        scenario = Scenario(FakeSignIn())
        answer = asyncio.run(scenario.op_load({"file": path, "audio_dir": folder.name}))
        return scenario, answer

    def call(self, scenario, method, path, body=b"", bearer="good"):
        """(status, JSON value), or None when the scenario leaves the route to others."""
        handler = scenario.find(method, path)
        if handler is None:
            return None
        answer = asyncio.run(handler(request(method, path, body, bearer)))
        return answer["status"], json.loads(answer["body"])

    def test_serves_the_settings_of_the_agent_it_made(self):
        scenario, loaded = self.load(CONFIG)
        self.assertTrue(loaded.get("ok"), loaded)
        status, catalog = self.call(scenario, "GET", "/api/veltaro-models")
        models = scenario.scenario["models"]
        self.assertEqual((status, catalog), (200, {
            "defaultModelId": MINI, "models": [dict(models["models"][0], voices=MINI_VOICES)]}))

        base = f"/api/agents/{AGENT}/configuration/{MINI}"
        self.assertEqual(self.call(scenario, "GET", base)[0], 404)  # no such agent yet
        status, profile = self.call(scenario, "POST", "/api/agent-profiles", json.dumps(
            {"requestId": str(uuid.uuid4()), "characterId": "ivra"}).encode())
        base = f"/api/agents/{profile['agentUserId']}/configuration/{MINI}"

        status, stored = self.call(scenario, "GET", base)
        self.assertEqual((status, stored["revision"], stored["characterId"]), (200, 0, "ivra"))
        status, saved = self.call(scenario, "POST", base, save_body(0))
        self.assertEqual((status, saved["revision"], saved["voiceId"]), (200, 1, "coral"))
        self.assertEqual(self.call(scenario, "POST", base, save_body(0))[0], 409)
        self.assertEqual(self.call(scenario, "POST", base, save_body(1, voice="nova"))[0], 400)
        status, history = self.call(scenario, "GET", base + "/history")
        self.assertEqual([r["revision"] for r in history["revisions"]], [1])
        self.assertEqual(self.call(scenario, "GET", base + "/revisions/1"), (200, saved))
        self.assertEqual(self.call(scenario, "GET", base + "/revisions/2")[0], 404)

        for method, path in [("GET", base.replace(MINI, "doubao-realtime")),  # no voices
                             ("POST", base.replace(MINI, "doubao-realtime"))]:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.call(scenario, method, path, save_body(0))[0], 404)
        self.assertEqual(self.call(scenario, "GET", base, bearer="unknown")[0], 401)

        counted = scenario.records["character_config"]
        self.assertEqual({k: v if isinstance(v, int) else len(v) for k, v in counted.items()},
                         {"catalog_reads": 1, "reads": 1, "saves": 3, "history_reads": 1,
                          "revision_reads": 2})

    def test_a_scenario_without_settings_leaves_their_routes_as_they_were(self):
        scenario, loaded = self.load(None)
        self.assertTrue(loaded.get("ok"), loaded)
        base = f"/api/agents/{AGENT}/configuration/{MINI}"
        for method, path in [("GET", "/api/veltaro-models"), ("GET", base), ("POST", base),
                             ("GET", base + "/history"), ("GET", base + "/revisions/1")]:
            with self.subTest(method=method, path=path):
                self.assertIsNone(scenario.find(method, path))
        self.assertNotIn("character_config", scenario.records)

    def test_a_scenario_with_a_broken_setting_does_not_load(self):
        scenario, loaded = self.load(dict(CONFIG, voices={MINI: ["alloy", "alloy"]}))
        self.assertIn("characterConfig", loaded.get("error", ""))
        self.assertIsNone(scenario.scenario)


if __name__ == "__main__":
    unittest.main()
