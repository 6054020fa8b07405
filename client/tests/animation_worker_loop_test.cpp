// The worker client loop on its own "animation-owner" thread: the ready and exit answers, calls
// served one at a time, and the ways the loop ends.
#include <gtest/gtest.h>

#include <optional>

#include "animation_worker/worker_client_loop.h"
#include "animation_worker_test_support.h"
#include "common/named_thread.h"
#include "morvek/protocol_codec.h"

namespace {

using namespace worker_test;
using anim::ClientStatus;
using anim::WorkerReply;

// Waits (polling, from a plain thread) for a one-shot answer: its value, or nothing when the
// sender went away without one.
template <class T>
std::optional<T> answer_of(kit::OneShotReceiver<T>& receiver) {
  // try_receive gives nothing while no answer has come, then an Expected holding either the value
  // or kit::Closed once the sender was dropped; polling stops at either outcome.
  std::optional<common::Expected<T, kit::Closed>> got;
  EXPECT_TRUE(eventually([&] {
    got = receiver.try_receive();
    return got.has_value();
  }));
  // An empty got means eventually gave up, which its expectation already reported; a Closed error
  // means the sender went away unanswered. Both come back as nullopt, so callers such as call()
  // can tell a dropped call from a timeout only by that failed expectation.
  if (!got || !*got) {
    return std::nullopt;
  }
  return std::move(**got);
}

// One owner thread running the loop, and the test's ends of its channels.
class OwnerThread {
 public:
  // `closed`: the session is closed before the thread starts. `abandon_ready`: nobody waits for
  // the ready answer.
  explicit OwnerThread(anim::VerifiedAnimationPack pack, bool closed = false,
                       bool abandon_ready = false)
      : closed_(anim::make_shared_flag(closed)), busy_(anim::make_shared_flag()) {
    auto [call_sender, call_receiver] = common::make_blocking_channel<anim::WorkerCallMessage>(1);
    auto [ready_sender, ready_receiver] = kit::make_oneshot<ClientStatus>();
    auto [exit_sender, exit_receiver] = kit::make_oneshot<ClientStatus>();
    calls_ = std::move(call_sender);
    ready_ = std::move(ready_receiver);
    exit_ = std::move(exit_receiver);
    // Closing the ready receiver before the thread exists means the loop's ready answer always
    // finds nobody waiting; ANeglectedReadyEndsTheSession relies on that to end the session.
    if (abandon_ready) {
      ready_.close();
    }
    // The move-only channel ends and the pack are parked in shared_ptrs inside the capture and
    // moved out when the loop starts, so the owner thread holds them from then on. closed_, busy_
    // and ops_ are read through this instead, so the OwnerThread must outlive the thread.
    thread_ = common::NamedThread(
        anim::kOwnerThreadName,
        [this, receiver = std::make_shared<decltype(call_receiver)>(std::move(call_receiver)),
         pack = std::make_shared<anim::VerifiedAnimationPack>(std::move(pack)),
         ready = std::make_shared<kit::OneShotSender<ClientStatus>>(std::move(ready_sender)),
         exit = std::make_shared<kit::OneShotSender<ClientStatus>>(std::move(exit_sender))] {
          anim::worker_client_loop(std::move(*receiver), std::move(*pack), closed_, busy_,
                                   std::move(*ready), std::move(*exit), 5, ops_);
        });
  }
  // Closing the call sender is the normal way the loop ends, as
  // ServesCallsUntilTheCallChannelCloses shows; it has to come before the join, which would
  // otherwise wait on a loop still serving calls.
  ~OwnerThread() {
    calls_.close();
    thread_.join();
  }

  // Sends one call (marking the session busy, as the asynchronous side does) and waits for its
  // answer; nothing when the call was dropped unanswered.
  std::optional<WorkerReply> call(anim::WorkerCall c) {
    auto [sender, receiver] = kit::make_oneshot<WorkerReply>();
    // Set before the send, so the check below shows that the loop itself cleared the flag while
    // serving this call.
    busy_->store(true);
    // A call the loop no longer takes is dropped with its sender, which answers nothing.
    (void)calls_.try_send({std::move(c), std::move(sender)});
    auto reply = answer_of(receiver);
    if (reply) {
      EXPECT_FALSE(busy_->load()) << "busy is cleared before the answer is sent";
    }
    return reply;
  }

  std::optional<ClientStatus> ready() { return answer_of(ready_); }
  std::optional<ClientStatus> exit_status() { return answer_of(exit_); }

  std::shared_ptr<ScriptedOps> ops_ = std::make_shared<ScriptedOps>();
  anim::SharedFlag closed_;
  anim::SharedFlag busy_;
  common::BlockingSender<anim::WorkerCallMessage> calls_;
  kit::OneShotReceiver<ClientStatus> ready_;
  kit::OneShotReceiver<ClientStatus> exit_;
  common::NamedThread thread_;
};

// Returns the reply's T alternative. A missing reply, a ClientStatus failure or any other
// alternative records a test failure and yields a default T, so the test keeps running with
// harmless values instead of throwing from std::get.
template <class T>
T expect_reply(const std::optional<WorkerReply>& reply) {
  EXPECT_TRUE(reply.has_value());
  if (!reply) {
    return T{};
  }
  if (const auto* status = std::get_if<ClientStatus>(&*reply)) {
    ADD_FAILURE() << "failed with " << anim::client_status_name(*status);
    return T{};
  }
  EXPECT_TRUE(std::holds_alternative<T>(*reply));
  return std::holds_alternative<T>(*reply) ? std::get<T>(*reply) : T{};
}

TEST(WorkerClientLoop, ServesCallsUntilTheCallChannelCloses) {
  TestWorkerFolder folder;
  OwnerThread owner(folder.pack());
  ASSERT_EQ(owner.ready(), ClientStatus::ok);

  // Context ids for the loop's contexts start at 1, and each OpenContext answers with the new
  // handle.
  const auto handle = expect_reply<anim::ContextHandle>(
      owner.call(anim::call::OpenContext{"00000000-0000-4000-8000-000000000001"}));
  EXPECT_EQ(handle.context_id, 1u);
  expect_reply<anim::WorkerDone>(owner.call(anim::call::Configure{handle, {4, 4, 18, 28, 1}}));
  expect_reply<anim::WorkerDone>(
      owner.call(anim::call::History{handle, body_frames(5), face_history()}));
  // 12288 samples: the third piece completes the first analysis window.
  expect_reply<anim::WorkerDone>(owner.call(anim::call::PushPcm{handle, 15000, samples(4096)}));
  expect_reply<anim::WorkerDone>(owner.call(anim::call::PushPcm{handle, 15000, samples(4096)}));
  // The push that completes the window returns its pose packets in the same answer, here exactly
  // one.
  const auto packets = expect_reply<std::vector<anim::PoseFramePacket>>(
      owner.call(anim::call::PushPcmAndCollect{handle, 15000, samples(4096)}));
  EXPECT_EQ(packets.size(), 1u);
  const auto tail = expect_reply<anim::TailFrames>(
      owner.call(anim::call::Tail{handle, body_frames(5), body_frames(13)}));
  EXPECT_TRUE(anim::check_pose_frames(tail.values, 60));
  expect_reply<anim::WorkerDone>(owner.call(anim::call::CloseContext{handle}));

  // Two pieces (8192 samples) do not complete a window on their own; the end of stream drains the
  // buffered audio into one packet.
  const auto drained = expect_reply<anim::ContextHandle>(
      owner.call(anim::call::OpenContext{"00000000-0000-4000-8000-000000000002"}));
  expect_reply<anim::WorkerDone>(owner.call(anim::call::Configure{drained, {4, 4, 18, 28, 1}}));
  expect_reply<anim::WorkerDone>(owner.call(anim::call::PushPcm{drained, 15000, samples(4096)}));
  expect_reply<anim::WorkerDone>(owner.call(anim::call::PushPcm{drained, 15000, samples(4096)}));
  EXPECT_EQ(expect_reply<std::vector<anim::PoseFramePacket>>(
                owner.call(anim::call::EndStreamAndCollect{drained}))
                .size(),
            1u);
  expect_reply<anim::WorkerDone>(owner.call(anim::call::CloseContext{drained}));

  // RunUtterance opens and closes its own context; 10000 samples go out as 4096, 4096 and 1808,
  // giving 3 chunks.
  const auto utterance =
      expect_reply<anim::UtteranceResult>(owner.call(anim::call::RunUtterance{samples(10000)}));
  EXPECT_EQ(utterance.chunks, 3u);

  // A refused call is answered with its status; the session goes on.
  auto refused = owner.call(anim::call::Configure{handle, {4, 4, 18, 28, 1}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<ClientStatus>(*refused), ClientStatus::invalid_context);
  // Ids 1 and 2 were the contexts opened above and RunUtterance took 3, so the next id is 4: ids
  // keep counting and are not reused.
  const auto reopened = expect_reply<anim::ContextHandle>(
      owner.call(anim::call::OpenContext{"00000000-0000-4000-8000-000000000003"}));
  EXPECT_EQ(reopened.context_id, 4u);

  owner.calls_.close();
  EXPECT_EQ(owner.exit_status(), ClientStatus::ok);
  owner.thread_.join();
  // One worker process served every call above, and it is gone once the loop has returned.
  ASSERT_EQ(owner.ops_->pids().size(), 1u);
  EXPECT_TRUE(process_gone(owner.ops_->pids()[0]));
  expect_at_rest();
}

// With the session closed before the start, the loop answers both ready and exit with cancelled
// and never spawns a worker, so pids() stays empty.
TEST(WorkerClientLoop, AFailedStartAnswersReadyAndExitWithItsStatus) {
  TestWorkerFolder folder;
  OwnerThread owner(folder.pack(), /*closed=*/true);
  EXPECT_EQ(owner.ready(), ClientStatus::cancelled);
  EXPECT_EQ(owner.exit_status(), ClientStatus::cancelled);
  owner.thread_.join();
  EXPECT_TRUE(owner.ops_->pids().empty());
  expect_at_rest();
}

TEST(WorkerClientLoop, ACallAfterTheClosedFlagIsNotAnswered) {
  TestWorkerFolder folder;
  OwnerThread owner(folder.pack());
  ASSERT_EQ(owner.ready(), ClientStatus::ok);
  // Setting closed after ready makes the loop drop the next call's sender unanswered, so call()
  // returns nullopt while the loop still reports exit ok and stops its worker.
  owner.closed_->store(true);
  EXPECT_FALSE(owner.call(anim::call::RunUtterance{samples(100)}).has_value());
  EXPECT_EQ(owner.exit_status(), ClientStatus::ok);
  owner.thread_.join();
  EXPECT_TRUE(process_gone(owner.ops_->pids().at(0)));
  expect_at_rest();
}

TEST(WorkerClientLoop, AnAnswerNobodyWaitsForEndsTheSession) {
  TestWorkerFolder folder;
  OwnerThread owner(folder.pack());
  ASSERT_EQ(owner.ready(), ClientStatus::ok);
  {
    // The reply receiver is closed before the call is sent, so the loop's answer has nowhere to
    // go; the loop then sets the closed flag itself and ends with exit ok.
    auto [sender, receiver] = kit::make_oneshot<WorkerReply>();
    receiver.close();  // the awaiting side is gone before the answer comes
    ASSERT_TRUE(owner.calls_.try_send(
        {anim::call::OpenContext{"00000000-0000-4000-8000-000000000001"}, std::move(sender)}));
  }
  EXPECT_EQ(owner.exit_status(), ClientStatus::ok);
  EXPECT_TRUE(owner.closed_->load()) << "the loop sets the closed flag itself";
  owner.thread_.join();
  EXPECT_TRUE(process_gone(owner.ops_->pids().at(0)));
  expect_at_rest();
}

TEST(WorkerClientLoop, ANeglectedReadyEndsTheSession) {
  TestWorkerFolder folder;
  OwnerThread owner(folder.pack(), /*closed=*/false, /*abandon_ready=*/true);
  EXPECT_EQ(owner.exit_status(), ClientStatus::ok);
  owner.thread_.join();
  // pids() may hold zero or more entries here; each worker that was spawned must be gone.
  for (pid_t pid : owner.ops_->pids()) {
    EXPECT_TRUE(process_gone(pid));
  }
  expect_at_rest();
}

}  // namespace
