// Streams through the dispatcher: which windows reach the session and with which histories, the
// pose-frame and tail packets built from its answers, and how reset starts a stream afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_intake.h"
#include "dispatch/worker_dispatcher.h"
#include "dispatch_packets.h"
#include "dispatch_test_session.h"
#include "pose/default_history.h"
#include "protocol/control_reply.h"
#include "protocol/packet_codec.h"

namespace morvek {
namespace {

using namespace morvek::testing;

// Context id and epoch shared by every request in these tests; reset tests step the epoch past
// kEpoch to start a fresh stream.
constexpr std::uint32_t kContext = 2;
constexpr std::uint32_t kEpoch = 5;

// Decodes the payload as little-endian 4-byte floats; any trailing bytes short of a whole float
// are dropped by the integer division.
std::vector<float> payload_floats(const Packet& p) {
  std::vector<float> values(p.payload.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = common::load_le<float>(p.payload.data() + 4 * i);
  }
  return values;
}

std::string text_of(const Packet& p) {
  return std::string(p.payload.begin(), p.payload.end());
}

// The window k of a 15 kHz stream of stream_sample values that has total samples so far.
std::vector<float> expected_window(std::uint64_t k, std::uint64_t total) {
  // Positions the stream fall outside stay 0.0f. Window k starts at stream sample 6000*k - 7125,
  // so window 0 begins with 7125 zeros of leading silence, and samples at or past total are zero
  // as well.
  std::vector<float> window(kAudioWindowSamples, 0.0f);
  for (std::size_t j = 0; j < window.size(); ++j) {
    const std::int64_t s =
        static_cast<std::int64_t>(6000 * k) - 7125 + static_cast<std::int64_t>(j);
    if (s >= 0 && static_cast<std::uint64_t>(s) < total) {
      window[j] = stream_sample(static_cast<std::uint64_t>(s));
    }
  }
  return window;
}

class DispatchStream : public ::testing::Test {
 protected:
  // The session factory must be bound before create. Ping, create and configure use request
  // sequences 1 and 2 and answer with reply sequences 0, 0 and 1, so each test goes on with
  // request sequence 3 and reply sequence 2.
  void SetUp() override {
    dispatcher_.bind_session_factory(scripted_factory(record_));
    ok(ping(1, 1), "ping", 0);
    ok(create(kContext, kEpoch, 1), "create", 0);
    ok(configure(kContext, kEpoch, 2), "configure", 1);
  }

  // Dispatches a request that must succeed and returns its replies.
  const ReplyList& send(const Packet& request) {
    // EXPECT rather than ASSERT, so that ok() can still inspect whatever replies came back.
    EXPECT_TRUE(dispatcher_.dispatch_packet(request, replies_));
    EXPECT_FALSE(dispatcher_.failed());
    if (dispatcher_.failed() && !replies_.empty()) {
      // A failed dispatcher's last reply carries its error text, which is printed to explain the
      // failure.
      ADD_FAILURE() << text_of(replies_.back().packet);
    }
    return replies_;
  }

  // The last reply must be the ok reply with this op and sequence; returns the frames before it.
  std::vector<Packet> ok(const Packet& request, std::string_view op, std::uint64_t sequence) {
    const ReplyList& replies = send(request);
    std::vector<Packet> frames;
    if (replies.empty()) {
      ADD_FAILURE() << "no reply";
      return frames;
    }
    const Packet& last = replies.back().packet;
    EXPECT_EQ(last.header.kind, to_wire(PacketKind::kOkReply));
    EXPECT_EQ(text_of(last), ok_reply_text(op, request.header.context_id));
    EXPECT_EQ(last.header.sequence, sequence);
    // Every reply before the final ok reply is a frame packet; i + 1 < size keeps the ok reply
    // out.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
      frames.push_back(replies[i].packet);
    }
    return frames;
  }

  // A pose packet must carry the request's ids and the session's frames for window n.
  void expect_pose(const Packet& pose, const Packet& request, int n) {
    const WorkerFrameHeader& h = pose.header;
    EXPECT_EQ(h.kind, to_wire(PacketKind::kPoseFrames));
    EXPECT_EQ(h.context_id, request.header.context_id);
    EXPECT_EQ(h.epoch, request.header.epoch);
    EXPECT_EQ(h.sequence, request.header.sequence);
    EXPECT_EQ(h.request_id, request.header.request_id);
    // The sample rate is checked as 15000, the intake's rate, whatever rate the request used.
    EXPECT_EQ(h.sample_offset, 0u);
    EXPECT_EQ(h.sample_rate, 15000u);
    EXPECT_EQ(h.channels, 0u);
    // 12 frames of 479 values; the payload holds all face values followed by all body values.
    EXPECT_EQ(h.frame_count, 12u);
    EXPECT_EQ(h.values_per_frame, 479u);
    // validate_packet answers an error only when the packet is malformed, so a falsy result means
    // it is well formed.
    EXPECT_FALSE(validate_packet(pose));
    const FramesOut frames = scripted_frames(n);
    std::vector<float> expected = frames.face;
    expected.insert(expected.end(), frames.body.begin(), frames.body.end());
    EXPECT_EQ(payload_floats(pose), expected);
  }

  WorkerDispatcher dispatcher_;
  ReplyList replies_;
  SessionRecord record_;
};

TEST_F(DispatchStream, WithoutAHistoryEveryWindowRunsAgainstTheRestPose) {
  // 30000 samples at 15 kHz in client-sized packets: windows fall due at 11125, 17125, 23125 and
  // 29125 while streaming, the last one (of 30000 / 6000 = 5) at the end.
  std::uint64_t total = 0;
  // The request sequences go on from SetUp's 2 and the reply sequences from its 1.
  std::uint64_t sequence = 3;
  std::uint64_t reply = 2;
  int windows = 0;
  while (total < 30000) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(4096, 30000 - total));
    const Packet request = pcm(kContext, kEpoch, sequence++, total, count);
    const std::vector<Packet> frames = ok(request, "pcm", reply++);
    total += count;
    // Windows due so far. For example, after three 4096-sample packets total is 12288, and (12288
    // - 11125) / 6000 + 1 = 1. After five packets total is 20480, giving 2.
    const std::uint64_t due = total < 11125 ? 0 : (total - 11125) / 6000 + 1;
    // Each pcm reply carries exactly the windows that became due with it.
    ASSERT_EQ(frames.size(), due - static_cast<std::uint64_t>(windows));
    for (const Packet& pose : frames) {
      expect_pose(pose, request, windows++);
    }
  }
  EXPECT_EQ(windows, 4);
  const Packet end = end_of_stream(kContext, kEpoch, sequence, total);
  const std::vector<Packet> drained = ok(end, "end_stream", reply);
  // At 30000 samples, four windows are due while streaming, and end_of_stream drains the fifth.
  ASSERT_EQ(drained.size(), 1u);
  for (const Packet& pose : drained) {
    expect_pose(pose, end, windows++);
  }

  ASSERT_EQ(record_.windows.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(record_.windows[k], expected_window(k, total)) << k;
  }
  std::vector<float> body;
  std::vector<float> face;
  fill_default_body_history(body);
  fill_default_face_history(face);
  EXPECT_EQ(record_.body_history, body);
  EXPECT_EQ(record_.face_history, face);
  // In default mode every window goes through initialize_history with the default histories, and
  // stream_step is never used.
  EXPECT_EQ(std::count(record_.calls.begin(), record_.calls.end(), "initialize_history"), 5);
  EXPECT_EQ(std::count(record_.calls.begin(), record_.calls.end(), "stream_step"), 0);
}

TEST_F(DispatchStream, AnExplicitHistoryCarriesTheStreamIntoATail) {
  // An explicit history switches the stream to stream_step. These histories are handed over as
  // sent, with no defaults filled in.
  ok(history(kContext, kEpoch, 3), "initialize_history", 2);
  EXPECT_EQ(record_.body_history, history_body_values());
  EXPECT_EQ(record_.face_history, history_face_values());

  std::uint64_t total = 0;
  std::uint64_t sequence = 4;
  std::uint64_t reply = 3;
  for (int i = 0; i < 3; ++i) {
    ok(pcm(kContext, kEpoch, sequence++, total, 4096), "pcm", reply++);
    total += 4096;
  }
  ok(end_of_stream(kContext, kEpoch, sequence++, total), "end_stream", reply++);
  // 12288 samples give 12288 / 6000 = 2 windows: one falls due at 11125 while streaming and one is
  // drained at the end.
  EXPECT_EQ(std::count(record_.calls.begin(), record_.calls.end(), "stream_step"), 2);
  EXPECT_EQ(std::count(record_.calls.begin(), record_.calls.end(), "initialize_history"), 0);

  const Packet request = tail_request(kContext, kEpoch, sequence);
  const std::vector<Packet> frames = ok(request, "tail", reply);
  ASSERT_EQ(frames.size(), 1u);
  const Packet& tail = frames[0];
  WorkerFrameHeader expected_header = request.header;
  expected_header.kind = to_wire(PacketKind::kTailFrames);
  expected_header.frame_count = 60;
  // The tail packet copies the request header except for kind, frame_count and payload_length.
  // 102480 = 60 frames * 427 values * 4 bytes.
  expected_header.payload_length = 102480;
  EXPECT_EQ(tail.header, expected_header);
  // 427 values per frame and a zero sample rate both come from the copied request header.
  EXPECT_EQ(tail.header.values_per_frame, 427u);
  EXPECT_EQ(tail.header.sample_rate, 0u);

  const std::vector<float> source = tail_source_values();
  // The tail source is split after 2135 = 5 * 427 values, that is its first five frames; the rest
  // goes over as the remaining part.
  EXPECT_EQ(record_.tail_first, std::vector<float>(source.begin(), source.begin() + 2135));
  EXPECT_EQ(record_.tail_remaining, std::vector<float>(source.begin() + 2135, source.end()));
  EXPECT_EQ(payload_floats(tail), scripted_tail(record_.tail_first));
}

TEST_F(DispatchStream, OffsetsMayStartAnywhereAndTheEndMatchesTheRunningTotal) {
  // The first offset is 100 rather than 0. Each later offset and the end total continue from it:
  // 100 + 512 = 612 and 612 + 512 = 1124.
  ok(pcm(kContext, kEpoch, 3, 100, 512, 16000), "pcm", 2);
  ok(pcm(kContext, kEpoch, 4, 612, 512, 16000), "pcm", 3);
  ok(end_of_stream(kContext, kEpoch, 5, 1124), "end_stream", 4);
}

TEST_F(DispatchStream, AnEmptyStreamEndsWithoutFrames) {
  // Zero samples are accepted: neither the pcm nor the end request yields a frame, and the session
  // gets no window.
  EXPECT_TRUE(ok(pcm(kContext, kEpoch, 3, 0, 0), "pcm", 2).empty());
  EXPECT_TRUE(ok(end_of_stream(kContext, kEpoch, 4, 0), "end_stream", 3).empty());
  EXPECT_TRUE(record_.windows.empty());
}

TEST_F(DispatchStream, ResampledAudioReachesTheSessionAsTheIntakeCutsIt) {
  // The same audio through a stand-alone intake gives the windows the session must receive.
  SincResampler resampler;
  ChunkAssembler assembler;
  // The reference intake is fed the same 48 kHz audio, chunk by chunk, to compute the windows the
  // dispatcher's own intake should cut.
  ASSERT_FALSE(resampler.set_input_rate(48000));
  std::vector<std::vector<float>> expected;
  std::vector<float> window(kAudioWindowSamples);
  // Pulls windows until the assembler produces none. An ASSERT inside the lambda only returns from
  // the lambda.
  auto cut = [&] {
    for (bool produced = true; produced;) {
      ASSERT_FALSE(assembler.next_audio_window(window, produced));
      if (produced) {
        expected.push_back(window);
      }
    }
  };
  std::uint64_t total = 0;
  std::uint64_t sequence = 3;
  std::uint64_t reply = 2;
  while (total < 150000) {
    const Packet request = pcm(kContext, kEpoch, sequence++, total, 4096, 48000);
    const std::vector<Packet> frames = ok(request, "pcm", reply++);
    std::vector<float> samples(4096);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = stream_sample(total + i);
    }
    std::vector<float> resampled;
    ASSERT_FALSE(resampler.resample_to_15k(samples, resampled));
    ASSERT_FALSE(assembler.append_15k_samples(resampled));
    const std::size_t before = expected.size();
    cut();
    // The number of pose packets per request must match the windows the reference intake cut from
    // the same chunk.
    ASSERT_EQ(frames.size(), expected.size() - before);
    total += 4096;
  }
  std::vector<float> flushed;
  // Whatever the resampler still holds is flushed before end of stream, so the reference also
  // counts the windows that end_stream drains.
  ASSERT_FALSE(resampler.finish_resampling(flushed));
  ASSERT_FALSE(assembler.append_15k_samples(flushed));
  assembler.set_end_of_stream();
  cut();
  ok(end_of_stream(kContext, kEpoch, sequence, total), "end_stream", reply);
  ASSERT_EQ(record_.windows.size(), expected.size());
  // Window count is the 15 kHz total divided by 6000, rounded down.
  EXPECT_EQ(expected.size(), assembler.total() / 6000);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(record_.windows[k], expected[k]) << k;
  }
}

TEST_F(DispatchStream, ResetStartsTheStreamAfreshAndKeepsTheRate) {
  ok(pcm(kContext, kEpoch, 3, 0, 4096, 16000), "pcm", 2);
  ok(configure(kContext, kEpoch, 4, 11), "configure", 3);  // accepted at any point of a stream
  ok(pcm(kContext, kEpoch, 5, 4096, 4096, 16000), "pcm", 4);
  ok(pcm(kContext, kEpoch, 6, 8192, 4096, 16000), "pcm", 5);
  ok(end_of_stream(kContext, kEpoch, 7, 12288), "end_stream", 6);
  const std::size_t first_stream_windows = record_.windows.size();
  // 12288 samples at 16 kHz come to fewer than 12000 samples at 15 kHz, so only one window
  // results.
  EXPECT_EQ(first_stream_windows, 1u);

  // A new epoch, fresh sequences and reply numbers, the lane open again.
  ok(reset(kContext, kEpoch + 1, 1), "reset", 0);
  EXPECT_EQ(record_.calls.back(), "reset");
  std::uint64_t total = 0;
  for (std::uint64_t sequence = 2; sequence < 6; ++sequence) {
    ok(pcm(kContext, kEpoch + 1, sequence, total, 4096, 16000), "pcm", sequence - 1);
    total += 4096;
  }
  ok(end_of_stream(kContext, kEpoch + 1, 6, total), "end_stream", 5);
  ASSERT_GT(record_.windows.size(), first_stream_windows);
  // The new stream's first window starts with the leading silence again and holds the same audio
  // as the first stream's first window did: nothing of the old stream is left in the intake.
  EXPECT_EQ(record_.windows[first_stream_windows], record_.windows[0]);
  for (std::size_t j = 0; j < 7125; ++j) {
    ASSERT_EQ(record_.windows[first_stream_windows][j], 0.0f) << j;
  }
}

TEST_F(DispatchStream, AFifteenKilohertzStreamAfterAResampledOneFlushesNothing) {
  // The resampler keeps 16000 Hz from the first stream; the second stream never uses it.
  struct Case {
    std::uint32_t samples;
    std::size_t windows;
  };
  std::uint32_t epoch = kEpoch;
  std::size_t windows_before = 0;
  // Each case maps a 15 kHz sample count to floor(samples / 6000) windows, checking both sides of
  // each window boundary.
  for (const Case& c : {Case{5999, 0}, Case{6000, 1}, Case{11999, 1}, Case{12000, 2}}) {
    SCOPED_TRACE(c.samples);
    // A 16 kHz packet first sets the resampler rate. It answers reply 2 only in the first pass;
    // later passes follow a reset and answer reply 1.
    ok(pcm(kContext, epoch, 3, 0, 4096, 16000), "pcm", epoch == kEpoch ? 2 : 1);
    ok(reset(kContext, ++epoch, 1), "reset", 0);
    std::uint64_t total = 0;
    std::uint64_t sequence = 2;
    while (total < c.samples) {
      const auto count =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(4096, c.samples - total));
      ok(pcm(kContext, epoch, sequence, total, count), "pcm", sequence - 1);
      ++sequence;
      total += count;
    }
    ok(end_of_stream(kContext, epoch, sequence, total), "end_stream", sequence - 1);
    // Only the windows of this case's stream are counted. Nothing from the discarded 16 kHz packet
    // or the resampler may add to them.
    EXPECT_EQ(record_.windows.size() - windows_before, c.windows);
    windows_before = record_.windows.size();
    // The closing reset leaves epoch ready for the next pass's 16 kHz packet.
    ok(reset(kContext, ++epoch, 1), "reset", 0);
  }
}

TEST_F(DispatchStream, AfterATailAResetAndANewHistoryOpenTheNextStream) {
  ok(history(kContext, kEpoch, 3), "initialize_history", 2);
  ok(end_of_stream(kContext, kEpoch, 4, 0), "end_stream", 3);
  ok(tail_request(kContext, kEpoch, 5), "tail", 4);
  // The reset sequence may be any number; its reply still starts at 0, and the history that
  // follows answers reply 1.
  ok(reset(kContext, kEpoch + 3, 9), "reset", 0);
  ok(history(kContext, kEpoch + 3, 10), "initialize_history", 1);
  ok(pcm(kContext, kEpoch + 3, 11, 0, 4096), "pcm", 2);
  // configure comes from SetUp. Each explicit history reaches the session as start_stream. Neither
  // the empty first stream nor the single 4096-sample packet produces a window.
  const std::vector<std::string> expected_calls = {"configure", "start_stream", "tail", "reset",
                                                   "start_stream"};
  EXPECT_EQ(record_.calls, expected_calls);
}

TEST_F(DispatchStream, AStreamInDefaultModeMayFollowAResetWithoutAHistory) {
  // 100 samples stay short of a window, so no window is handed over in either epoch.
  ok(pcm(kContext, kEpoch, 3, 0, 100), "pcm", 2);
  ok(reset(kContext, kEpoch + 1, 1), "reset", 0);
  ok(pcm(kContext, kEpoch + 1, 2, 0, 100), "pcm", 1);
}

}  // namespace
}  // namespace morvek
