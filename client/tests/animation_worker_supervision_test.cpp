// Worker supervision: the start from a pack, the one-worker slot, shutdown, and the stale-worker
// list, against the test worker, the real morvek, and process operations that misreport.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "animation_worker/worker_requests.h"
#include "animation_worker/worker_supervision.h"
#include "animation_worker_test_support.h"
#include "build_paths.h"
#include "launcher_leftovers.h"

namespace {

using namespace worker_test;
using anim::ClientStatus;

TEST(WorkerStart, TheWorkerAnswersItsPingFromItsOwnFolderWithNothingInherited) {
  ::setenv("WORKER_TEST_MARKER", "must-not-reach-the-worker", 1);
  TestWorkerFolder folder;
  // What a launching shell may leave the client.
  process_test::LauncherLeftovers leftovers;
  ASSERT_GE(leftovers.descriptor(), 3);
  auto started = anim::spawn_worker_process(folder.pack(), 7, anim::make_shared_flag());
  leftovers.undo();
  ASSERT_TRUE(started) << anim::client_status_name(started.error());
  auto& client = **started;
  const pid_t pid = client.child->process.pid;

  // The worker has answered its ping: it runs with the standard streams only, every signal at
  // its default but SIGPIPE, which the worker ignores itself, and nothing blocked.
  EXPECT_EQ(process_test::open_descriptors(pid), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(process_test::signal_set(pid, "SigIgn"), process_test::signal_bit(SIGPIPE));
  EXPECT_EQ(process_test::signal_set(pid, "SigBlk"), 0u);

  EXPECT_EQ(client.ping_sequence, 1u);
  EXPECT_EQ(client.request_counter, 1u) << "the ping is request 1";
  EXPECT_TRUE(anim::worker_slot_taken());
  EXPECT_EQ(proc_file(pid, "cmdline"), std::string("morvek", 7));
  EXPECT_EQ(proc_file(pid, "environ"), "");
  EXPECT_EQ(proc_link(pid, "cwd"), folder.path());
  EXPECT_EQ(proc_link(pid, "fd/2"), "/dev/null");
  EXPECT_EQ(proc_link(pid, "exe"), folder.path() + "/morvek");

  EXPECT_EQ(anim::shutdown_worker(client), ClientStatus::ok);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(client.pack) << "the pack is released with the worker";
  expect_at_rest();
  EXPECT_EQ(anim::shutdown_worker(client), ClientStatus::ok) << "a second shutdown finds nothing";
  EXPECT_TRUE(client.closed->load());
  anim::drop_worker_client(std::move(*started));
  expect_at_rest();
}

TEST(WorkerStart, ASecondStartWhileOneLivesIsBusyAndLeavesTheFirstAlone) {
  TestWorkerFolder folder;
  auto first = anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag());
  ASSERT_TRUE(first);
  const pid_t pid = (*first)->child->process.pid;

  auto ops = std::make_shared<ScriptedOps>();
  auto second = anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag(), ops);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ClientStatus::busy);
  EXPECT_TRUE(ops->pids().empty());

  auto handle = anim::create_request(**first, "00000000-0000-4000-8000-000000000001");
  EXPECT_TRUE(handle) << "the first worker still serves";
  anim::drop_worker_client(std::move(*first));
  EXPECT_TRUE(process_gone(pid));
  expect_at_rest();
}

TEST(WorkerStart, RefusalsBeforeAnyProcessIsCreated) {
  struct Case {
    const char* name;
    bool closed;
    std::string worker_path;
    ClientStatus expected;
  };
  TestWorkerFolder folder;
  const Case cases[] = {
      {"closed flag already set", true, folder.path() + "/morvek", ClientStatus::cancelled},
      {"relative worker path", false, "morvek", ClientStatus::worker_unavailable},
      {"path without a program name", false, folder.path() + "/", ClientStatus::worker_unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<ScriptedOps>();
    anim::VerifiedAnimationPack pack = folder.pack();
    pack.worker_path = c.worker_path;
    auto started =
        anim::spawn_worker_process(std::move(pack), 1, anim::make_shared_flag(c.closed), ops);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    EXPECT_TRUE(ops->pids().empty());
    expect_at_rest();
  }
}

// Each start fails on its first ping; the worker is ended and reaped, and the slot is free.
TEST(WorkerStart, AFirstPingThatFailsEndsTheWorker) {
  struct Case {
    const char* mode;
    ClientStatus expected;
  };
  const Case cases[] = {
      {"silent ping", ClientStatus::timed_out},  // found only by the 3 s start deadline
      {"stale-reply ping", ClientStatus::stale_reply},
      {"wrong-kind ping", ClientStatus::invalid_reply},
      {"error-reply ping", ClientStatus::worker_rejected},
      {"dies ping", ClientStatus::pipe_closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TestWorkerFolder folder(c.mode);
    auto ops = std::make_shared<ScriptedOps>();
    auto started = anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag(), ops);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    ASSERT_EQ(ops->pids().size(), 1u);
    EXPECT_TRUE(process_gone(ops->pids()[0]));
    expect_at_rest();
  }
}

// A killed worker that is never reaped: the shutdown gives up after its 2 s and leaves the
// process, the pipe thread, the pack and the slot with the client; a later shutdown that sees the
// process gone finishes the job.
TEST(StaleWorkers, AShutdownThatCannotReapTheWorkerKeepsWhatIsLeft) {
  TestWorkerFolder folder;
  auto ops = std::make_shared<ScriptedOps>();
  auto started = anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag(), ops);
  ASSERT_TRUE(started);
  auto& client = **started;
  const pid_t pid = client.child->process.pid;

  ops->never_ends = true;
  EXPECT_EQ(anim::shutdown_worker(client), ClientStatus::cleanup_incomplete);
  EXPECT_TRUE(client.child);
  EXPECT_TRUE(client.pipe_thread);
  EXPECT_TRUE(client.pack);
  EXPECT_TRUE(client.holds_slot);
  EXPECT_TRUE(anim::worker_slot_taken());

  ops->never_ends = false;
  EXPECT_EQ(anim::shutdown_worker(client), ClientStatus::ok);
  EXPECT_FALSE(client.child);
  EXPECT_FALSE(client.pipe_thread);
  EXPECT_FALSE(client.pack);
  EXPECT_TRUE(process_gone(pid));
  anim::drop_worker_client(std::move(*started));
  expect_at_rest();
}

// The same worker released: its remains go to the stale list with the slot, and starts fail until
// a reap finds the process gone.
TEST(StaleWorkers, AWorkerThatIsNotReapedInTimeIsKeptUntilALaterStart) {
  TestWorkerFolder folder;
  auto stuck_ops = std::make_shared<ScriptedOps>();
  auto started = anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag(), stuck_ops);
  ASSERT_TRUE(started);
  const pid_t stuck_pid = (*started)->child->process.pid;

  stuck_ops->never_ends = true;
  anim::drop_worker_client(std::move(*started));
  EXPECT_EQ(anim::stale_worker_count(), 1u);
  EXPECT_TRUE(anim::worker_slot_taken()) << "the stale record keeps the slot";

  auto refused_ops = std::make_shared<ScriptedOps>();
  auto refused =
      anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag(), refused_ops);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientStatus::cleanup_incomplete);
  EXPECT_TRUE(refused_ops->pids().empty());
  EXPECT_EQ(anim::stale_worker_count(), 1u);

  stuck_ops->never_ends = false;  // the next reap finds it ended
  auto later = anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag());
  ASSERT_TRUE(later) << anim::client_status_name(later.error());
  EXPECT_EQ(anim::stale_worker_count(), 0u);
  EXPECT_TRUE(process_gone(stuck_pid));
  const pid_t later_pid = (*later)->child->process.pid;
  anim::drop_worker_client(std::move(*later));
  EXPECT_TRUE(process_gone(later_pid));
  expect_at_rest();
}

// A worker that looks gone but runs on keeps its output open, so the pipe thread of the request
// it never answers stays blocked in a read: the shutdown gives up on the thread after its 2 s.
TEST(StaleWorkers, APipeThreadThatDoesNotFinishIsWaitedForAgain) {
  TestWorkerFolder folder("silent configure");
  auto ops = std::make_shared<ScriptedOps>();
  auto started = anim::spawn_worker_process(folder.pack(), 1, anim::make_shared_flag(), ops);
  ASSERT_TRUE(started);
  auto& client = **started;
  auto handle = anim::create_request(client, "00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(handle);

  ops->vanishes = true;
  EXPECT_EQ(anim::configure_request(client, *handle, {}), ClientStatus::cleanup_incomplete)
      << "the timed-out request's shutdown could not join the pipe thread";
  EXPECT_FALSE(client.child);
  EXPECT_TRUE(client.pipe_thread);
  EXPECT_TRUE(client.holds_slot);

  ops->end_all();  // the worker really ends; its output closes and the pipe thread finishes
  anim::drop_worker_client(std::move(*started));
  EXPECT_TRUE(process_gone(ops->pids().at(0)));
  expect_at_rest();
}

// The real worker with the stand-in models, from the pack the build lays out beside dravik.
TEST(RealWorker, StartsCreatesConfiguresAndStreamsToTheEnd) {
  auto pack = anim::verify_animation_pack(build_paths::kClientResourceDir);
  ASSERT_TRUE(pack) << "the build's animation pack does not verify";
  const std::string pack_folder = std::string(build_paths::kClientResourceDir) + "/animation-pack";
  auto started = anim::spawn_worker_process(std::move(*pack), 3, anim::make_shared_flag());
  ASSERT_TRUE(started) << anim::client_status_name(started.error());
  auto& client = **started;
  const pid_t pid = client.child->process.pid;
  EXPECT_EQ(proc_file(pid, "environ"), "");
  EXPECT_EQ(proc_link(pid, "cwd"), pack_folder);

  TestWorkerFolder other;
  auto second = anim::spawn_worker_process(other.pack(), 3, anim::make_shared_flag());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ClientStatus::busy);

  auto handle = anim::create_request(client, "3f2b8c4e-1d2a-4b6c-9e8f-0a1b2c3d4e5f");
  ASSERT_TRUE(handle) << anim::client_status_name(handle.error());
  EXPECT_EQ(anim::configure_request(client, *handle, {4, 4, 18, 28, 1234}), ClientStatus::ok);
  // Too little audio to complete an analysis window, even at the end, so no inference runs.
  EXPECT_EQ(anim::push_pcm(client, *handle, 16000, samples(2048)), ClientStatus::ok);
  EXPECT_EQ(anim::push_pcm(client, *handle, 16000, samples(2048)), ClientStatus::ok);
  EXPECT_EQ(anim::end_stream_request(client, *handle), ClientStatus::ok);
  EXPECT_TRUE(anim::collect_pose_frames(client).empty());

  anim::drop_worker_client(std::move(*started));
  EXPECT_TRUE(process_gone(pid));
  expect_at_rest();
}

}  // namespace
