// The worker client's requests against the test worker: ids and sequences the worker accepts, the
// checks made before anything is sent, failures in transit, and the whole-utterance run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "animation_worker/worker_requests.h"
#include "animation_worker/worker_supervision.h"
#include "animation_worker_test_support.h"
#include "morvek/protocol_codec.h"

namespace {

using namespace worker_test;
using anim::ClientStatus;
using anim::ContextHandle;

// Four distinct bindings in the accepted form. Three open contexts reach the client's limit, so in
// BindingIdsAndTheContextLimit the fourth binding is only ever refused.
constexpr std::string_view kBindingA = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kBindingB = "00000000-0000-4000-9000-00000000000b";
constexpr std::string_view kBindingC = "00000000-0000-4000-a000-00000000000c";
constexpr std::string_view kBindingD = "00000000-0000-4000-b000-00000000000d";
// The fields are body_steps, face_steps, body_style, face_style and a fifth value; 4/4/18/28 sit
// inside the bounds that ConfigureBounds checks.
const anim::GenerationSettings kSettings{4, 4, 18, 28, 1234};

// One started test worker per test, with the rules of its mode file.
class WorkerRequests : public ::testing::Test {
 protected:
  // mode becomes the rules of the test worker's mode file, such as "silent configure" or
  // "extra-packets pcm 2". pid_ is copied out so TearDown and the tests can check the process
  // after client_ has let it go.
  void start(const std::string& mode = "normal") {
    folder_ = std::make_unique<TestWorkerFolder>(mode);
    auto started = anim::spawn_worker_process(folder_->pack(), 1, anim::make_shared_flag());
    ASSERT_TRUE(started) << anim::client_status_name(started.error());
    client_ = std::move(*started);
    pid_ = client_->child->process.pid;
  }
  // pid_ names the last started process, which must be gone whether the test or this drop ended
  // the worker.
  void TearDown() override {
    anim::drop_worker_client(std::move(client_));
    EXPECT_TRUE(process_gone(pid_));
    expect_at_rest();
  }

  // On failure a default handle is returned, so the test keeps going with a handle that matches no
  // open context.
  ContextHandle open(std::string_view binding = kBindingA) {
    auto handle = anim::create_request(*client_, binding);
    EXPECT_TRUE(handle) << anim::client_status_name(handle.error());
    return handle ? *handle : ContextHandle{};
  }
  ContextHandle open_configured(std::string_view binding = kBindingA) {
    ContextHandle handle = open(binding);
    EXPECT_EQ(anim::configure_request(*client_, handle, kSettings), ClientStatus::ok);
    return handle;
  }
  const anim::ContextState& state(const ContextHandle& handle) {
    return client_->contexts.at(handle.context_id);
  }
  // A refusal by the client's own checks: nothing was sent, and the worker still serves.
  void expect_refused_locally(ClientStatus status, ClientStatus expected, std::uint64_t counter) {
    EXPECT_EQ(status, expected);
    EXPECT_EQ(client_->request_counter, counter) << "nothing was sent";
    EXPECT_FALSE(client_->shut_down);
  }

  std::unique_ptr<TestWorkerFolder> folder_;
  std::unique_ptr<anim::MorvekClient> client_;
  pid_t pid_ = -1;
};

TEST_F(WorkerRequests, IdsAndSequencesFollowTheWorkersLanes) {
  start();
  const ContextHandle first = open(kBindingA);
  EXPECT_EQ(first.context_id, 1u);
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_EQ(state(first).next_sequence, 1u) << "the create went as sequence 0";
  EXPECT_EQ(anim::configure_request(*client_, first, kSettings), ClientStatus::ok);
  // Each context numbers its own requests: the create used sequence 0 and the configure sequence
  // 1, so next_sequence reaches 2, while request_counter is shared across the whole client.
  EXPECT_EQ(state(first).next_sequence, 2u);
  EXPECT_EQ(state(first).settings, kSettings);
  EXPECT_EQ(client_->request_counter, 3u) << "ping 1, create 2, configure 3";

  const ContextHandle second = open(kBindingB);
  EXPECT_EQ(second.context_id, 2u);
  EXPECT_EQ(anim::close_request(*client_, first), ClientStatus::ok);
  EXPECT_EQ(client_->contexts.count(1), 0u);
  // Binding A is free again once context 1 is closed.
  const ContextHandle third = open(kBindingA);
  EXPECT_EQ(third.context_id, 3u) << "ids are never reused";
  // The worker accepted every sequence above; a wrong one would have been a stale reply.
  EXPECT_EQ(anim::configure_request(*client_, third, kSettings), ClientStatus::ok);
}

TEST_F(WorkerRequests, ACreateThatFailsStillUsesItsId) {
  start("error-reply create");
  auto handle = anim::create_request(*client_, kBindingA);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), ClientStatus::worker_rejected);
  // The rejected create still consumed id 1.
  EXPECT_EQ(client_->context_counter, 1u);
  EXPECT_TRUE(process_gone(pid_));
  // The worker_rejected reply shut the worker down, so the retry is answered closed without
  // sending anything.
  auto again = anim::create_request(*client_, kBindingA);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ClientStatus::closed);
}

TEST_F(WorkerRequests, BindingIdsAndTheContextLimit) {
  start();
  const std::string_view not_canonical[] = {
      "00000000-0000-4000-8000-00000000000A",  // upper-case hexadecimal
      "00000000-0000-1000-8000-000000000001",  // "1" at position 14
      "00000000-0000-4000-c000-000000000001",  // "c" at position 19
      "00000000-0000-4000-8000-0000000000011", "",
  };
  // Every malformed id, the empty one included, is refused before sending: request_counter stays
  // at 1 (the ping) and no id is consumed.
  for (std::string_view id : not_canonical) {
    SCOPED_TRACE(std::string(id));
    auto handle = anim::create_request(*client_, id);
    ASSERT_FALSE(handle);
    expect_refused_locally(handle.error(), ClientStatus::invalid_binding, 1);
  }
  EXPECT_EQ(client_->context_counter, 0u);

  open(kBindingA);
  // A binding already held by an open context is refused as invalid_binding; the counter of 2 is
  // the ping plus the first create.
  auto duplicate = anim::create_request(*client_, kBindingA);
  ASSERT_FALSE(duplicate);
  expect_refused_locally(duplicate.error(), ClientStatus::invalid_binding, 2);
  open(kBindingB);
  open(kBindingC);
  // Three contexts are open (counter 4: the ping and three creates), so the fourth is refused with
  // context_limit and consumes no id, leaving context_counter at 3.
  auto fourth = anim::create_request(*client_, kBindingD);
  ASSERT_FALSE(fourth);
  expect_refused_locally(fourth.error(), ClientStatus::context_limit, 4);
  EXPECT_EQ(client_->context_counter, 3u);
}

TEST_F(WorkerRequests, ConfigureBounds) {
  start();
  const ContextHandle handle = open();
  struct Case {
    anim::GenerationSettings settings;
    ClientStatus expected;
  };
  // Accepted: body style up to 82 and face style up to 96, both down to 0, with any fifth value
  // including -1 and the int32 minimum. Refused: body style 83, face style 97 or -1, and the step
  // pairs 4/8 and 2/4.
  const Case cases[] = {
      {{4, 4, 82, 96, -1}, ClientStatus::ok},
      {{4, 4, 0, 0, std::numeric_limits<std::int32_t>::min()}, ClientStatus::ok},
      {{4, 4, 83, 28, 1}, ClientStatus::invalid_configuration},
      {{4, 4, 18, 97, 1}, ClientStatus::invalid_configuration},
      {{4, 4, 18, -1, 1}, ClientStatus::invalid_configuration},
      {{4, 8, 18, 28, 1}, ClientStatus::invalid_configuration},
      {{2, 4, 18, 28, 1}, ClientStatus::invalid_configuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.settings.body_steps << "," << c.settings.face_steps << ","
                 << c.settings.body_style << "," << c.settings.face_style);
    const std::uint64_t before = client_->request_counter;
    const ClientStatus status = anim::configure_request(*client_, handle, c.settings);
    if (c.expected == ClientStatus::ok) {
      EXPECT_EQ(status, ClientStatus::ok);
      EXPECT_EQ(client_->request_counter, before + 1);
      EXPECT_EQ(state(handle).settings, c.settings) << "a later configure replaces the settings";
    } else {
      expect_refused_locally(status, c.expected, before);
    }
  }
}

TEST_F(WorkerRequests, PcmArgumentsAreJudgedBeforeTheHandle) {
  start();
  const ContextHandle handle = open_configured();
  // foreign has a fresh identity but the real id and epoch 1, so only the handle check can fail
  // it.
  const ContextHandle foreign{std::make_shared<anim::ClientIdentity>(), handle.context_id, 1};
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<float> samples;
  };
  std::vector<float> with_nan = samples(100);
  with_nan[50] = std::nanf("");
  std::vector<float> with_infinity = samples(100);
  with_infinity[0] = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"no samples", 16000, {}},         {"4097 samples", 16000, samples(4097)},
      {"rate 7999", 7999, samples(100)}, {"rate 192001", 192001, samples(100)},
      {"NaN sample", 16000, with_nan},   {"infinite sample", 16000, with_infinity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real and the foreign handle both get invalid_configuration for bad arguments, so
    // arguments are judged before the handle; the counter of 3 is the ping, the create and the
    // configure.
    for (const ContextHandle& h : {handle, foreign}) {
      expect_refused_locally(anim::push_pcm(*client_, h, c.rate, c.samples),
                             ClientStatus::invalid_configuration, 3);
    }
  }
  // With good arguments the foreign handle reaches the handle check and is refused as
  // invalid_context.
  EXPECT_EQ(anim::push_pcm(*client_, foreign, 16000, samples(100)), ClientStatus::invalid_context);

  // 4096 samples per piece is accepted where 4097 was refused, and 8000 Hz is accepted where 7999
  // was not; samples_pushed sums the pieces, 4096 + 1 = 4097.
  EXPECT_EQ(anim::push_pcm(*client_, handle, 8000, samples(4096)), ClientStatus::ok);
  EXPECT_EQ(anim::push_pcm(*client_, handle, 8000, samples(1)), ClientStatus::ok);
  EXPECT_EQ(state(handle).samples_pushed, 4097u);
  EXPECT_EQ(state(handle).sample_rate, 8000u);
  // The first push fixed the context's rate at 8000, so a 16000 push is refused; the counter of 5
  // is the ping, the create, the configure and two pushes.
  expect_refused_locally(anim::push_pcm(*client_, handle, 16000, samples(100)),
                         ClientStatus::invalid_configuration, 5);

  const ContextHandle unconfigured = open(kBindingB);
  // An unconfigured context refuses audio; the counter of 6 adds the create for binding B.
  expect_refused_locally(anim::push_pcm(*client_, unconfigured, 16000, samples(100)),
                         ClientStatus::invalid_configuration, 6);
}

TEST_F(WorkerRequests, HistoryAndTailFollowTheStreamsState) {
  start();
  const ContextHandle unconfigured = open(kBindingA);
  // History needs a configured context; the counter of 2 is the ping and the create.
  expect_refused_locally(
      anim::history_request(*client_, unconfigured, body_frames(5), face_history()),
      ClientStatus::invalid_configuration, 2);

  const ContextHandle streaming = open_configured(kBindingB);
  ASSERT_EQ(anim::push_pcm(*client_, streaming, 15000, samples(100)), ClientStatus::ok);
  // Once audio has been pushed, history is refused, and a tail without history is refused too; the
  // counter of 5 is the ping, two creates, a configure and one push.
  expect_refused_locally(anim::history_request(*client_, streaming, body_frames(5), face_history()),
                         ClientStatus::invalid_configuration, 5);
  auto no_history = anim::tail_request(*client_, streaming, body_frames(5), body_frames(13));
  ASSERT_FALSE(no_history);
  expect_refused_locally(no_history.error(), ClientStatus::invalid_configuration, 5);

  const ContextHandle tailed = open_configured(kBindingC);
  std::vector<float> short_face = face_history();
  short_face.pop_back();
  // The counter of 7 adds the create and configure for binding C. A face history one value short
  // is refused, and after an accepted history (counter 8) a second one is refused too.
  expect_refused_locally(anim::history_request(*client_, tailed, body_frames(5), short_face),
                         ClientStatus::invalid_configuration, 7);
  ASSERT_EQ(anim::history_request(*client_, tailed, body_frames(5), face_history()),
            ClientStatus::ok);
  expect_refused_locally(anim::history_request(*client_, tailed, body_frames(5), face_history()),
                         ClientStatus::invalid_configuration, 8);
  ASSERT_EQ(anim::push_pcm(*client_, tailed, 15000, samples(4096)), ClientStatus::ok);
  std::vector<float> bent = body_frames(13);
  bent[183] = 1.002f;  // one quaternion of norm 1.002
  // After the push (counter 9), the frame check rejects the bent quaternion before anything is
  // sent.
  auto refused_tail = anim::tail_request(*client_, tailed, body_frames(5), bent);
  ASSERT_FALSE(refused_tail);
  expect_refused_locally(refused_tail.error(), ClientStatus::invalid_configuration, 9);

  // The accepted tail is request 10 and marks the context finished.
  auto tail = anim::tail_request(*client_, tailed, body_frames(5), body_frames(13));
  ASSERT_TRUE(tail) << anim::client_status_name(tail.error());
  EXPECT_TRUE(anim::check_pose_frames(*tail, 60));
  EXPECT_TRUE(state(tailed).finished);

  // After the tail: no more audio, end of stream or tail; configure and close still go out.
  expect_refused_locally(anim::push_pcm(*client_, tailed, 15000, samples(100)),
                         ClientStatus::invalid_configuration, 10);
  expect_refused_locally(anim::end_stream_request(*client_, tailed),
                         ClientStatus::invalid_configuration, 10);
  auto second_tail = anim::tail_request(*client_, tailed, body_frames(5), body_frames(13));
  ASSERT_FALSE(second_tail);
  expect_refused_locally(second_tail.error(), ClientStatus::invalid_configuration, 10);
  // Configure and close still go out after the tail, each counting as a request.
  EXPECT_EQ(anim::configure_request(*client_, tailed, kSettings), ClientStatus::ok);
  EXPECT_EQ(anim::close_request(*client_, tailed), ClientStatus::ok);
}

TEST_F(WorkerRequests, HandlesThatAreNotThisClientsOpenContext) {
  start();
  const ContextHandle handle = open_configured();
  // Each case differs from the real handle in one part: another identity, no identity, another
  // epoch or another id. Each is refused as invalid_context for configure, end of stream and
  // close, with the counter held at 3.
  const ContextHandle cases[] = {
      {std::make_shared<anim::ClientIdentity>(), handle.context_id, handle.epoch},
      {nullptr, handle.context_id, handle.epoch},
      {handle.identity, handle.context_id, 2},
      {handle.identity, handle.context_id + 1, handle.epoch},
  };
  for (const ContextHandle& h : cases) {
    expect_refused_locally(anim::configure_request(*client_, h, kSettings),
                           ClientStatus::invalid_context, 3);
    expect_refused_locally(anim::end_stream_request(*client_, h), ClientStatus::invalid_context, 3);
    expect_refused_locally(anim::close_request(*client_, h), ClientStatus::invalid_context, 3);
  }
  ASSERT_EQ(anim::close_request(*client_, handle), ClientStatus::ok);
  // Once closed, the once-valid handle is refused the same way; the counter of 4 includes the
  // close.
  expect_refused_locally(anim::configure_request(*client_, handle, kSettings),
                         ClientStatus::invalid_context, 4);
}

// A request that fails in transit ends the worker; every later request answers closed.
TEST_F(WorkerRequests, FailuresInTransitShutTheWorkerDown) {
  struct Case {
    const char* mode;
    ClientStatus expected;
  };
  const Case cases[] = {
      {"silent configure", ClientStatus::timed_out},
      {"stale-reply configure", ClientStatus::stale_reply},
      {"wrong-kind configure", ClientStatus::invalid_reply},
      {"error-reply configure", ClientStatus::worker_rejected},
      {"dies configure", ClientStatus::pipe_closed},
  };
  // Each case starts a new worker in client_, and the mode makes the configure reply fail a
  // different way. Each expected status comes with shutdown, emptied contexts and a stopped
  // process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    const ContextHandle handle = open();
    EXPECT_EQ(anim::configure_request(*client_, handle, kSettings), c.expected);
    EXPECT_TRUE(client_->shut_down);
    EXPECT_TRUE(client_->contexts.empty());
    EXPECT_TRUE(process_gone(pid_));
    expect_at_rest();
    // After the shutdown, requests answer closed.
    EXPECT_EQ(anim::push_pcm(*client_, handle, 16000, samples(10)), ClientStatus::closed);
    EXPECT_EQ(anim::close_request(*client_, handle), ClientStatus::closed);
    // Dropped here so that the next iteration's start begins with a fresh client; TearDown then
    // checks only the last pid.
    anim::drop_worker_client(std::move(client_));
  }
}

TEST_F(WorkerRequests, TheClosedFlagCancelsAndShutsDown) {
  start();
  const ContextHandle handle = open_configured();
  // The next request sees the flag: that push returns cancelled and stops the worker, and later
  // requests return closed.
  client_->closed->store(true);
  EXPECT_EQ(anim::push_pcm(*client_, handle, 16000, samples(10)), ClientStatus::cancelled);
  EXPECT_TRUE(process_gone(pid_));
  expect_at_rest();
  EXPECT_EQ(anim::end_stream_request(*client_, handle), ClientStatus::closed);
}

TEST_F(WorkerRequests, PoseFramesArriveBeforeTheReplyAndAreCollectedAfterIt) {
  // With this mode the worker sends two pose packets ahead of its reply to the push; they wait in
  // the frame channel until collect_pose_frames takes them.
  start("extra-packets pcm 2");
  const ContextHandle handle = open_configured();
  ASSERT_EQ(anim::push_pcm(*client_, handle, 15000, samples(100)), ClientStatus::ok);
  const auto packets = anim::collect_pose_frames(*client_);
  ASSERT_EQ(packets.size(), 2u);
  for (const auto& packet : packets) {
    // Each packet carries the id of the request that produced it, here the last one sent.
    EXPECT_EQ(packet.request_id, client_->request_counter);
    EXPECT_EQ(packet.context_id, handle.context_id);
    EXPECT_FALSE(anim::check_pose_frame(packet.payload));
  }
  EXPECT_TRUE(anim::collect_pose_frames(*client_).empty()) << "collecting never waits";
}

// Packets left uncollected count against the frame channel's 4 places: with more, the pipe
// thread waits on the full channel until the request's deadline.
TEST_F(WorkerRequests, MorePacketsThanTheFrameChannelHoldsTimeOut) {
  // Five packets against four places: the pipe thread blocks, the configure reply never gets
  // through, and the request times out, which ends the worker.
  start("extra-packets configure 5");
  const ContextHandle handle = open();
  EXPECT_EQ(anim::configure_request(*client_, handle, kSettings), ClientStatus::timed_out);
  EXPECT_TRUE(process_gone(pid_));
}

TEST_F(WorkerRequests, UncollectedPacketsAndTheNextRequestShareTheChannel) {
  // Three packets from the push stay uncollected, so the two end-of-stream packets make five
  // against four places, and the end of stream times out.
  start("extra-packets pcm 3\nextra-packets end_stream 2");
  const ContextHandle handle = open_configured();
  ASSERT_EQ(anim::push_pcm(*client_, handle, 15000, samples(100)), ClientStatus::ok);
  EXPECT_EQ(anim::end_stream_request(*client_, handle), ClientStatus::timed_out);
  EXPECT_TRUE(process_gone(pid_));
}

TEST_F(WorkerRequests, TheWholeUtterance) {
  start();
  // The length check runs before a context is created or any request is sent.
  auto too_long = anim::run_utterance(*client_, samples(300001));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), ClientStatus::invalid_configuration);
  EXPECT_EQ(client_->context_counter, 0u) << "no context was created";

  auto result = anim::run_utterance(*client_, samples(10000));
  ASSERT_TRUE(result) << anim::client_status_name(result.error());
  EXPECT_EQ(result->chunks, 3u);
  EXPECT_EQ(result->samples, 10000u);
  // create, configure, 3 PCM pieces (4096, 4096, 1808), end of stream, close after the ping.
  EXPECT_EQ(client_->request_counter, 8u);
  // 10000 samples complete one analysis window, which the end of the stream drains.
  ASSERT_EQ(result->packets.size(), 1u);
  EXPECT_FALSE(anim::check_pose_frame(result->packets[0].payload));
  EXPECT_TRUE(client_->contexts.empty()) << "the context was closed";
}

TEST_F(WorkerRequests, AFailedUtteranceStillClosesItsContext) {
  // The worker rejects the end of stream; run_utterance still sends the close and reports the end
  // of stream's status.
  start("error-reply end_stream");
  auto result = anim::run_utterance(*client_, samples(5000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ClientStatus::worker_rejected) << "the close's status is not looked at";
}

}  // namespace
