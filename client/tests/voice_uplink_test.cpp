// The microphone uplink: admission, order and receipts, and the pump over a recorded lane.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/voice_events/mic_uplink.h"
#include "api/voice_events/speech_turn_state.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/json_reader.h"
#include "kit/runtime.h"
#include "kit_test_support.h"
#include "voice_uplink_test_support.h"

namespace {

using namespace client::voice_events;
using namespace uplink_test;

// Admits a frame whose reply the test does not follow.
void admit(MicUplink& uplink, std::uint64_t sequence) {
  Frame f = frame(sequence);
  ASSERT_TRUE(admit_mic_frame(uplink, std::move(f.command)));
}

// Frames 0 and 2 are queued but only the frame equal to next_sequence can be taken, so 2 stays
// queued until 1 arrives; then one loop releases 1 and 2 back to back.
TEST(MicUplink, FramesLeaveInSequenceOrder) {
  MicUplink uplink;
  admit(uplink, 0);
  admit(uplink, 2);
  std::vector<std::uint64_t> released;
  // Takes and marks frames until take_next_mic_frame finds nothing to release, which moves each
  // released frame into in_flight in release order.
  auto release_all = [&] {
    while (auto next = take_next_mic_frame(uplink)) {
      released.push_back(next->sequence);
      mark_mic_frame_written(uplink, std::move(*next));
    }
  };
  release_all();
  EXPECT_EQ(released, (std::vector<std::uint64_t>{0}));  // 2 waits for 1
  admit(uplink, 1);
  release_all();
  EXPECT_EQ(released, (std::vector<std::uint64_t>{0, 1, 2}));
  // The three written frames stay in flight until their receipts arrive, so the uplink is not
  // drained even with nothing queued.
  EXPECT_EQ(uplink.next_sequence, 3u);
  EXPECT_EQ(uplink.in_flight.size(), 3u);
  EXPECT_FALSE(is_mic_drained(uplink));
}

// With next_sequence 10 and frame 12 queued, the window runs from 10 to 33: 33 is admitted and 34
// is refused. A frame's sample_offset must be exactly sequence times 2400, so 13 * 2400 + 1 is
// refused.
TEST(MicUplink, AdmissionWindowAndRefusals) {
  struct Case {
    const char* name;
    std::uint64_t sequence;
    std::uint64_t sample_offset;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"the window's last", 33, 33 * 2400, "waiting"},
      {"past the window", 34, 34 * 2400, "voice_events_rejected"},
      {"below next_sequence", 9, 9 * 2400, "voice_events_rejected"},
      {"already queued", 12, 12 * 2400, "voice_events_rejected"},
      {"wrong sample offset", 13, 13 * 2400 + 1, "voice_events_rejected"},
      {"huge sequence", UINT64_MAX, 0, "voice_events_rejected"},
  };
  for (const Case& c : cases) {
    MicUplink uplink;
    uplink.next_sequence = 10;
    admit(uplink, 12);
    Frame f = frame(c.sequence, c.sample_offset);
    auto admitted = admit_mic_frame(uplink, std::move(f.command));
    // A frame is admitted only in the "waiting" case; a refused frame's reply gets the same code
    // that admit_mic_frame returns.
    EXPECT_EQ(admitted.has_value(), c.reply == "waiting") << c.name;
    if (!admitted) {
      EXPECT_EQ(admitted.error().text(), c.reply) << c.name;
    }
    EXPECT_EQ(reply_of(f.reply), c.reply) << c.name;
  }
}

// Frames 0 to 9 are written and in flight, and 10 to 23 are admitted but not taken, so 24 frames
// are held. Frame 24 is still inside the window (10 to 33), so the refusal comes from the held
// count and not from the sequence.
TEST(MicUplink, TheTwentyFifthHeldFrameIsBackpressure) {
  MicUplink uplink;
  for (std::uint64_t s = 0; s < 10; ++s) {
    admit(uplink, s);
    // Dereferencing is sound here because frame s is always next_sequence when it is taken.
    mark_mic_frame_written(uplink, *take_next_mic_frame(uplink));
  }
  for (std::uint64_t s = 10; s < 24; ++s) {
    admit(uplink, s);
  }
  ASSERT_EQ(held_mic_frames(uplink), 24u);
  Frame f = frame(24);
  EXPECT_EQ(admit_mic_frame(uplink, std::move(f.command)).error(), kVoiceEventsBackpressure);
  EXPECT_EQ(reply_of(f.reply), "voice_events_backpressure");
  // The receipt of the oldest frees a place.
  ASSERT_TRUE(apply_mic_receipt(uplink, receipt(0), kSession));
  Frame again = frame(24);
  EXPECT_TRUE(admit_mic_frame(uplink, std::move(again.command)));
}

// next_sequence is set to 2 and frames 2 and 3 are marked written directly, with no admission. A
// receipt for 3 while 2 is the oldest fails frame 2 with invalid_frame and removes it. That leaves
// 3 as the oldest, so the same receipt then pairs.
TEST(MicUplink, ReceiptsPairWithTheOldestFrameInFlight) {
  MicUplink uplink;
  uplink.next_sequence = 2;
  Frame two = frame(2);
  Frame three = frame(3);
  mark_mic_frame_written(uplink, std::move(two.command));
  mark_mic_frame_written(uplink, std::move(three.command));

  EXPECT_EQ(apply_mic_receipt(uplink, receipt(3), kSession).error(), kVoiceEventsInvalidFrame);
  EXPECT_EQ(reply_of(two.reply), "voice_events_invalid_frame");
  EXPECT_EQ(reply_of(three.reply), "waiting");

  EXPECT_TRUE(apply_mic_receipt(uplink, receipt(3), kSession));
  EXPECT_EQ(reply_of(three.reply), "success");
  EXPECT_TRUE(is_mic_drained(uplink));
  // A receipt with nothing in flight answers no frame.
  EXPECT_EQ(apply_mic_receipt(uplink, receipt(4), kSession).error(), kVoiceEventsInvalidFrame);
}

// ---- the pump ----

struct RecordedWrite {
  std::string text;
  // Empty for writes that carry no microphone frame, such as the unmute commit.
  std::optional<std::uint64_t> frame_sequence;
};

class MicPump : public ::testing::Test {
 protected:
  // The explicit-commit model makes the speech state build mute and unmute commits, so a pump can
  // write an unmute ahead of the frame.
  MicPump() : speech(speech_turn_state_for(std::string(kExplicitCommitModel))) {}

  // The lane: records each write and answers from `answers` in turn (success without an early
  // receipt once they run out).
  MicFrameWrite lane() {
    return [this](std::string text,
                  std::optional<std::uint64_t> frame_sequence) -> kit::Task<MicLaneResult> {
      writes.push_back({std::move(text), frame_sequence});
      // An empty optional stands for a write that completed with no receipt arriving early.
      if (answers.empty()) {
        co_return std::optional<common::JsonValue>();
      }
      MicLaneResult answer = std::move(answers.front());
      answers.erase(answers.begin());
      co_return answer;
    };
  }

  // The default bound hands the write task back unchanged, so no deadline applies unless a test
  // passes its own.
  common::Expected<void> pump(
      Frame& f, std::optional<std::string> session_id = kSession,
      MicWriteBound bound = [](kit::Task<MicLaneResult> writes) { return writes; }) {
    MicFrameWrite write = lane();
    return kit_test::run(rt, pump_mic_frame(uplink, speech, session_id, std::move(f.command),
                                            kit::SteadyClock::now(), write, bound, uplinked));
  }

  kit::Runtime rt{kit_test::options(2)};
  MicUplink uplink;
  SpeechTurnState speech;
  std::atomic<std::uint64_t> uplinked{0};
  std::vector<RecordedWrite> writes;
  std::vector<MicLaneResult> answers;
};

// After the initial mute, the first frame opens the input: the unmute goes out with no frame
// sequence, then the frame event with sorted keys and sequence 0. The frame stays in flight and
// its reply waits for a receipt.
TEST_F(MicPump, UnmuteThenTheFrameEventThenItWaitsForItsReceipt) {
  ASSERT_TRUE(build_mute_commit(speech));
  Frame f = frame(0, 0, "QUJD");
  ASSERT_TRUE(pump(f));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].text.find(R"("type":"input_audio_unmute.commit")") != std::string::npos);
  EXPECT_FALSE(writes[0].frame_sequence.has_value());
  EXPECT_EQ(writes[1].text,
            R"({"pcm16_base64":"QUJD","sample_offset":0,"schema_version":1,"sequence":0,)"
            R"("session_id":")" +
                kSession + R"(","type":"vq.direct.mic"})");
  EXPECT_EQ(writes[1].frame_sequence, 0u);
  EXPECT_TRUE(speech.active);
  EXPECT_EQ(uplink.next_sequence, 1u);
  EXPECT_EQ(uplinked.load(), 1u);
  ASSERT_EQ(uplink.in_flight.size(), 1u);
  // The frame stays in flight for pairing, but its audio is emptied once written.
  EXPECT_TRUE(uplink.in_flight.front().pcm16_base64.empty());  // released once written out
  EXPECT_EQ(reply_of(f.reply), "waiting");

  // The next frame finds the input open: no second unmute.
  Frame next = frame(1);
  ASSERT_TRUE(pump(next));
  EXPECT_EQ(writes.size(), 3u);
  EXPECT_EQ(uplinked.load(), 2u);
}

// The lane's answer carries frame 0's receipt, so the pump applies it after marking the frame
// written, the reply is "success" and nothing is left in flight.
TEST_F(MicPump, AnEarlyReceiptIsAppliedOnceTheFrameIsWritten) {
  answers.push_back(std::optional<common::JsonValue>(receipt(0)));
  Frame f = frame(0);
  ASSERT_TRUE(pump(f));
  EXPECT_EQ(reply_of(f.reply), "success");
  EXPECT_TRUE(is_mic_drained(uplink));
  EXPECT_EQ(uplinked.load(), 1u);

  // One that is not the frame's ends the session; the frame learns why.
  answers.push_back(std::optional<common::JsonValue>(receipt(7)));
  Frame second = frame(1);
  EXPECT_EQ(pump(second).error(), kVoiceEventsInvalidFrame);
  EXPECT_EQ(reply_of(second.reply), "voice_events_invalid_frame");
}

// A pump with no session id is refused, and so is frame 1 while next_sequence is 0. Neither writes
// anything or counts as uplinked.
TEST_F(MicPump, TheRecheckRefusesWhatTheTaskCannotSend) {
  Frame meeting = frame(0);
  EXPECT_EQ(pump(meeting, std::nullopt).error(), kVoiceEventsRejected);
  EXPECT_EQ(reply_of(meeting.reply), "voice_events_rejected");
  Frame ahead = frame(1);
  EXPECT_EQ(pump(ahead).error(), kVoiceEventsRejected);
  EXPECT_EQ(reply_of(ahead.reply), "voice_events_rejected");
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(uplinked.load(), 0u);
}

// A lane failure answers the frame with the socket code and leaves next_sequence at 0, so frame 0
// is still next. A bound that returns timeout ends the pump, but the frame's sender goes away with
// no value, so its reply reads "dropped".
TEST_F(MicPump, AFailedWriteAnswersTheFrameButTheBoundsExpiryDoesNot) {
  answers.push_back(common::fail(kVoiceEventsSocketFailed));
  Frame failed = frame(0);
  EXPECT_EQ(pump(failed).error(), kVoiceEventsSocketFailed);
  EXPECT_EQ(reply_of(failed.reply), "voice_events_socket_failed");
  EXPECT_EQ(uplink.next_sequence, 0u);

  Frame expired = frame(0);
  auto expire = [](kit::Task<MicLaneResult>) -> kit::Task<MicLaneResult> {
    co_return common::fail(kVoiceEventsTimeout);
  };
  EXPECT_EQ(pump(expired, kSession, expire).error(), kVoiceEventsTimeout);
  EXPECT_EQ(reply_of(expired.reply), "dropped");
  EXPECT_EQ(uplinked.load(), 0u);
}

}  // namespace
