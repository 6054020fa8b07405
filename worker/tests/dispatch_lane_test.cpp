// Lanes: epoch binding and advance, rising sequences, PCM continuity, and the end of a stream.
#include <gtest/gtest.h>

#include <limits>

#include "dispatch/lane_table.h"
#include "protocol_test_packets.h"

namespace morvek {
namespace {

using testing::valid_packet;

constexpr std::uint32_t kContext = 3;
constexpr std::uint32_t kEpoch = 9;

// A packet on the fixture's bound context and epoch, with request id 1.
Packet on_lane(PacketKind kind, std::uint64_t sequence) {
  Packet p = valid_packet(kind, "{}", 512);
  p.header.context_id = kContext;
  p.header.epoch = kEpoch;
  p.header.sequence = sequence;
  p.header.request_id = 1;
  return p;
}

// The offset, frame count and rate are the header fields that the PCM continuity checks compare;
// the rate defaults to 16000.
Packet pcm(std::uint64_t sequence, std::uint64_t offset, std::uint32_t frames,
           std::uint32_t rate = 16000) {
  Packet p = valid_packet(PacketKind::kPcm, "", frames);
  p.header.context_id = kContext;
  p.header.epoch = kEpoch;
  p.header.sequence = sequence;
  p.header.sample_offset = offset;
  p.header.sample_rate = rate;
  return p;
}

Packet end_of_stream(std::uint64_t sequence, std::uint64_t offset) {
  Packet p = on_lane(PacketKind::kEndOfStream, sequence);
  p.header.sample_offset = offset;
  return p;
}

class DispatchLane : public ::testing::Test {
 protected:
  // Every test starts with context 3 bound at epoch 9 and no sequence history in either direction.
  void SetUp() override { ASSERT_FALSE(bind_epoch(lanes_, kContext, kEpoch)); }
  // The direction picks which of the lane's two independent sequence histories is checked and
  // advanced.
  MaybeError in(const Packet& p) { return check_sequence(lanes_, p, LaneDirection::kInbound); }
  MaybeError out(const Packet& p) { return check_sequence(lanes_, p, LaneDirection::kOutbound); }
  LaneTable lanes_;
};

TEST(DispatchLaneTable, BindRefusesARepeatedIdAndAFourthContext) {
  LaneTable lanes;
  // Context 0 is the control lane and may be bound at epoch 0, but only once.
  EXPECT_FALSE(bind_epoch(lanes, 0, 0));
  EXPECT_EQ(bind_epoch(lanes, 0, 5), Error::kInvalidBinding);
  EXPECT_FALSE(bind_epoch(lanes, 1, 1));
  EXPECT_FALSE(bind_epoch(lanes, 2, 1));
  EXPECT_EQ(bind_epoch(lanes, 2, 7), Error::kInvalidBinding);
  EXPECT_FALSE(bind_epoch(lanes, 3, 1));
  // Contexts 1 to 3 fill the three slots, so binding 4 is refused.
  EXPECT_EQ(bind_epoch(lanes, 4, 1), Error::kInvalidBinding);
  EXPECT_EQ(lanes.size(), 4u);  // the control lane does not count against the three
}

TEST(DispatchLaneTable, AdvanceNeedsAKnownLaneAndALargerEpoch) {
  LaneTable lanes;
  // An unbound lane cannot advance, an equal or lower epoch is stale, and 6 > 5 is stored.
  EXPECT_EQ(advance_epoch(lanes, 1, 5), Error::kInvalidBinding);
  ASSERT_FALSE(bind_epoch(lanes, 1, 5));
  EXPECT_EQ(advance_epoch(lanes, 1, 5), Error::kStaleEpoch);
  EXPECT_EQ(advance_epoch(lanes, 1, 4), Error::kStaleEpoch);
  EXPECT_FALSE(advance_epoch(lanes, 1, 6));
  EXPECT_EQ(lanes.at(1).epoch, 6u);
}

TEST_F(DispatchLane, LaneAndEpochMustMatch) {
  Packet other_context = on_lane(PacketKind::kControlRequest, 1);
  other_context.header.context_id = kContext + 1;
  EXPECT_EQ(in(other_context), Error::kInvalidBinding);
  Packet other_epoch = on_lane(PacketKind::kControlRequest, 1);
  other_epoch.header.epoch = kEpoch + 1;
  EXPECT_EQ(in(other_epoch), Error::kStaleEpoch);
  Packet broken = on_lane(PacketKind::kControlRequest, 1);
  // A nonzero reserved field makes the header itself invalid before any sequence check.
  broken.header.reserved = 1;
  EXPECT_EQ(in(broken), Error::kInvalidPacket);
}

TEST_F(DispatchLane, SequencesRiseStrictlyPerDirection) {
  EXPECT_FALSE(in(on_lane(PacketKind::kControlRequest, 0)));  // any first sequence, 0 included
  EXPECT_EQ(in(on_lane(PacketKind::kControlRequest, 0)), Error::kOutOfOrder);
  EXPECT_FALSE(in(on_lane(PacketKind::kControlRequest, 10)));
  EXPECT_EQ(in(on_lane(PacketKind::kControlRequest, 9)), Error::kOutOfOrder);
  EXPECT_FALSE(in(on_lane(PacketKind::kControlRequest, std::numeric_limits<std::uint64_t>::max())));
  // After the maximum value any sequence is lower, so the unsigned comparison refuses 0.
  EXPECT_EQ(in(on_lane(PacketKind::kControlRequest, 0)), Error::kOutOfOrder);  // unsigned order
  // The other direction keeps its own history.
  EXPECT_FALSE(out(on_lane(PacketKind::kOkReply, 0)));
  EXPECT_FALSE(out(on_lane(PacketKind::kOkReply, 1)));
  EXPECT_EQ(out(on_lane(PacketKind::kOkReply, 1)), Error::kOutOfOrder);
}

TEST_F(DispatchLane, PcmMustContinueWhereTheLastPacketEnded) {
  EXPECT_FALSE(in(pcm(1, 100, 512)));  // the first packet may start anywhere
  // 100 + 512 = 612 is the only offset accepted next, and this packet sets the next expected
  // offset to 1124.
  EXPECT_FALSE(in(pcm(2, 612, 512)));
  // 1000 is not 1124; since sequence 3 is accepted afterwards, a refused packet leaves the lane's
  // state unchanged.
  EXPECT_EQ(in(pcm(3, 1000, 512)), Error::kOutOfOrder);
  // Saves the state before the end of stream, so a second end-of-stream offset can be tried from
  // the same point.
  LaneTable copy = lanes_;
  EXPECT_EQ(in(pcm(3, 1124, 512, 48000)), Error::kOutOfOrder);  // the rate may not change
  EXPECT_FALSE(in(pcm(3, 1124, 0)));                            // an empty packet is continuous
  EXPECT_FALSE(in(end_of_stream(4, 1124)));
  lanes_ = copy;
  // One sample short of 1124, the offset where the stream actually ended.
  EXPECT_EQ(in(end_of_stream(4, 1123)), Error::kOutOfOrder);
}

TEST_F(DispatchLane, SampleCounterMayNotWrap) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // (max - 511) + 512 = max + 1 would wrap, while (max - 512) + 512 = max fits exactly; the
  // refusal left no offset, so the next packet may start anywhere.
  EXPECT_EQ(in(pcm(1, max - 511, 512)), Error::kInvalidPacket);
  EXPECT_FALSE(in(pcm(2, max - 512, 512)));
}

TEST_F(DispatchLane, EndOfStreamWithoutPcmIsAtOffsetZero) {
  // Without any PCM the end of stream must sit at offset 0; the refused packet did not use up
  // sequence 1, and 2 rises above nothing recorded.
  EXPECT_EQ(in(end_of_stream(1, 1)), Error::kOutOfOrder);
  EXPECT_FALSE(in(end_of_stream(2, 0)));
}

// After the end of stream, only control requests and a single tail request pass; PCM, a second end
// of stream and a history are all refused as closed.
TEST_F(DispatchLane, EndedLanePassesOnlyControlAndOneTail) {
  ASSERT_FALSE(in(pcm(1, 0, 512)));
  ASSERT_FALSE(in(end_of_stream(2, 512)));
  EXPECT_EQ(in(pcm(3, 512, 512)), Error::kContextClosed);
  EXPECT_EQ(in(end_of_stream(3, 512)), Error::kContextClosed);
  EXPECT_EQ(in(on_lane(PacketKind::kHistory, 3)), Error::kContextClosed);
  EXPECT_FALSE(in(on_lane(PacketKind::kControlRequest, 3)));
  EXPECT_FALSE(in(on_lane(PacketKind::kTailRequest, 4)));
  EXPECT_EQ(in(on_lane(PacketKind::kTailRequest, 5)), Error::kContextClosed);
  EXPECT_EQ(in(pcm(5, 512, 512)), Error::kContextClosed);
  EXPECT_FALSE(in(on_lane(PacketKind::kControlRequest, 5)));
  // A larger epoch re-opens the lane with a fresh history: any sequence and offset again.
  ASSERT_FALSE(advance_epoch(lanes_, kContext, kEpoch + 1));
  Packet again = pcm(0, 7, 512);
  again.header.epoch = kEpoch + 1;
  EXPECT_FALSE(in(again));
}

TEST_F(DispatchLane, TailRequestAlsoEndsAnOpenStream) {
  ASSERT_FALSE(in(pcm(1, 0, 512)));
  // A tail request on an open stream ends it, so a later end of stream is refused as closed.
  EXPECT_FALSE(in(on_lane(PacketKind::kTailRequest, 2)));
  EXPECT_EQ(in(end_of_stream(3, 512)), Error::kContextClosed);
}

TEST_F(DispatchLane, WorkerNeverSendsATailRequest) {
  // Outbound, a tail request is invalid, an end of stream is not checked against any offset, and
  // it still closes the stream for outbound PCM.
  EXPECT_EQ(out(on_lane(PacketKind::kTailRequest, 1)), Error::kInvalidPacket);
  EXPECT_FALSE(out(end_of_stream(1, 99)));  // outbound offsets are not tracked
  EXPECT_EQ(out(pcm(2, 0, 512)), Error::kContextClosed);
}

}  // namespace
}  // namespace morvek
