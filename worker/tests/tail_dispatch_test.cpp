// Tail requests through the dispatcher to a session on the stand-in models: the tail frames packet
// and its ok reply, and the error reply to each tail that is refused.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "dispatch_packets.h"
#include "inference_test_support.h"
#include "protocol/control_reply.h"
#include "tail_test_frames.h"

namespace morvek {
namespace {

// Every packet in these tests carries this epoch, from the opening ping to the tails.
constexpr std::uint32_t kEpoch = 7;

// Builds a history packet on context 1: the default body history followed by the default face
// history, sent as one float payload.
Packet rest_history(std::uint64_t sequence) {
  std::vector<float> values = testing::default_body_history();
  const std::vector<float> face = testing::default_face_history();
  values.insert(values.end(), face.begin(), face.end());
  Packet p = testing::valid_packet(PacketKind::kHistory);
  p.payload = testing::float_payload(values);
  return testing::on_context(std::move(p), 1, kEpoch, sequence);
}

// Wraps the given frames as a tail request on context 1, so each case can send its own frames.
Packet tail_of(const std::vector<float>& frames, std::uint64_t sequence) {
  Packet p = testing::valid_packet(PacketKind::kTailRequest);
  p.payload = testing::float_payload(frames);
  return testing::on_context(std::move(p), 1, kEpoch, sequence);
}

struct TailCase {
  const char* name;
  bool with_history;
  std::vector<float> frames;
  // An empty string selects the success branch of the test; any other value is the exact code
  // expected in the error reply's JSON.
  std::string expected;  // "" for the tail frames and the ok reply, else the error code
};

// Returns the standard request with the single value at `index` overwritten, for example with a
// NaN.
std::vector<float> with_value(std::size_t index, float value) {
  std::vector<float> frames = testing::tail_request_frames();
  frames[index] = value;
  return frames;
}

// The request with the quaternion at `index` replaced by (w, 0, 0, 0).
std::vector<float> with_quaternion(std::size_t index, float w) {
  std::vector<float> frames = testing::tail_request_frames();
  frames[index] = w;
  // With x, y and z at zero the quaternion's norm is exactly |w|, so w alone sets how far it is
  // from unit length.
  frames[index + 1] = frames[index + 2] = frames[index + 3] = 0.0f;
  return frames;
}

class TailDispatch : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailDispatch, AnswersWithTailFramesOrOneErrorReply) {
  WorkerDispatcher dispatcher;
  dispatcher.bind_session_factory([](std::unique_ptr<SpeechSession>& slot) -> MaybeError {
    slot = testing::loaded_session();
    return std::nullopt;
  });
  ReplyList replies;
  std::uint64_t seq = 1;
  // Ping, create and configure must each be accepted with exactly one reply; a size of 1 after
  // every dispatch shows that `replies` holds only the replies to the latest packet.
  for (const Packet& p : {testing::ping(kEpoch, 1), testing::create(1, kEpoch, seq++),
                          testing::configure(1, kEpoch, seq++)}) {
    ASSERT_TRUE(dispatcher.dispatch_packet(p, replies));
    ASSERT_EQ(replies.size(), 1u);
  }
  // The sequence the ok reply must carry: 2 when the tail follows create and configure, 4 when
  // history and end of stream come first, one below the tail's own sequence of 3 or 5.
  std::uint64_t answered = 2;
  if (GetParam().with_history) {
    // The history packet and an end of stream at sample offset 0 must each be answered by a single
    // reply before the tail is sent.
    for (const Packet& p : {rest_history(seq), testing::end_of_stream(1, kEpoch, seq + 1, 0)}) {
      ASSERT_TRUE(dispatcher.dispatch_packet(p, replies));
      // The invalid_binding reply text is printed only as a hint when the count is wrong; it is
      // not asserted.
      ASSERT_EQ(replies.size(), 1u) << error_reply_text(Error::kInvalidBinding);
    }
    // The history and the end of stream used two sequence numbers, so the tail's sequence follows
    // them.
    seq += 2;
    answered += 2;
  }
  const Packet tail = tail_of(GetParam().frames, seq++);
  ASSERT_TRUE(dispatcher.dispatch_packet(tail, replies));
  const auto text = [](const Reply& r) {
    return std::string(r.packet.payload.begin(), r.packet.payload.end());
  };

  // A refused tail gives exactly one terminal reply, and that reply is never retryable.
  if (!GetParam().expected.empty()) {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].terminal);
    EXPECT_EQ(text(replies[0]),
              "{\"ok\":false,\"code\":\"" + GetParam().expected + "\",\"retryable\":false}");
    return;
  }
  // An accepted tail gives two replies: the tail frames packet first, then the ok reply.
  ASSERT_EQ(replies.size(), 2u);
  const WorkerFrameHeader& h = replies[0].packet.header;
  EXPECT_EQ(h.kind, to_wire(PacketKind::kTailFrames));
  // The frames packet repeats the tail request's sequence and request id, so a caller can match it
  // to its request.
  EXPECT_EQ(h.sequence, tail.header.sequence);
  EXPECT_EQ(h.request_id, tail.header.request_id);
  EXPECT_EQ(h.frame_count, 60u);
  EXPECT_EQ(h.values_per_frame, 427u);
  // The payload holds little-endian floats of 4 bytes each, decoded one by one with load_le.
  std::vector<float> values(replies[0].packet.payload.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = common::load_le<float>(replies[0].packet.payload.data() + 4 * i);
  }
  // 60 frames of 427 values give 25620 floats.
  EXPECT_EQ(values.size(), 25620u);
  EXPECT_TRUE(testing::body_frames_sound(values));
  EXPECT_EQ(replies[1].packet.header.kind, to_wire(PacketKind::kOkReply));
  EXPECT_EQ(replies[1].packet.header.sequence, answered);
  EXPECT_EQ(text(replies[1]), ok_reply_text("tail", 1));

  // After the stream's tail the lane only takes control requests.
  ASSERT_TRUE(dispatcher.dispatch_packet(tail_of(GetParam().frames, seq++), replies));
  ASSERT_EQ(replies.size(), 1u);
  // The second tail on the same context is refused with context_closed.
  EXPECT_EQ(text(replies[0]), error_reply_text(Error::kContextClosed));
}

// Source frame 1 is request frame 6; its joint 5 quaternion starts at this index.
constexpr std::size_t kFrame6Joint5 = 6 * 427 + 183 + 4 * 5;

// A norm of 1.0009997 is accepted, while 1.002 fails only at inference; a NaN is refused as an
// invalid packet; a tail sent without a history is refused as invalid_binding.
INSTANTIATE_TEST_SUITE_P(
    Tails, TailDispatch,
    ::testing::Values(
        TailCase{"AfterAHistory", true, testing::tail_request_frames(), ""},
        TailCase{"ATargetOfNorm1_0009997", true, with_quaternion(kFrame6Joint5, 1.0009997f), ""},
        TailCase{"BeforeAHistory", false, testing::tail_request_frames(), "invalid_binding"},
        TailCase{"ASourceQuaternionOfNorm1_002", true, with_quaternion(kFrame6Joint5, 1.002f),
                 "inference_failed"},
        TailCase{"ANaNValue", true, with_value(100, std::numeric_limits<float>::quiet_NaN()),
                 "invalid_packet"}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvek
