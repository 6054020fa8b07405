// Refused requests, scenario by scenario: each gets its one error reply with the right sequence
// after the replies already due, the dispatcher drops every context and refuses everything after,
// and the packet loop ends the worker with exit code 2 having written exactly those replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dispatch/worker_dispatcher.h"
#include "dispatch/worker_process.h"
#include "dispatch_packets.h"
#include "dispatch_test_session.h"
#include "protocol/control_reply.h"
#include "protocol/packet_codec.h"

namespace morvek {
namespace {

using namespace morvek::testing;

// One reply as a test expects it. Pose and tail frames carry the request's sequence.
struct Expected {
  // Selects how expect_replies checks the reply: ok and error replies by text and sequence, frames
  // only by the request's sequence.
  PacketKind kind;
  std::string text;  // the ok op or the error name; empty for frames
  // Checked only for ok and error replies.
  std::uint64_t sequence = 0;
};

// The op is compared through ok_reply_text together with the request's context id.
Expected ok(std::string_view op, std::uint64_t sequence) {
  return {PacketKind::kOkReply, std::string(op), sequence};
}
// Stores the error's name; expect_replies rebuilds the full error JSON from it.
Expected refused(Error error, std::uint64_t sequence) {
  return {PacketKind::kErrorReply, std::string(error_name(error)), sequence};
}
// Placeholders for a frames reply, whose sequence is taken from the request.
const Expected kPose{PacketKind::kPoseFrames, "", 0};
const Expected kTailFrames{PacketKind::kTailFrames, "", 0};

// One request and every reply it must produce, in order.
struct Step {
  Packet request;
  std::vector<Expected> replies;
};

using Steps = std::vector<Step>;

// Joins step lists, so scenarios can be built from shared prefixes such as bound() and opened().
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Scenario {
  const char* name;
  Steps steps;
  // Runs on the scenario's SessionRecord before the factory is made, to script session failures or
  // faulty frames; by default it changes nothing.
  std::function<void(SessionRecord&)> setup = [](SessionRecord&) {};
};

constexpr std::uint32_t kEpoch = 7;

Steps bound() {
  // The ping at request sequence 1 gets control sequence 0.
  return {{ping(kEpoch, 1), {ok("ping", 0)}}};
}

// Bound, and context `id` created (sequence 1) and configured (sequence 2); its next ok reply has
// sequence 2.
Steps opened(std::uint32_t id = 1, std::uint32_t epoch = kEpoch) {
  // The create request on sequence 1 is answered with 0, and the configure on 2 with 1.
  return bound() + Steps{{create(id, epoch, 1), {ok("create", 0)}},
                         {configure(id, epoch, 2), {ok("configure", 1)}}};
}

// Request id 0 is refused with kInvalidBinding on create, configure and audio alike.
Packet without_request_id(Packet p) {
  p.header.request_id = 0;
  return p;
}

// Three 4096-sample packets at 15 kHz: the third completes the first window.
Steps first_window_due(std::uint64_t error_sequence, Error error) {
  // The ok replies 2 and 3 continue the numbering that opened() left; on the third packet the
  // failure set up by the scenario replaces the window's frames with one refusal carrying
  // error_sequence.
  return {{pcm(1, kEpoch, 3, 0, 4096), {ok("pcm", 2)}},
          {pcm(1, kEpoch, 4, 4096, 4096), {ok("pcm", 3)}},
          {pcm(1, kEpoch, 5, 8192, 4096), {refused(error, error_sequence)}}};
}

// A history, the end of the stream, then a tail request at sequence 5.
Steps up_to_tail() {
  // The history is answered with 2 and the empty end of stream at offset 0 with 3, so the tail
  // request that follows gets reply sequence 4.
  return {{history(1, kEpoch, 3), {ok("initialize_history", 2)}},
          {end_of_stream(1, kEpoch, 4, 0), {ok("end_stream", 3)}}};
}

std::vector<Scenario> scenarios() {
  using E = Error;
  // In each scenario only the last step is refused; the test checks that the dispatcher becomes
  // failed exactly there.
  return {
      {"the first packet is a create", {{create(1, kEpoch, 1), {refused(E::kInvalidBinding, 0)}}}},
      {"a ping on a context",
       {{control_packet("{\"op\":\"ping\"}", 5, kEpoch, 1), {refused(E::kInvalidBinding, 0)}}}},
      {"a later ping with another epoch",
       bound() + Steps{{ping(kEpoch, 2), {ok("ping", 1)}},
                       {ping(kEpoch + 1, 3), {refused(E::kStaleEpoch, 0)}}}},
      {"a later ping repeating a sequence",
       bound() + Steps{{ping(kEpoch, 2), {ok("ping", 1)}},
                       {ping(kEpoch, 1), {refused(E::kOutOfOrder, 2)}}}},
      {"a create without a request id", bound() + Steps{{without_request_id(create(1, kEpoch, 1)),
                                                         {refused(E::kInvalidBinding, 0)}}}},
      {"a create with epoch 0",
       bound() + Steps{{create(1, 0, 1), {refused(E::kInvalidBinding, 0)}}}},
      {"a create with another profile", bound() + Steps{{create(1, kEpoch, 1, 0, "tovik-speech-v2"),
                                                         {refused(E::kInvalidBinding, 0)}}}},
      {"a fourth context",
       bound() + Steps{{create(1, kEpoch, 1), {ok("create", 0)}},
                       {create(2, kEpoch, 1), {ok("create", 0)}},
                       {create(3, kEpoch, 1), {ok("create", 0)}},
                       {create(4, kEpoch, 1), {refused(E::kInvalidBinding, 0)}}}},
      {"a closed context's id again",
       bound() + Steps{{create(1, kEpoch, 1), {ok("create", 0)}},
                       {create(2, kEpoch, 1), {ok("create", 0)}},
                       {create(3, kEpoch, 1), {ok("create", 0)}},
                       {close(2, kEpoch, 2), {ok("close", 1)}},
                       {create(2, kEpoch, 1, 5), {refused(E::kInvalidBinding, 0)}}}},
      {"an id below the last one created",
       bound() + Steps{{create(3, kEpoch, 1), {ok("create", 0)}},
                       {create(2, kEpoch, 1), {refused(E::kInvalidBinding, 0)}}}},
      {"a binding id already in use",
       bound() + Steps{{create(1, kEpoch, 1, 9), {ok("create", 0)}},
                       {create(2, kEpoch, 1, 9), {refused(E::kInvalidBinding, 0)}}}},
      {"audio before configure",
       bound() + Steps{{create(1, kEpoch, 1), {ok("create", 0)}},
                       {pcm(1, kEpoch, 2, 0, 100), {refused(E::kInvalidBinding, 1)}}}},
      {"a configure without a request id",
       bound() +
           Steps{{create(1, kEpoch, 1), {ok("create", 0)}},
                 {without_request_id(configure(1, kEpoch, 2)), {refused(E::kInvalidBinding, 1)}}}},
      {"audio without a request id", opened() + Steps{{without_request_id(pcm(1, kEpoch, 3, 0, 10)),
                                                       {refused(E::kInvalidBinding, 2)}}}},
      // The control lane's epoch: the error carries the control lane's next sequence.
      {"audio on the control lane",
       opened() + Steps{{pcm(0, kEpoch, 3, 0, 10), {refused(E::kInvalidBinding, 1)}}}},
      {"an offset that skips",
       opened() + Steps{{pcm(1, kEpoch, 3, 100, 512, 16000), {ok("pcm", 2)}},
                        {pcm(1, kEpoch, 4, 612, 512, 16000), {ok("pcm", 3)}},
                        {pcm(1, kEpoch, 5, 1000, 512, 16000), {refused(E::kOutOfOrder, 4)}}}},
      {"an end of stream at the wrong offset",
       opened() + Steps{{pcm(1, kEpoch, 3, 100, 512, 16000), {ok("pcm", 2)}},
                        {end_of_stream(1, kEpoch, 4, 600), {refused(E::kOutOfOrder, 3)}}}},
      {"a sequence that does not rise",
       opened() + Steps{{pcm(1, kEpoch, 3, 0, 100), {ok("pcm", 2)}},
                        {pcm(1, kEpoch, 3, 100, 100), {refused(E::kOutOfOrder, 3)}}}},
      {"a rate change within a stream",
       opened() + Steps{{pcm(1, kEpoch, 3, 0, 100, 16000), {ok("pcm", 2)}},
                        {pcm(1, kEpoch, 4, 100, 100, 22050), {refused(E::kOutOfOrder, 3)}}}},
      {"a rate change across a reset",
       opened() + Steps{{pcm(1, kEpoch, 3, 0, 100, 16000), {ok("pcm", 2)}},
                        {reset(1, kEpoch + 1, 4), {ok("reset", 0)}},
                        {pcm(1, kEpoch + 1, 5, 0, 100, 22050), {refused(E::kOutOfOrder, 1)}}}},
      {"audio with a stale epoch",
       opened() + Steps{{pcm(1, kEpoch + 1, 3, 0, 100), {refused(E::kStaleEpoch, 0)}}}},
      {"a history with a stale epoch",
       opened() + Steps{{history(1, kEpoch - 1, 3), {refused(E::kStaleEpoch, 0)}}}},
      {"audio on an unknown context",
       opened() + Steps{{pcm(2, kEpoch, 3, 0, 100), {refused(E::kContextClosed, 0)}}}},
      {"a tail on an unknown context",
       opened() + Steps{{tail_request(2, kEpoch, 3), {refused(E::kContextClosed, 0)}}}},
      {"audio on a closed context",
       opened() + Steps{{close(1, kEpoch, 3), {ok("close", 2)}},
                        {pcm(1, kEpoch, 4, 0, 100), {refused(E::kContextClosed, 0)}}}},
      {"audio after the end of stream",
       opened() + Steps{{pcm(1, kEpoch, 3, 0, 100), {ok("pcm", 2)}},
                        {end_of_stream(1, kEpoch, 4, 100), {ok("end_stream", 3)}},
                        {pcm(1, kEpoch, 5, 100, 100), {refused(E::kContextClosed, 4)}}}},
      {"a second end of stream",
       opened() + Steps{{end_of_stream(1, kEpoch, 3, 0), {ok("end_stream", 2)}},
                        {end_of_stream(1, kEpoch, 4, 0), {refused(E::kContextClosed, 3)}}}},
      {"audio after a tail",
       opened() + up_to_tail() +
           Steps{{tail_request(1, kEpoch, 5), {kTailFrames, ok("tail", 4)}},
                 {pcm(1, kEpoch, 6, 0, 10), {refused(E::kContextClosed, 5)}}}},
      {"a second tail", opened() + up_to_tail() +
                            Steps{{tail_request(1, kEpoch, 5), {kTailFrames, ok("tail", 4)}},
                                  {tail_request(1, kEpoch, 6), {refused(E::kContextClosed, 5)}}}},
      {"a reset that does not raise the epoch",
       opened() + Steps{{reset(1, kEpoch, 3), {refused(E::kStaleEpoch, 2)}}}},
      {"the old epoch after a reset",
       opened() + Steps{{reset(1, kEpoch + 1, 3), {ok("reset", 0)}},
                        {configure(1, kEpoch, 4), {refused(E::kStaleEpoch, 0)}}}},
      {"a history after audio",
       opened() + Steps{{pcm(1, kEpoch, 3, 0, 100), {ok("pcm", 2)}},
                        {history(1, kEpoch, 4), {refused(E::kInvalidBinding, 3)}}}},
      {"a history after an empty end of stream",
       opened() + Steps{{end_of_stream(1, kEpoch, 3, 0), {ok("end_stream", 2)}},
                        {history(1, kEpoch, 4), {refused(E::kInvalidBinding, 3)}}}},
      {"a second history",
       opened() + Steps{{history(1, kEpoch, 3), {ok("initialize_history", 2)}},
                        {history(1, kEpoch, 4), {refused(E::kInvalidBinding, 3)}}}},
      {"a history before configure",
       bound() + Steps{{create(1, kEpoch, 1), {ok("create", 0)}},
                       {history(1, kEpoch, 2), {refused(E::kInvalidBinding, 1)}}}},
      {"a tail without a history",
       opened() + Steps{{tail_request(1, kEpoch, 3), {refused(E::kInvalidBinding, 2)}}}},
      {"a tail after a default-history stream",
       opened() + Steps{{pcm(1, kEpoch, 3, 0, 100), {ok("pcm", 2)}},
                        {end_of_stream(1, kEpoch, 4, 100), {ok("end_stream", 3)}},
                        {tail_request(1, kEpoch, 5), {refused(E::kInvalidBinding, 4)}}}},
      {"audio after a reset without a new history",
       opened() + Steps{{history(1, kEpoch, 3), {ok("initialize_history", 2)}},
                        {reset(1, kEpoch + 1, 4), {ok("reset", 0)}},
                        {pcm(1, kEpoch + 1, 5, 0, 100), {refused(E::kInvalidBinding, 1)}}}},
      {"a packet that completes two windows, after the first one's frames",
       opened() +
           Steps{{pcm(1, kEpoch, 3, 0, 4096, 8000), {ok("pcm", 2)}},
                 {pcm(1, kEpoch, 4, 4096, 1300, 8000), {ok("pcm", 3)}},
                 // 15 kHz total from 10058 to 17738: windows at 11125 and 17125.
                 {pcm(1, kEpoch, 5, 5396, 4096, 8000), {kPose, refused(E::kInvalidPacket, 4)}}}},
      {"the error on context 3 at epoch 9 after two ok replies",
       bound() + Steps{{create(3, 9, 1), {ok("create", 0)}},
                       {configure(3, 9, 2), {ok("configure", 1)}},
                       {configure(3, 9, 2), {refused(E::kOutOfOrder, 2)}}}},
      {"a window the session fails", opened() + first_window_due(4, E::kInferenceFailed),
       [](SessionRecord& r) { r.failures["initialize_history"] = Error::kInferenceFailed; }},
      {"a stream step the session fails",
       opened() + Steps{{history(1, kEpoch, 3), {ok("initialize_history", 2)}},
                        {pcm(1, kEpoch, 4, 0, 4096), {ok("pcm", 3)}},
                        {pcm(1, kEpoch, 5, 4096, 4096), {ok("pcm", 4)}},
                        {pcm(1, kEpoch, 6, 8192, 4096), {refused(E::kWorkerUnavailable, 5)}}},
       [](SessionRecord& r) { r.failures["stream_step"] = Error::kWorkerUnavailable; }},
      {"frames split wrongly between face and body",
       opened() + first_window_due(4, E::kInvalidPacket),
       [](SessionRecord& r) { r.frame_fault = FrameFault::kSplit; }},
      {"frames holding a NaN", opened() + first_window_due(4, E::kInvalidPacket),
       [](SessionRecord& r) { r.frame_fault = FrameFault::kNonFinite; }},
      {"frames one value short", opened() + first_window_due(4, E::kInvalidPacket),
       [](SessionRecord& r) { r.frame_fault = FrameFault::kShort; }},
      {"a history the session refuses",
       opened() + Steps{{history(1, kEpoch, 3), {refused(E::kInferenceFailed, 2)}}},
       [](SessionRecord& r) { r.failures["start_stream"] = Error::kInferenceFailed; }},
      {"a tail the session refuses",
       opened() + up_to_tail() +
           Steps{{tail_request(1, kEpoch, 5), {refused(E::kInvalidBinding, 4)}}},
       [](SessionRecord& r) { r.failures["tail"] = Error::kInvalidBinding; }},
      {"a tail one value short",
       opened() + up_to_tail() +
           Steps{{tail_request(1, kEpoch, 5), {refused(E::kInferenceFailed, 4)}}},
       [](SessionRecord& r) { r.tail_fault = TailFault::kShort; }},
      {"a tail holding an infinity",
       opened() + up_to_tail() +
           Steps{{tail_request(1, kEpoch, 5), {refused(E::kInferenceFailed, 4)}}},
       [](SessionRecord& r) { r.tail_fault = TailFault::kNonFinite; }},
  };
}

// The replies must be the expected ones, with the request's ids, and only an error is terminal.
void expect_replies(const Packet& request, const ReplyList& replies,
                    const std::vector<Expected>& expected) {
  // A refused step must yield exactly the listed replies, so frames already due come before the
  // error and nothing follows it.
  ASSERT_EQ(replies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    const Packet& reply = replies[i].packet;
    const Expected& want = expected[i];
    EXPECT_EQ(reply.header.kind, to_wire(want.kind));
    // A reply is terminal exactly when it is an error.
    EXPECT_EQ(replies[i].terminal, want.kind == PacketKind::kErrorReply);
    EXPECT_EQ(reply.header.context_id, request.header.context_id);
    EXPECT_EQ(reply.header.epoch, request.header.epoch);
    EXPECT_EQ(reply.header.request_id, request.header.request_id);
    EXPECT_FALSE(validate_packet(reply));
    const std::string text(reply.payload.begin(), reply.payload.end());
    switch (want.kind) {
      case PacketKind::kOkReply:
        EXPECT_EQ(reply.header.sequence, want.sequence);
        EXPECT_EQ(text, ok_reply_text(want.text, request.header.context_id));
        break;
      case PacketKind::kErrorReply:
        EXPECT_EQ(reply.header.sequence, want.sequence);
        // The error payload names the code and always says retryable false.
        EXPECT_EQ(text, "{\"ok\":false,\"code\":\"" + want.text + "\",\"retryable\":false}");
        break;
      default:
        // Pose and tail frames carry the request's own sequence, not the lane's outbound counter.
        EXPECT_EQ(reply.header.sequence, request.header.sequence);
        break;
    }
  }
}

TEST(DispatchScenario, EveryRefusalGetsItsReplyAndEndsTheDispatcher) {
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    SessionRecord record;
    // The failures are scripted into the record before the factory reads it.
    scenario.setup(record);
    WorkerDispatcher dispatcher;
    dispatcher.bind_session_factory(scripted_factory(record));
    ReplyList replies;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = scenario.steps[i];
      // dispatch_packet still returns true for the refused step; the refusal shows up in the
      // replies and in failed().
      ASSERT_TRUE(dispatcher.dispatch_packet(step.request, replies));
      expect_replies(step.request, replies, step.replies);
      // The dispatcher must be failed after the last step and not before.
      ASSERT_EQ(dispatcher.failed(), i + 1 == scenario.steps.size());
    }
    EXPECT_EQ(dispatcher.open_context_count(), 0u);
    EXPECT_EQ(record.alive, 0);  // every session was destroyed with its context
    // Once failed, the dispatcher refuses even a ping and leaves the list empty.
    const Packet after = ping(kEpoch, 100);
    EXPECT_FALSE(dispatcher.dispatch_packet(after, replies));
    EXPECT_TRUE(replies.empty());
  }
}

// The packet loop over files: the requests' frames in, the replies' frames out.
struct LoopRun {
  // Stays -1 when the temporary files could not be made and the loop never ran.
  int exit_code = -1;
  std::vector<std::uint8_t> output;
};

// Feeds the encoded requests to run_packet_loop through a temporary file's descriptor and collects
// everything the loop wrote to the other.
LoopRun run_loop(const std::vector<std::uint8_t>& input, SessionFactory factory) {
  LoopRun run;
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  if (in == nullptr || out == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return run;
  }
  std::fwrite(input.data(), 1, input.size(), in);
  // The loop reads the raw descriptor and bypasses stdio, so buffered bytes must be flushed first;
  // the rewind then sets the shared offset back to the start.
  std::fflush(in);
  std::rewind(in);
  run.exit_code = run_packet_loop(fileno(in), fileno(out), std::move(factory));
  // The loop's writes moved the shared offset to the end, so rewind before reading the output
  // back.
  std::rewind(out);
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
    run.output.insert(run.output.end(), buffer, buffer + n);
  }
  std::fclose(in);
  std::fclose(out);
  return run;
}

// On an encoding failure the ASSERT returns from this helper only, and the frame is left out.
void append_frame(std::vector<std::uint8_t>& bytes, const Packet& packet) {
  auto frame = encode_frame(packet);
  ASSERT_TRUE(frame);
  bytes.insert(bytes.end(), frame->begin(), frame->end());
}

// The same scenarios run through the loop must produce byte for byte the frames the dispatcher
// gave directly, and end with the rejection exit code.
TEST(DispatchScenario, ThePacketLoopWritesTheSameRepliesAndExitsTwo) {
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    // The replies as the dispatcher gives them, request by request.
    SessionRecord direct_record;
    scenario.setup(direct_record);
    WorkerDispatcher dispatcher;
    dispatcher.bind_session_factory(scripted_factory(direct_record));
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> expected_output;
    ReplyList replies;
    for (const Step& step : scenario.steps) {
      append_frame(input, step.request);
      ASSERT_TRUE(dispatcher.dispatch_packet(step.request, replies));
      // The replies are re-encoded in order, so expected_output holds every reply frame up to and
      // including the refusal.
      for (const Reply& reply : replies) {
        append_frame(expected_output, reply.packet);
      }
    }
    append_frame(input, ping(kEpoch, 100));  // never read: the worker has ended

    // A separate record, set up the same way, because the loop builds its own sessions and their
    // live count is checked on its own.
    SessionRecord loop_record;
    scenario.setup(loop_record);
    const LoopRun run = run_loop(input, scripted_factory(loop_record));
    // The loop stops with kExitRejected after writing the refusal, so the trailing ping is never
    // answered.
    EXPECT_EQ(run.exit_code, kExitRejected);
    EXPECT_EQ(run.output, expected_output);
    EXPECT_EQ(loop_record.alive, 0);
  }
}

// Rates 0, 7999 and 192001 lie just outside the range the codec accepts.
TEST(DispatchScenario, ARateOutsideTheCodecsRangeEndsTheLoopWithoutAReply) {
  for (std::uint32_t rate : {0u, 7999u, 192001u}) {
    SCOPED_TRACE(rate);
    SessionRecord record;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> expected_output;
    WorkerDispatcher dispatcher;
    dispatcher.bind_session_factory(scripted_factory(record));
    ReplyList replies;
    // The opened() prefix is dispatched directly to record the replies the loop should write
    // before the bad frame.
    for (const Step& step : opened()) {
      append_frame(input, step.request);
      ASSERT_TRUE(dispatcher.dispatch_packet(step.request, replies));
      for (const Reply& reply : replies) {
        append_frame(expected_output, reply.packet);
      }
    }
    Packet bad = pcm(1, kEpoch, 3, 0, 16);
    bad.header.sample_rate = rate;
    // Built with raw_frame instead of through append_frame.
    const std::vector<std::uint8_t> frame = raw_frame(bad);
    input.insert(input.end(), frame.begin(), frame.end());
    SessionRecord loop_record;
    const LoopRun run = run_loop(input, scripted_factory(loop_record));
    EXPECT_EQ(run.exit_code, kExitRejected);
    // The output holds only the prefix's replies: the loop writes no reply for the bad frame
    // before exiting.
    EXPECT_EQ(run.output, expected_output);
  }
}

}  // namespace
}  // namespace morvek
