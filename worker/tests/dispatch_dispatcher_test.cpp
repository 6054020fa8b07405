// The dispatcher: binding by the first ping, context control, reply sequences, the failed state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/worker_dispatcher.h"
#include "protocol/control_reply.h"
#include "protocol/packet_codec.h"
#include "protocol_test_packets.h"

namespace morvek {
namespace {

using testing::control_packet;
using testing::valid_packet;

// A control request with only an op; on context 0 it is the ping that binds or re-checks the
// control lane's epoch.
constexpr const char* kPing = "{\"op\":\"ping\"}";
// The numbers in this JSON reach the session as GenerationSettings{4, 4, 5, 6, 7}, in the order
// bodySteps, faceSteps, bodyStyle, faceStyle, seed, as the configure test checks.
constexpr const char* kConfigure =
    "{\"op\":\"configure\",\"bodySteps\":4,\"faceSteps\":4,\"bodyStyle\":5,\"faceStyle\":6,"
    "\"seed\":7}";
constexpr const char* kReset = "{\"op\":\"reset\"}";
constexpr const char* kClose = "{\"op\":\"close\"}";

// Overwrites index 35, the last character of the 36-character id, so n from 0 to 9 gives ids that
// differ only in their final digit.
std::string binding(int n) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  id[35] = static_cast<char>('0' + n);
  return id;
}

// The profile defaults to the accepted one; passing another name lets the case table check that a
// create for a different profile is refused with kInvalidBinding.
std::string create_json(int n, std::string_view profile = kSpeechProfileId) {
  return "{\"op\":\"create\",\"profileId\":\"" + std::string(profile) + "\",\"bindingId\":\"" +
         binding(n) + "\"}";
}

// A session that records what the dispatcher asked of it.
struct SessionLog {
  // Raised in FakeSession's constructor and lowered in its destructor, so it counts the sessions
  // that currently exist and shows when the dispatcher destroys them.
  int alive = 0;
  // Every settings value passed to configure, in call order.
  std::vector<GenerationSettings> configured;
  int resets = 0;
  // Returned by every configure call; at its default configure succeeds and gets an ok reply,
  // while setting an Error makes the next configure fail with that code.
  MaybeError configure_result;
};

// Records only configure and reset; every inference method returns kInferenceFailed, so no test in
// this file drives audio or history through a session.
class FakeSession : public SpeechSession {
 public:
  explicit FakeSession(SessionLog& log) : log_(log) { ++log_.alive; }
  ~FakeSession() override { --log_.alive; }
  MaybeError configure(const GenerationSettings& settings) override {
    log_.configured.push_back(settings);
    return log_.configure_result;
  }
  void reset() override { ++log_.resets; }
  MaybeError initialize_history(std::span<const float>, std::span<const float>,
                                std::span<const float>, FramesOut&) override {
    return Error::kInferenceFailed;
  }
  MaybeError start_stream(std::span<const float>, std::span<const float>) override {
    return Error::kInferenceFailed;
  }
  MaybeError stream_step(std::span<const float>, FramesOut&) override {
    return Error::kInferenceFailed;
  }
  MaybeError tail(std::span<const float>, std::span<const float>, std::vector<float>&) override {
    return Error::kInferenceFailed;
  }

 private:
  // Points into the fixture's log_, so the counts stay readable after the session has been
  // destroyed.
  SessionLog& log_;
};

class DispatchDispatcher : public ::testing::Test {
 protected:
  void use_fake_sessions() {
    // Each create gets a fresh FakeSession; returning std::nullopt with the slot filled is how a
    // factory signals success.
    dispatcher_.bind_session_factory([this](std::unique_ptr<SpeechSession>& slot) -> MaybeError {
      slot = std::make_unique<FakeSession>(log_);
      return std::nullopt;
    });
  }

  // Dispatches and returns the replies; the dispatcher must accept the packet.
  const ReplyList& send(const Packet& p) {
    // dispatch_packet clears the list before filling it, so the reused replies_ holds only this
    // packet's replies.
    EXPECT_TRUE(dispatcher_.dispatch_packet(p, replies_));
    return replies_;
  }

  // The request must get exactly one ok reply with this op and sequence.
  void expect_ok(const Packet& p, std::string_view op, std::uint64_t sequence) {
    const ReplyList& replies = send(p);
    ASSERT_EQ(replies.size(), 1u);
    const Packet& reply = replies[0].packet;
    // Only error replies are terminal; an ok reply keeps the worker running.
    EXPECT_FALSE(replies[0].terminal);
    EXPECT_EQ(reply.header.kind, to_wire(PacketKind::kOkReply));
    EXPECT_EQ(reply.header.sequence, sequence);
    // Context, epoch and request id are copied from the request, while the sequence comes from the
    // lane's outbound counter.
    EXPECT_EQ(reply.header.context_id, p.header.context_id);
    EXPECT_EQ(reply.header.epoch, p.header.epoch);
    EXPECT_EQ(reply.header.request_id, p.header.request_id);
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()),
              ok_reply_text(op, p.header.context_id));
    // validate_packet yields no error for a well-formed packet, so this checks that the reply
    // itself passes the codec's own rules.
    EXPECT_FALSE(validate_packet(reply));
  }

  // The request must get exactly one terminal error reply; the dispatcher is failed afterwards.
  void expect_error(const Packet& p, Error error, std::uint64_t sequence) {
    const ReplyList& replies = send(p);
    ASSERT_EQ(replies.size(), 1u);
    const Packet& reply = replies[0].packet;
    EXPECT_TRUE(replies[0].terminal);
    EXPECT_EQ(reply.header.kind, to_wire(PacketKind::kErrorReply));
    EXPECT_EQ(reply.header.sequence, sequence);
    EXPECT_EQ(reply.header.context_id, p.header.context_id);
    EXPECT_EQ(reply.header.epoch, p.header.epoch);
    EXPECT_EQ(reply.header.request_id, p.header.request_id);
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), error_reply_text(error));
    EXPECT_FALSE(validate_packet(reply));
    // Any refusal leaves the dispatcher failed and drops every open context, whatever the error
    // was.
    EXPECT_TRUE(dispatcher_.failed());
    EXPECT_EQ(dispatcher_.open_context_count(), 0u);
  }

  // The first ping on context 0 binds the control lane at this epoch; its ok reply takes control
  // sequence 0.
  void bind(std::uint32_t epoch = 7) { expect_ok(control_packet(kPing, 0, epoch, 1), "ping", 0); }

  WorkerDispatcher dispatcher_;
  ReplyList replies_;
  SessionLog log_;
};

// A create that arrives before any ping is refused, because nothing is bound yet.
TEST_F(DispatchDispatcher, CreateBeforeAnyPingIsRefusedAndTheDispatcherStaysFailed) {
  expect_error(control_packet(create_json(1), 1, 1, 1, 1), Error::kInvalidBinding, 0);
  Packet ping = control_packet(kPing, 0, 7, 1);
  // A dummy entry shows that a refused dispatch still clears the list: the failed dispatcher
  // returns false and leaves no replies.
  replies_.push_back(Reply{});
  EXPECT_FALSE(dispatcher_.dispatch_packet(ping, replies_));
  EXPECT_TRUE(replies_.empty());
}

// Reply sequences 0, 1, 2 come from the control lane's own counter, whatever the requests carried
// (1, 2, 9).
TEST_F(DispatchDispatcher, PingsBindTheEpochAndNumberTheirReplies) {
  expect_ok(control_packet(kPing, 0, 7, 1), "ping", 0);
  EXPECT_TRUE(dispatcher_.bound());
  expect_ok(control_packet(kPing, 0, 7, 2), "ping", 1);
  expect_ok(control_packet(kPing, 0, 7, 9, 55), "ping", 2);  // a request id is allowed
}

// Epoch 0 is accepted for a ping, although a create carrying epoch 0 is refused in the case table.
TEST_F(DispatchDispatcher, PingMayCarryEpochZero) {
  expect_ok(control_packet(kPing, 0, 0, 0), "ping", 0);
  expect_ok(control_packet(kPing, 0, 0, 1), "ping", 1);
}

TEST_F(DispatchDispatcher, PingOnAContextIsRefused) {
  // A ping must name context 0; context 5 is refused even though no epoch has been bound yet.
  expect_error(control_packet(kPing, 5, 7, 1), Error::kInvalidBinding, 0);
}

TEST_F(DispatchDispatcher, LaterPingWithAnotherEpochIsStale) {
  bind(7);
  // The control lane's epoch is fixed by the first ping; the refusal carries sequence 0 because
  // its epoch differs from the lane's.
  expect_error(control_packet(kPing, 0, 8, 2), Error::kStaleEpoch, 0);
}

TEST_F(DispatchDispatcher, LaterPingThatRepeatsASequenceIsOutOfOrder) {
  bind(7);
  // The error reply carries the control counter's next value, which it does not advance.
  expect_error(control_packet(kPing, 0, 7, 1), Error::kOutOfOrder, 1);
}

// Each case runs on a fresh dispatcher bound at epoch 3 with no session factory. A well-formed
// create reaches the missing factory and gets kResourceMissing, while a malformed create is caught
// first with kInvalidBinding. Requests on the never-created context 1 get kContextClosed, data on
// context 0 gets kInvalidBinding, and reply kinds sent inward get kInvalidPacket.
TEST_F(DispatchDispatcher, WithoutSessionFactoryEveryOtherRequestGetsItsCode) {
  struct Case {
    const char* name;
    Packet packet;
    Error error;
  };
  // Gives each data packet the same ids as the control cases: epoch 3, sequence 2 and request id
  // 4, on the chosen context.
  auto data = [](PacketKind kind, std::uint32_t context) {
    Packet p = valid_packet(kind, "{}", 16);
    p.header.context_id = context;
    p.header.epoch = 3;
    p.header.sequence = 2;
    p.header.request_id = 4;
    return p;
  };
  const Case cases[] = {
      {"valid create", control_packet(create_json(1), 1, 3, 2, 4), Error::kResourceMissing},
      {"create, other profile", control_packet(create_json(1, "other"), 1, 3, 2, 4),
       Error::kInvalidBinding},
      {"create, request id 0", control_packet(create_json(1), 1, 3, 2, 0), Error::kInvalidBinding},
      {"create, epoch 0", control_packet(create_json(1), 1, 0, 2, 4), Error::kInvalidBinding},
      {"create, context 0", control_packet(create_json(1), 0, 3, 2, 4), Error::kInvalidBinding},
      {"configure", control_packet(kConfigure, 1, 3, 2, 4), Error::kContextClosed},
      {"configure, request id 0", control_packet(kConfigure, 1, 3, 2, 0), Error::kInvalidBinding},
      {"reset", control_packet(kReset, 1, 3, 2, 4), Error::kContextClosed},
      {"close", control_packet(kClose, 2, 3, 2, 4), Error::kContextClosed},
      {"pcm", data(PacketKind::kPcm, 1), Error::kContextClosed},
      {"end of stream", data(PacketKind::kEndOfStream, 1), Error::kContextClosed},
      {"history", data(PacketKind::kHistory, 1), Error::kContextClosed},
      {"tail", data(PacketKind::kTailRequest, 1), Error::kContextClosed},
      {"pcm on context 0", data(PacketKind::kPcm, 0), Error::kInvalidBinding},
      {"ok reply", data(PacketKind::kOkReply, 1), Error::kInvalidPacket},
      {"pose frames", data(PacketKind::kPoseFrames, 1), Error::kInvalidPacket},
      {"error reply", data(PacketKind::kErrorReply, 1), Error::kInvalidPacket},
      {"tail frames", data(PacketKind::kTailFrames, 1), Error::kInvalidPacket},
      {"duplicate key", control_packet("{\"op\":\"ping\",\"op\":\"ping\"}"), Error::kInvalidPacket},
      {"unknown op", control_packet("{\"op\":\"open\"}", 1, 3, 2, 4), Error::kInvalidPacket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dispatcher per case is needed because each refusal leaves the dispatcher failed.
    WorkerDispatcher fresh;
    ReplyList replies;
    Packet ping = control_packet(kPing, 0, 3, 1);
    ASSERT_TRUE(fresh.dispatch_packet(ping, replies));
    ASSERT_EQ(replies.size(), 1u);
    // replies holds only the case's one error, because the ping's reply was cleared by this
    // dispatch.
    ASSERT_TRUE(fresh.dispatch_packet(c.packet, replies));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].terminal);
    EXPECT_EQ(std::string(replies[0].packet.payload.begin(), replies[0].packet.payload.end()),
              error_reply_text(c.error));
  }
}

// A PCM packet before any ping is refused as unbound, just like a create.
TEST_F(DispatchDispatcher, DataRequestsBeforeAnyPingNeedTheBinding) {
  Packet p = valid_packet(PacketKind::kPcm, "", 4);
  p.header.context_id = 1;
  p.header.epoch = 1;
  p.header.request_id = 1;
  expect_error(p, Error::kInvalidBinding, 0);
}

// Three contexts fill every slot; closing context 2 frees one, and context 4 then takes it.
TEST_F(DispatchDispatcher, AtMostThreeContextsAndIdsOnlyRise) {
  use_fake_sessions();
  bind();
  // Every create's ok reply carries sequence 0, the first outbound value on its new lane; request
  // sequence 1 can repeat across contexts because each lane keeps its own history.
  expect_ok(control_packet(create_json(1), 1, 1, 1, 1), "create", 0);
  expect_ok(control_packet(create_json(2), 2, 1, 1, 1), "create", 0);
  expect_ok(control_packet(create_json(3), 3, 1, 1, 1), "create", 0);
  EXPECT_EQ(log_.alive, 3);
  // The close is the second reply on lane 2, so it carries sequence 1, and it destroys that
  // context's session.
  expect_ok(control_packet(kClose, 2, 1, 2, 2), "close", 1);
  EXPECT_EQ(log_.alive, 2);
  expect_ok(control_packet(create_json(4), 4, 1, 1, 1), "create", 0);
  EXPECT_EQ(dispatcher_.open_context_count(), 3u);
  // Closed ids stay used: a create must name an id above the last one created.
  expect_error(control_packet(create_json(5), 2, 1, 1, 1), Error::kInvalidBinding, 0);
  EXPECT_EQ(log_.alive, 0);  // the error dropped every context
}

TEST_F(DispatchDispatcher, FourthOpenContextIsRefused) {
  use_fake_sessions();
  bind();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    expect_ok(control_packet(create_json(static_cast<int>(id)), id, 1, 1, 1), "create", 0);
  }
  // A fourth open context is refused with kInvalidBinding, the same code used for bad ids.
  expect_error(control_packet(create_json(4), 4, 1, 1, 1), Error::kInvalidBinding, 0);
}

TEST_F(DispatchDispatcher, ClosedContextsIdCannotBeCreatedAgain) {
  use_fake_sessions();
  bind();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    expect_ok(control_packet(create_json(static_cast<int>(id)), id, 1, 1, 1), "create", 0);
  }
  expect_ok(control_packet(kClose, 2, 1, 2, 2), "close", 1);
  // Id 2 is refused even with a rising request sequence, because it is not above 3, the last id
  // created.
  expect_error(control_packet(create_json(2), 2, 1, 3, 3), Error::kInvalidBinding, 0);
}

TEST_F(DispatchDispatcher, BindingIdMustBeUniqueAmongOpenContexts) {
  use_fake_sessions();
  bind();
  expect_ok(control_packet(create_json(1), 1, 1, 1, 1), "create", 0);
  // Binding id 1 is already held by context 1, so context 2 cannot use it.
  expect_error(control_packet(create_json(1), 2, 1, 1, 1), Error::kInvalidBinding, 0);
}

// A factory error becomes the reply's code unchanged; a factory that reports success but leaves
// the slot empty is answered with kWorkerUnavailable.
TEST_F(DispatchDispatcher, FactoryFailuresAreAnsweredAsTheyCome) {
  struct Case {
    MaybeError result;
    bool fills_slot;
    Error expected;
  };
  for (const Case& c : {Case{Error::kResourceMissing, false, Error::kResourceMissing},
                        Case{Error::kModelLoadFailed, false, Error::kModelLoadFailed},
                        Case{Error::kInvalidBinding, false, Error::kInvalidBinding},
                        Case{std::nullopt, false, Error::kWorkerUnavailable}}) {
    WorkerDispatcher dispatcher;
    // The lambda holds c by reference, which is valid because c lives for the whole iteration that
    // uses this dispatcher.
    dispatcher.bind_session_factory([&c](std::unique_ptr<SpeechSession>&) { return c.result; });
    ReplyList replies;
    Packet ping = control_packet(kPing, 0, 1, 1);
    ASSERT_TRUE(dispatcher.dispatch_packet(ping, replies));
    Packet create = control_packet(create_json(1), 1, 1, 1, 1);
    ASSERT_TRUE(dispatcher.dispatch_packet(create, replies));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(std::string(replies[0].packet.payload.begin(), replies[0].packet.payload.end()),
              error_reply_text(c.expected));
    // A failed create leaves no context behind.
    EXPECT_EQ(dispatcher.open_context_count(), 0u);
  }
}

TEST_F(DispatchDispatcher, ConfigureReachesTheSessionAndItsErrorIsTheReply) {
  use_fake_sessions();
  bind();
  expect_ok(control_packet(create_json(1), 1, 4, 1, 1), "create", 0);
  expect_ok(control_packet(kConfigure, 1, 4, 2, 2), "configure", 1);
  ASSERT_EQ(log_.configured.size(), 1u);
  EXPECT_EQ(log_.configured[0], (GenerationSettings{4, 4, 5, 6, 7}));
  // The next configure returns this error, and it goes out as the terminal reply with sequence 2,
  // the lane's next value.
  log_.configure_result = Error::kWorkerUnavailable;
  expect_error(control_packet(kConfigure, 1, 4, 3, 3), Error::kWorkerUnavailable, 2);
}

// A reset to a larger epoch calls the session's reset once and clears both directions of the lane.
// Request sequence 0 is then accepted after 11, and reply numbering restarts at 0.
TEST_F(DispatchDispatcher, ResetNeedsALargerEpochAndRestartsTheReplyNumbers) {
  use_fake_sessions();
  bind();
  expect_ok(control_packet(create_json(1), 1, 4, 10, 1), "create", 0);
  expect_ok(control_packet(kConfigure, 1, 4, 11, 2), "configure", 1);
  expect_ok(control_packet(kReset, 1, 5, 0, 3), "reset", 0);  // sequences start afresh too
  EXPECT_EQ(log_.resets, 1);
  expect_ok(control_packet(kConfigure, 1, 5, 1, 4), "configure", 1);
  // Epoch 5 equals the lane's epoch rather than exceeding it, so the reset is stale; the epoch
  // matches, so the error carries the lane's next sequence, 2.
  expect_error(control_packet(kReset, 1, 5, 2, 5), Error::kStaleEpoch, 2);
}

TEST_F(DispatchDispatcher, RequestWithTheOldEpochAfterAResetIsStale) {
  use_fake_sessions();
  bind();
  expect_ok(control_packet(create_json(1), 1, 4, 1, 1), "create", 0);
  expect_ok(control_packet(kReset, 1, 6, 2, 2), "reset", 0);
  // The epoch differs from the context's, so the error reply's sequence falls back to 0.
  expect_error(control_packet(kConfigure, 1, 4, 3, 3), Error::kStaleEpoch, 0);
}

TEST_F(DispatchDispatcher, ErrorReplyCarriesTheContextsNextSequence) {
  use_fake_sessions();
  bind();
  expect_ok(control_packet(create_json(3), 3, 9, 1, 1), "create", 0);
  expect_ok(control_packet(kConfigure, 3, 9, 2, 2), "configure", 1);
  // The repeated request sequence 2 is refused, and the error carries the lane's next outbound
  // value, 2.
  expect_error(control_packet(kConfigure, 3, 9, 2, 3), Error::kOutOfOrder, 2);
}

TEST_F(DispatchDispatcher, ErrorReplyOnAnUnknownContextCarriesSequenceZero) {
  use_fake_sessions();
  bind();
  expect_ok(control_packet(create_json(3), 3, 9, 1, 1), "create", 0);
  expect_ok(control_packet(kConfigure, 3, 9, 2, 2), "configure", 1);
  // Context 4 was never created, so there is no lane to number from.
  expect_error(control_packet(kConfigure, 4, 9, 1, 3), Error::kContextClosed, 0);
}

TEST_F(DispatchDispatcher, ErrorReplyOnTheControlLaneCarriesItsNextSequence) {
  use_fake_sessions();
  bind(7);
  expect_ok(control_packet(kPing, 0, 7, 2), "ping", 1);
  // A ping with an extra key is refused as malformed; the error takes the control lane's next
  // sequence, 2, after the replies 0 and 1.
  expect_error(control_packet("{\"op\":\"ping\",\"seed\":1}", 0, 7, 3), Error::kInvalidPacket, 2);
}

TEST_F(DispatchDispatcher, CloseRepliesWithTheNextSequenceAndEndsTheSession) {
  use_fake_sessions();
  bind();
  expect_ok(control_packet(create_json(1), 1, 4, 1, 1), "create", 0);
  expect_ok(control_packet(kConfigure, 1, 4, 2, 2), "configure", 1);
  // The close reply takes the lane's next sequence, 2, before the context and its session go away.
  expect_ok(control_packet(kClose, 1, 4, 3, 3), "close", 2);
  EXPECT_EQ(log_.alive, 0);
  EXPECT_EQ(dispatcher_.open_context_count(), 0u);
  // Once closed, context 1 has no lane, so the refusal carries sequence 0.
  expect_error(control_packet(kConfigure, 1, 4, 4, 4), Error::kContextClosed, 0);
}

TEST_F(DispatchDispatcher, CreateNeedsARisingSequenceOnItsNewLaneOnly) {
  use_fake_sessions();
  bind();
  // Each context's lane has its own history, so the same sequence is fine on another context.
  expect_ok(control_packet(create_json(1), 1, 4, 5, 1), "create", 0);
  expect_ok(control_packet(create_json(2), 2, 4, 5, 1), "create", 0);
  // Sequence 5 repeats the create's sequence on lane 1, so it is out of order; the error carries
  // 1, the reply after that lane's create.
  expect_error(control_packet(kConfigure, 1, 4, 5, 2), Error::kOutOfOrder, 1);
}

}  // namespace
}  // namespace morvek
