// The asynchronous worker bridge with the test worker: opening against the ready handshake, one
// call at a time, calls dropped or overtaken by the closed flag, and closing with the owner
// thread's final status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "animation_worker/async_worker_session.h"
#include "animation_worker_test_support.h"
#include "common/named_thread.h"
#include "kit/runtime.h"
#include "kit/time.h"

namespace client::animation {
// Statuses by name in failure messages.
inline void PrintTo(ClientStatus status, std::ostream* os) {
  *os << client_status_name(status);
}
}  // namespace client::animation

namespace {

using namespace worker_test;
using anim::ClientStatus;
using anim::WorkerReply;

constexpr std::uint32_t kEpoch = 7;
constexpr const char* kBinding = "00000000-0000-4000-8000-000000000001";
constexpr anim::GenerationSettings kSettings{4, 4, 18, 28, 1};

kit::RuntimeOptions runtime_options(std::size_t threads) {
  kit::RuntimeOptions options;
  options.worker_threads = threads;
  options.name = "async-test";
  return options;
}

template <class T>
using Outcome = std::future<kit::Expected<T, kit::TaskError>>;

// Starts task on rt; finish() takes its value.
template <class T>
Outcome<T> start(kit::Runtime& rt, kit::Task<T> task) {
  auto done = std::make_shared<std::promise<kit::Expected<T, kit::TaskError>>>();
  Outcome<T> outcome = done->get_future();
  rt.spawn(std::move(task),
           [done](kit::Expected<T, kit::TaskError> r) { done->set_value(std::move(r)); });
  return outcome;
}

// Only the safety net bounds the wait: a hang fails the test instead of stalling the run.
template <class T>
T finish(Outcome<T>& outcome) {
  if (outcome.wait_for(kSafetyNet) != std::future_status::ready) {
    throw std::runtime_error("task did not finish");
  }
  auto r = outcome.get();
  if (!r) {
    throw std::runtime_error("task failed");
  }
  return std::move(*r);
}

template <class T>
T run(kit::Runtime& rt, kit::Task<T> task) {
  Outcome<T> outcome = start(rt, std::move(task));
  return finish(outcome);
}

std::optional<ClientStatus> status_of(const WorkerReply& reply) {
  if (const auto* status = std::get_if<ClientStatus>(&reply)) {
    return *status;
  }
  return std::nullopt;
}

template <class T>
T expect_value(WorkerReply reply) {
  auto value = anim::reply_as<T>(std::move(reply));
  EXPECT_TRUE(value) << "failed with " << anim::client_status_name(value.error());
  return value ? std::move(*value) : T{};
}

// Threads of this process that carry the owner thread's name.
std::size_t owner_threads_alive() {
  std::size_t alive = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    alive += name == anim::kOwnerThreadName ? 1 : 0;
  }
  return alive;
}

char process_state(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto after_name = stat.rfind(") ");
  return after_name == std::string::npos ? '?' : stat[after_name + 2];
}

kit::Task<void> until_set(anim::SharedFlag flag) {
  while (!flag->load()) {
    co_await kit::sleep_for(1ms);
  }
}

class AsyncSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever the bridge let go of runs on by itself: wait for it before looking.
    EXPECT_TRUE(eventually([] { return owner_threads_alive() == 0; }))
        << "an owner thread was left running";
    for (pid_t pid : ops_->pids()) {
      EXPECT_TRUE(process_gone(pid)) << "worker " << pid << " was left behind";
    }
    expect_at_rest();
    ops_->end_all();
  }

  common::Expected<anim::AsyncWorkerSession, ClientStatus> open(const TestWorkerFolder& folder,
                                                                anim::SharedFlag closed,
                                                                anim::OwnerLoop loop = {}) {
    return run(rt_, open_async(folder, std::move(closed), std::move(loop)));
  }

  kit::Task<common::Expected<anim::AsyncWorkerSession, ClientStatus>> open_async(
      const TestWorkerFolder& folder, anim::SharedFlag closed, anim::OwnerLoop loop = {}) {
    return anim::open_worker_session(folder.pack(), std::move(closed), kEpoch,
                                     loop ? std::move(loop) : anim::worker_owner_loop(ops_));
  }

  WorkerReply call(anim::AsyncWorkerSession& session, anim::WorkerCall c) {
    return run(rt_, anim::await_worker_reply(session, std::move(c)));
  }

  ClientStatus close(anim::AsyncWorkerSession& session) {
    return run(rt_, anim::close_worker_session(session));
  }

  // A session with one configured context.
  anim::ContextHandle configured_context(anim::AsyncWorkerSession& session) {
    const auto handle =
        expect_value<anim::ContextHandle>(call(session, anim::call::OpenContext{kBinding}));
    expect_value<anim::WorkerDone>(call(session, anim::call::Configure{handle, kSettings}));
    return handle;
  }

  // Stops the worker process (and waits until it is stopped): what is sent to it then stays
  // unanswered until resume_worker().
  void stop_worker() {
    const pid_t pid = worker_pid();
    ASSERT_GT(pid, 0);  // never kill(-1, ...)
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
  }
  void resume_worker() {
    const pid_t pid = worker_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  }

  pid_t worker_pid() const {
    const auto pids = ops_->pids();
    return pids.empty() ? -1 : pids.front();
  }

  std::shared_ptr<ScriptedOps> ops_ = std::make_shared<ScriptedOps>();
  kit::Runtime rt_{runtime_options(2)};
};

TEST_F(AsyncSessionTest, ServesCallsAndClosesWithTheSameStatusTwice) {
  TestWorkerFolder folder;
  auto closed = anim::make_shared_flag();
  auto session = open(folder, closed);
  ASSERT_TRUE(session) << anim::client_status_name(session.error());

  const auto handle = configured_context(*session);
  EXPECT_EQ(handle.context_id, 1u);
  expect_value<anim::WorkerDone>(call(*session, anim::call::PushPcm{handle, 15000, samples(4096)}));
  expect_value<anim::WorkerDone>(call(*session, anim::call::PushPcm{handle, 15000, samples(4096)}));
  // The end of the stream completes the first analysis window.
  auto packets = run(rt_, anim::worker_call_roundtrip(*session, handle));
  ASSERT_TRUE(packets);
  EXPECT_EQ(packets->size(), 1u);
  expect_value<anim::WorkerDone>(call(*session, anim::call::CloseContext{handle}));

  // A refusal of the worker client is passed on, and the session goes on.
  EXPECT_EQ(status_of(call(*session, anim::call::Configure{handle, kSettings})),
            ClientStatus::invalid_context);
  const auto utterance =
      expect_value<anim::UtteranceResult>(call(*session, anim::call::RunUtterance{samples(10000)}));
  EXPECT_EQ(utterance.chunks, 3u);
  EXPECT_FALSE(closed->load());

  EXPECT_EQ(close(*session), ClientStatus::ok);
  EXPECT_TRUE(closed->load());
  EXPECT_TRUE(process_gone(worker_pid())) << "the close has reaped the worker";
  EXPECT_EQ(close(*session), ClientStatus::ok);
  EXPECT_EQ(status_of(call(*session, anim::call::RunUtterance{samples(100)})),
            ClientStatus::closed);
}

TEST_F(AsyncSessionTest, APresetClosedFlagStartsNothing) {
  TestWorkerFolder folder;
  auto loops = std::make_shared<std::atomic<int>>(0);
  auto counted = [loops, inner = anim::worker_owner_loop(ops_)](anim::OwnerThreadArgs args) {
    ++*loops;
    inner(std::move(args));
  };
  auto session = open(folder, anim::make_shared_flag(true), counted);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), ClientStatus::cancelled);
  EXPECT_EQ(loops->load(), 0) << "no owner thread was started";
  EXPECT_EQ(owner_threads_alive(), 0u);
  EXPECT_TRUE(ops_->pids().empty());
}

// Forwards the loop's ready answer only after setting the closed flag: the flag is set after the
// worker has answered its ping but before the open sees that it has.
anim::OwnerLoop close_once_ready(anim::OwnerLoop inner) {
  return [inner = std::move(inner)](anim::OwnerThreadArgs args) {
    auto relayed = kit::make_oneshot<ClientStatus>();
    common::NamedThread relay(
        "test-relay",
        [closed = args.closed,
         outer = std::make_shared<kit::OneShotSender<ClientStatus>>(std::move(args.ready)),
         answer = std::make_shared<kit::OneShotReceiver<ClientStatus>>(std::move(relayed.second))] {
          std::optional<kit::Expected<ClientStatus, kit::Closed>> got;
          EXPECT_TRUE(eventually([&] { return (got = answer->try_receive()).has_value(); }));
          if (got && *got) {
            closed->store(true);
            outer->send(**got);
          }
        });
    args.ready = std::move(relayed.first);
    inner(std::move(args));
    relay.join();
  };
}

enum class ClosedWhen { before_the_ping_answer, after_the_ready_answer };

class ClosedWhileStarting : public AsyncSessionTest,
                            public ::testing::WithParamInterface<ClosedWhen> {};

TEST_P(ClosedWhileStarting, ReapsTheWorkerAndFailsCancelled) {
  const bool before_ping = GetParam() == ClosedWhen::before_the_ping_answer;
  TestWorkerFolder folder(before_ping ? "silent ping" : "normal");
  auto closed = anim::make_shared_flag();
  auto opening =
      start(rt_, open_async(folder, closed,
                            before_ping ? anim::worker_owner_loop(ops_)
                                        : close_once_ready(anim::worker_owner_loop(ops_))));
  if (before_ping) {
    // The worker exists and will never answer its ping.
    ASSERT_TRUE(eventually([&] { return worker_pid() > 0; }));
    closed->store(true);
  }
  auto session = finish(opening);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), ClientStatus::cancelled);
  EXPECT_TRUE(closed->load());
  ASSERT_GT(worker_pid(), 0) << "the worker was started";
  EXPECT_TRUE(process_gone(worker_pid())) << "the worker is reaped before the open answers";
}

INSTANTIATE_TEST_SUITE_P(Moments, ClosedWhileStarting,
                         ::testing::Values(ClosedWhen::before_the_ping_answer,
                                           ClosedWhen::after_the_ready_answer),
                         [](const auto& info) {
                           return info.param == ClosedWhen::before_the_ping_answer
                                      ? "BeforeThePingAnswer"
                                      : "AfterTheReadyAnswer";
                         });

TEST_F(AsyncSessionTest, ASecondCallWhileOneIsInFlightIsBusyAndLeavesTheSessionUsable) {
  TestWorkerFolder folder;
  auto closed = anim::make_shared_flag();
  auto session = open(folder, closed);
  ASSERT_TRUE(session);
  const auto handle = configured_context(*session);

  // A stopped worker holds the first call in flight for as long as the test needs.
  ASSERT_NO_FATAL_FAILURE(stop_worker());
  auto first = start(
      rt_, anim::await_worker_reply(*session, anim::call::PushPcm{handle, 15000, samples(4096)}));
  ASSERT_TRUE(eventually([&] { return session->busy->load(); }));

  EXPECT_EQ(status_of(call(*session, anim::call::PushPcm{handle, 15000, samples(4096)})),
            ClientStatus::busy);
  EXPECT_FALSE(closed->load());

  ASSERT_NO_FATAL_FAILURE(resume_worker());
  expect_value<anim::WorkerDone>(finish(first));
  expect_value<anim::WorkerDone>(call(*session, anim::call::PushPcm{handle, 15000, samples(4096)}));
  const auto packets = expect_value<std::vector<anim::PoseFramePacket>>(
      call(*session, anim::call::PushPcmAndCollect{handle, 15000, samples(4096)}));
  EXPECT_EQ(packets.size(), 1u);
  EXPECT_EQ(close(*session), ClientStatus::ok);
}

enum class Dropped { cancelled_through_its_slot, with_its_runtime };

class DroppedCall : public AsyncSessionTest, public ::testing::WithParamInterface<Dropped> {};

TEST_P(DroppedCall, ClosesTheSessionAndEndsTheWorker) {
  TestWorkerFolder folder("silent create");
  auto closed = anim::make_shared_flag();
  auto session = open(folder, closed);
  ASSERT_TRUE(session);

  if (GetParam() == Dropped::cancelled_through_its_slot) {
    // The call loses a race to "the call is in flight" and is cancelled.
    auto winner =
        run(rt_, kit::race(anim::await_worker_reply(*session, anim::call::OpenContext{kBinding}),
                           until_set(session->busy)));
    EXPECT_EQ(winner.index(), 1u);
  } else {
    auto other = std::make_unique<kit::Runtime>(runtime_options(1));
    auto in_flight =
        start(*other, anim::await_worker_reply(*session, anim::call::OpenContext{kBinding}));
    ASSERT_TRUE(eventually([&] { return session->busy->load(); }));
    other->shutdown();
    ASSERT_EQ(in_flight.wait_for(kSafetyNet), std::future_status::ready);
    EXPECT_FALSE(in_flight.get()) << "the call ended with its runtime";
  }

  EXPECT_TRUE(closed->load());
  EXPECT_EQ(status_of(call(*session, anim::call::OpenContext{kBinding})), ClientStatus::closed);
  EXPECT_EQ(close(*session), ClientStatus::ok);
  EXPECT_TRUE(process_gone(worker_pid()));
}

INSTANTIATE_TEST_SUITE_P(Ways, DroppedCall,
                         ::testing::Values(Dropped::cancelled_through_its_slot,
                                           Dropped::with_its_runtime),
                         [](const auto& info) {
                           return info.param == Dropped::cancelled_through_its_slot
                                      ? "CancelledThroughItsSlot"
                                      : "WithItsRuntime";
                         });

TEST_F(AsyncSessionTest, AReplyThatArrivesAfterTheClosedFlagIsDiscarded) {
  TestWorkerFolder folder;
  auto closed = anim::make_shared_flag();
  auto session = open(folder, closed);
  ASSERT_TRUE(session);

  // The call runs on a runtime of one thread, which the test holds from the moment the call is
  // in flight (the stopped worker keeps it there), so the call cannot resume before the test has
  // set the flag. The call is a create, whose deadline is the longest a request has: the stopped
  // worker's answer comes long before it even on a loaded machine, so what arrives after the flag
  // is the new context, never a timeout (which the call would pass on as the failure it is).
  ASSERT_NO_FATAL_FAILURE(stop_worker());
  kit::Runtime single(runtime_options(1));
  auto opened =
      start(single, anim::await_worker_reply(*session, anim::call::OpenContext{kBinding}));
  ASSERT_TRUE(eventually([&] { return session->busy->load(); }));
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  ASSERT_TRUE(single.post([released] { released.wait_for(kSafetyNet); }));
  ASSERT_NO_FATAL_FAILURE(resume_worker());

  // Busy is cleared once the owner thread has served the call, just before it answers.
  ASSERT_TRUE(eventually([&] { return !session->busy->load(); }));
  closed->store(true);
  let_go.set_value();

  EXPECT_EQ(status_of(finish(opened)), ClientStatus::cancelled);
  EXPECT_EQ(status_of(call(*session, anim::call::OpenContext{kBinding})), ClientStatus::closed);
  EXPECT_EQ(close(*session), ClientStatus::ok);
  EXPECT_TRUE(process_gone(worker_pid()));
}

enum class OwnerEnd { without_its_exit_answer, by_an_exception_after_it };

class OwnerThreadEnd : public AsyncSessionTest, public ::testing::WithParamInterface<OwnerEnd> {};

TEST_P(OwnerThreadEnd, MakesEveryCloseCleanupIncomplete) {
  TestWorkerFolder folder;
  const OwnerEnd end = GetParam();
  auto loop = [end, inner = anim::worker_owner_loop(ops_)](anim::OwnerThreadArgs args) {
    if (end == OwnerEnd::without_its_exit_answer) {
      auto unheard = kit::make_oneshot<ClientStatus>();
      { auto dropped = std::move(args.exit); }
      args.exit = std::move(unheard.first);
      inner(std::move(args));
    } else {
      inner(std::move(args));
      throw std::runtime_error("owner loop failed");
    }
  };
  auto closed = anim::make_shared_flag();
  auto session = open(folder, closed, loop);
  ASSERT_TRUE(session);
  expect_value<anim::ContextHandle>(call(*session, anim::call::OpenContext{kBinding}));

  EXPECT_EQ(close(*session), ClientStatus::cleanup_incomplete);
  EXPECT_EQ(close(*session), ClientStatus::cleanup_incomplete);
  EXPECT_TRUE(process_gone(worker_pid())) << "the loop still shut its worker down";
}

INSTANTIATE_TEST_SUITE_P(Ends, OwnerThreadEnd,
                         ::testing::Values(OwnerEnd::without_its_exit_answer,
                                           OwnerEnd::by_an_exception_after_it),
                         [](const auto& info) {
                           return info.param == OwnerEnd::without_its_exit_answer
                                      ? "WithoutItsExitAnswer"
                                      : "ByAnExceptionAfterIt";
                         });

// Owner threads that start no worker and go away: the call channel closes, or a call is dropped
// unanswered while the session is not closed.
enum class Gone { before_the_call, dropping_the_call };

class OwnerGone : public AsyncSessionTest, public ::testing::WithParamInterface<Gone> {};

TEST_P(OwnerGone, TheCallAnswersWorkerUnavailableAndClosesTheSession) {
  TestWorkerFolder folder;
  const Gone gone = GetParam();
  auto loop = [gone](anim::OwnerThreadArgs args) {
    args.ready.send(ClientStatus::ok);
    if (gone == Gone::dropping_the_call) {
      (void)args.calls.recv_for(kSafetyNet);
    }
  };
  auto closed = anim::make_shared_flag();
  auto session = open(folder, closed, loop);
  ASSERT_TRUE(session);
  if (gone == Gone::before_the_call) {
    ASSERT_TRUE(eventually([] { return owner_threads_alive() == 0; }));
  }
  EXPECT_EQ(status_of(call(*session, anim::call::OpenContext{kBinding})),
            ClientStatus::worker_unavailable);
  EXPECT_TRUE(closed->load());
  EXPECT_FALSE(session->busy->load());
  EXPECT_EQ(close(*session), ClientStatus::cleanup_incomplete);
}

INSTANTIATE_TEST_SUITE_P(Ways, OwnerGone,
                         ::testing::Values(Gone::before_the_call, Gone::dropping_the_call),
                         [](const auto& info) {
                           return info.param == Gone::before_the_call ? "BeforeTheCall"
                                                                      : "DroppingTheCall";
                         });

TEST(AsyncWorkerReply, IsTakenOnlyAsTheKindTheCallExpects) {
  struct Case {
    WorkerReply reply;
    std::optional<ClientStatus> failure;  // empty: the value is taken
  };
  const Case cases[] = {
      {WorkerReply{std::vector<anim::PoseFramePacket>(2)}, std::nullopt},
      {WorkerReply{ClientStatus::timed_out}, ClientStatus::timed_out},
      {WorkerReply{anim::WorkerDone{}}, ClientStatus::invalid_reply},
      {WorkerReply{anim::UtteranceResult{}}, ClientStatus::invalid_reply},
      {WorkerReply{ClientStatus::ok}, ClientStatus::invalid_reply},
  };
  for (const Case& c : cases) {
    auto packets = anim::reply_as<std::vector<anim::PoseFramePacket>>(c.reply);
    if (c.failure) {
      ASSERT_FALSE(packets);
      EXPECT_EQ(packets.error(), *c.failure);
    } else {
      ASSERT_TRUE(packets);
      EXPECT_EQ(packets->size(), 2u);
    }
  }
}

TEST_F(AsyncSessionTest, DroppingAnOpenSessionEndsItsWorker) {
  TestWorkerFolder folder;
  auto closed = anim::make_shared_flag();
  {
    auto session = open(folder, closed);
    ASSERT_TRUE(session);
    expect_value<anim::ContextHandle>(call(*session, anim::call::OpenContext{kBinding}));
  }
  EXPECT_TRUE(closed->load());
  // The owner thread runs on by itself; the fixture waits for it and checks the worker.
}

}  // namespace
