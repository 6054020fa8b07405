// Requests through the dispatcher to sessions on the stand-in models, with probes swapped in: the
// pose-frame packets of good windows, and the one "inference_failed" reply each failing model
// draws, in both history modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/little_endian.h"
#include "dispatch_packets.h"
#include "inference_test_support.h"
#include "protocol/control_reply.h"

namespace morvek {
namespace {

using testing::ProbeSwap;

constexpr std::uint32_t kEpoch = 7;

// Returns a factory that builds a fresh session for each call, loading the pipeline from the
// resources with `swaps` applied. The swaps are captured by value, so the factory does not depend
// on the caller's vector. On a load failure the slot is left untouched, the reason text is
// dropped, and only kModelLoadFailed reaches the dispatcher.
SessionFactory factory_with(std::vector<ProbeSwap> swaps) {
  return [swaps](std::unique_ptr<SpeechSession>& slot) -> MaybeError {
    auto session = std::make_unique<OrtSpeechSession>();
    std::string reason;
    if (!load_pipeline(testing::inference_runtime(), session->holder(),
                       testing::resources_with(swaps), reason)) {
      return Error::kModelLoadFailed;
    }
    slot = std::move(session);
    return std::nullopt;
  };
}

// The rest-pose history as a history packet.
Packet rest_history(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence) {
  // Body history values come first and face history values follow, in one float payload. That is
  // the order the history packet carries.
  std::vector<float> values = testing::default_body_history();
  const std::vector<float> face = testing::default_face_history();
  values.insert(values.end(), face.begin(), face.end());
  Packet p = testing::valid_packet(PacketKind::kHistory);
  p.payload = testing::float_payload(values);
  return testing::on_context(std::move(p), context, epoch, sequence);
}

std::vector<float> payload_floats(const Packet& p) {
  // Each float is read as four little-endian bytes. Integer division drops any trailing bytes that
  // do not make up a whole float.
  std::vector<float> values(p.payload.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = common::load_le<float>(p.payload.data() + 4 * i);
  }
  return values;
}

// One parameter set. `name` becomes the test's suffix, `swaps` replaces models in the loaded
// pipeline, `explicit_history` sends a history packet before the audio, and `fails` expects the
// third PCM packet to end the stream with an error.
struct StreamCase {
  const char* name;
  std::vector<ProbeSwap> swaps;
  bool explicit_history;
  bool fails;
};

class InferenceDispatch : public ::testing::TestWithParam<StreamCase> {
 protected:
  // Sends `request` and returns its replies.
  ReplyList send(const Packet& request) {
    ReplyList replies;
    // A non-fatal check, so the replies gathered so far are still returned and the caller's own
    // size checks report what came back.
    EXPECT_TRUE(dispatcher_.dispatch_packet(request, replies));
    return replies;
  }

  // Ping, create and configure with seed 7, then the history when the case has one; returns the
  // next request sequence of context 1.
  std::uint64_t open_stream() {
    // The factory must be bound before the create request, since that request is the one that
    // makes the session.
    dispatcher_.bind_session_factory(factory_with(GetParam().swaps));
    // Each setup request must draw exactly one reply. The ping uses sequence 1, and context 1
    // numbers its own requests from 1.
    EXPECT_EQ(send(testing::ping(kEpoch, 1)).size(), 1u);
    EXPECT_EQ(send(testing::create(1, kEpoch, 1)).size(), 1u);
    EXPECT_EQ(send(testing::configure(1, kEpoch, 2)).size(), 1u);
    if (GetParam().explicit_history) {
      EXPECT_EQ(send(rest_history(1, kEpoch, 3)).size(), 1u);
      // Sequences 1 to 3 went to create, configure and history, so the first PCM packet takes 4.
      // Without the history it takes 3.
      return 4;
    }
    return 3;
  }

  void expect_pose_packet(const Reply& reply, const Packet& request) {
    const WorkerFrameHeader& h = reply.packet.header;
    // A pose packet is not terminal and echoes the sequence and request id of the request that
    // completed its window.
    EXPECT_EQ(h.kind, to_wire(PacketKind::kPoseFrames));
    EXPECT_FALSE(reply.terminal);
    EXPECT_EQ(h.sequence, request.header.sequence);
    EXPECT_EQ(h.request_id, request.header.request_id);
    // 12 frames of 479 values make 5748 floats. The first 624 (12 × 52) are face weights, and the
    // remaining 5124 (12 × 427) are body frames.
    EXPECT_EQ(h.frame_count, 12u);
    EXPECT_EQ(h.values_per_frame, 479u);
    const std::vector<float> values = payload_floats(reply.packet);
    ASSERT_EQ(values.size(), 12u * 479u);
    const std::span<const float> all(values);
    EXPECT_TRUE(testing::face_weights_in_range(all.first(624)));
    EXPECT_TRUE(testing::body_frames_sound(all.subspan(624)));
  }

  void expect_ok(const Reply& reply, const char* op, std::uint64_t sequence) {
    EXPECT_EQ(reply.packet.header.kind, to_wire(PacketKind::kOkReply));
    EXPECT_EQ(reply.packet.header.sequence, sequence);
    // The ok payload must be exactly the text the protocol builds for this operation, compared as
    // bytes.
    EXPECT_EQ(std::string(reply.packet.payload.begin(), reply.packet.payload.end()),
              ok_reply_text(op, 1));
  }

  // A fresh dispatcher per test instance, so no context or failure state carries between parameter
  // cases.
  WorkerDispatcher dispatcher_;
};

TEST_P(InferenceDispatch, AnswersEveryWindowOrFailsTheStream) {
  const std::uint64_t seq = open_stream();
  // Ok replies so far on context 1: create, configure and, with one, the history.
  const std::uint64_t answered = GetParam().explicit_history ? 3 : 2;
  // Packets of 4096 samples at 15 kHz: the third one makes window 0 due.
  ASSERT_EQ(send(testing::pcm(1, kEpoch, seq, 0, 4096)).size(), 1u);
  // After two packets 8192 samples have arrived. That is short of the 11125 the first window needs
  // in the schedule the byte-for-byte test uses, so only an ok reply comes back.
  ASSERT_EQ(send(testing::pcm(1, kEpoch, seq + 1, 4096, 4096)).size(), 1u);
  // With 12288 samples the first window (ending at 11125) becomes due during this request.
  const Packet third = testing::pcm(1, kEpoch, seq + 2, 8192, 4096);
  const ReplyList replies = send(third);

  if (GetParam().fails) {
    // A failing window yields one terminal error reply and no pose packet. The dispatcher then
    // reports itself failed and holds no open context.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].terminal);
    EXPECT_EQ(replies[0].packet.header.kind, to_wire(PacketKind::kErrorReply));
    EXPECT_EQ(replies[0].packet.header.sequence, answered + 2);
    EXPECT_EQ(std::string(replies[0].packet.payload.begin(), replies[0].packet.payload.end()),
              error_reply_text(Error::kInferenceFailed));
    EXPECT_TRUE(dispatcher_.failed());
    EXPECT_EQ(dispatcher_.open_context_count(), 0u);
    return;
  }

  // A good window gives the pose packet first and then the request's own ok reply.
  ASSERT_EQ(replies.size(), 2u);
  expect_pose_packet(replies[0], third);
  expect_ok(replies[1], "pcm", answered + 2);
  // 12288 samples in all: the end of the stream drains window 1.
  const Packet end = testing::end_of_stream(1, kEpoch, seq + 3, 12288);
  const ReplyList drained = send(end);
  ASSERT_EQ(drained.size(), 2u);
  // The drained window carries the end-of-stream request's sequence and request id.
  expect_pose_packet(drained[0], end);
  expect_ok(drained[1], "end_stream", answered + 3);
  EXPECT_FALSE(dispatcher_.failed());
}

// The degenerate body decoder fails only with an explicit history, matching the session tests:
// default histories turn the pair into the identity. Every other probe fails in the mode it is
// listed under.
INSTANTIATE_TEST_SUITE_P(
    Streams, InferenceDispatch,
    ::testing::Values(StreamCase{"StandInsDefaultHistories", {}, false, false},
                      StreamCase{"StandInsExplicitHistory", {}, true, false},
                      StreamCase{"DegeneratePairDefaultHistories",
                                 {{SpeechModel::kBodyDec, "probe_body_dec_degenerate.onnx"}},
                                 false,
                                 false},
                      StreamCase{"DegeneratePairExplicitHistory",
                                 {{SpeechModel::kBodyDec, "probe_body_dec_degenerate.onnx"}},
                                 true,
                                 true},
                      StreamCase{"NaNFaceVelocityDefaultHistories",
                                 {{SpeechModel::kFaceDenoiser, "probe_face_denoiser_nan.onnx"}},
                                 false,
                                 true},
                      StreamCase{"NaNFaceVelocityExplicitHistory",
                                 {{SpeechModel::kFaceDenoiser, "probe_face_denoiser_nan.onnx"}},
                                 true,
                                 true},
                      StreamCase{"FailingRunExplicitHistory",
                                 {{SpeechModel::kAudioProc, "probe_missing_input.onnx"}},
                                 true,
                                 true},
                      StreamCase{"WrongMelShapeDefaultHistories",
                                 {{SpeechModel::kAudioProc, "probe_wrong_output_shape.onnx"}},
                                 false,
                                 true},
                      StreamCase{"IndexOutOfRangeDefaultHistories",
                                 {{SpeechModel::kAudioEnc, "probe_audio_enc_index_1024.onnx"}},
                                 false,
                                 true},
                      StreamCase{"WrongBodyVelocityShapeExplicitHistory",
                                 {{SpeechModel::kBodyDenoiser, "probe_body_denoiser_short.onnx"}},
                                 true,
                                 true}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvek
