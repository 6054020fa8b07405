"""The scenario's pacing on its own: the checked pacing record, the text spread over the chunks
and the send schedule of each pace. Run by ctest as service_double_scenario_pacing."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conversation_scenario import Answer, read_pacing, send_offsets, spread_text  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
