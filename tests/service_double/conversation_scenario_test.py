"""The scenario's pacing on its own: the checked pacing record, the text spread over the chunks
and the send schedule of each pace; and its turns: which answer a typed question gets, and the
spoken turns found by the microphone's loudness. Run by ctest as service_double_scenario_pacing."""

import asyncio
import base64
import json
import os
import struct
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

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


if __name__ == "__main__":
    unittest.main()
