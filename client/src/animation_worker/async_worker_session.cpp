// The asynchronous worker bridge: opening, calling and closing a worker session from the runtime.
#include "animation_worker/async_worker_session.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <system_error>

#include "kit/blocking_pool.h"

namespace client::animation {
namespace {

// Sets the closed flag on every way out of an open or a call unless disarmed: a failure, a wait
// cancelled through the task's cancellation slot, or the task's frame destroyed by a runtime that
// shuts down. The owner thread sees the flag and shuts its worker down.
class ClosedOnExit {
 public:
  explicit ClosedOnExit(SharedFlag flag) : flag_(std::move(flag)) {}
  ClosedOnExit(const ClosedOnExit&) = delete;
  ClosedOnExit& operator=(const ClosedOnExit&) = delete;
  ~ClosedOnExit() {
    if (flag_) {
      flag_->store(true);
    }
  }
  void disarm() { flag_.reset(); }

 private:
  SharedFlag flag_;
};

// Starts "animation-owner" running `loop`. Empty when no thread can be started; the arguments
// (and with them the pack's held files) are then released.
std::optional<OwnerThreadHandle> start_owner_thread(OwnerLoop loop, OwnerThreadArgs args) {
  auto abnormal = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<OwnerThreadArgs>(std::move(args));
  try {
    common::NamedThread thread(
        kOwnerThreadName, [loop = std::move(loop), held = std::move(held), abnormal]() mutable {
          try {
            loop(std::move(*held));
          } catch (...) {
            // The thread's edge: whatever the loop had not answered is dropped with it, and the
            // close reports the abnormal end.
            abnormal->store(true, std::memory_order_release);
          }
        });
    return OwnerThreadHandle(std::move(thread), std::move(abnormal));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The job that joins an owner thread on the blocking pool. Dropped unrun (a pool that is shutting
// down), it releases the thread instead and answers nothing, which the close counts as a failed
// join.
struct JoinOwnerThread {
  std::optional<OwnerThreadHandle> owner;
  kit::OneShotSender<bool> joined;

  void operator()() {
    const bool normal = owner->join();
    owner.reset();
    joined.send(normal);
  }
};

}  // namespace

OwnerLoop worker_owner_loop(std::shared_ptr<platform::process::ProcessOps> ops) {
  return [ops = std::move(ops)](OwnerThreadArgs args) {
    worker_client_loop(std::move(args.calls), std::move(args.pack), std::move(args.closed),
                       std::move(args.busy), std::move(args.ready), std::move(args.exit),
                       args.epoch, ops);
  };
}

OwnerThreadHandle& OwnerThreadHandle::operator=(OwnerThreadHandle&& other) noexcept {
  if (this != &other) {
    thread_.detach();
    thread_ = std::move(other.thread_);
    abnormal_ = std::move(other.abnormal_);
  }
  return *this;
}

bool OwnerThreadHandle::join() {
  try {
    thread_.join();
  } catch (const std::system_error&) {
    return false;
  }
  return abnormal_ && !abnormal_->load(std::memory_order_acquire);
}

AsyncWorkerSession& AsyncWorkerSession::operator=(AsyncWorkerSession&& other) noexcept {
  if (this != &other) {
    release();
    exit_receiver = std::move(other.exit_receiver);
    call_sender = std::move(other.call_sender);
    closed = std::move(other.closed);
    busy = std::move(other.busy);
    owner_thread = std::move(other.owner_thread);
    join_task = std::move(other.join_task);
    final_status = other.final_status;
  }
  return *this;
}

void AsyncWorkerSession::release() noexcept {
  if (closed) {
    closed->store(true);
  }
  call_sender.close();
  exit_receiver.reset();
  owner_thread.reset();  // released, not joined
  join_task.reset();     // a join already started runs on by itself
}

kit::Task<common::Expected<AsyncWorkerSession, ClientStatus>> open_worker_session(
    VerifiedAnimationPack pack, SharedFlag closed, std::uint32_t epoch, OwnerLoop loop) {
  if (closed->load()) {
    co_return common::fail(ClientStatus::cancelled);
  }
  ClosedOnExit guard(closed);

  SharedFlag busy = make_shared_flag();
  auto calls = common::make_blocking_channel<WorkerCallMessage>(1);
  auto ready = kit::make_oneshot<ClientStatus>();
  auto exit = kit::make_oneshot<ClientStatus>();

  std::optional<OwnerThreadHandle> owner = start_owner_thread(
      std::move(loop), OwnerThreadArgs{std::move(calls.second), std::move(pack), closed, busy,
                                       std::move(ready.first), std::move(exit.first), epoch});
  if (!owner) {
    co_return common::fail(ClientStatus::worker_unavailable);
  }

  const auto answer = co_await ready.second.receive();
  ready.second.close();
  const ClientStatus status = answer ? *answer : ClientStatus::worker_unavailable;
  if (status != ClientStatus::ok) {
    // `owner` is released on the way out: the thread has answered its exit status too, or is
    // about to, and ends by itself.
    co_return common::fail(status);
  }

  AsyncWorkerSession session(std::move(exit.second), std::move(calls.first), closed, busy,
                             std::move(owner));
  if (closed->load()) {
    const ClientStatus closed_with = co_await close_worker_session(session);
    co_return common::fail(closed_with == ClientStatus::ok ? ClientStatus::cancelled : closed_with);
  }
  guard.disarm();
  co_return std::move(session);
}

kit::Task<WorkerReply> await_worker_reply(AsyncWorkerSession& session, WorkerCall call) {
  // Held here: nothing below touches the session once this task has first waited.
  const SharedFlag closed = session.closed;
  const SharedFlag busy = session.busy;
  if (!closed || !busy || closed->load()) {
    co_return ClientStatus::closed;
  }
  bool idle = false;
  if (!busy->compare_exchange_strong(idle, true)) {
    co_return ClientStatus::busy;
  }
  ClosedOnExit guard(closed);

  auto reply = kit::make_oneshot<WorkerReply>();
  // The busy flag keeps the channel empty whenever a call gets here, so a refused send means
  // that the owner thread has ended.
  if (!session.call_sender.try_send(WorkerCallMessage{std::move(call), std::move(reply.first)})) {
    busy->store(false);
    co_return ClientStatus::worker_unavailable;
  }

  auto answer = co_await reply.second.receive();
  if (!answer) {
    busy->store(false);
    co_return closed->load() ? ClientStatus::cancelled : ClientStatus::worker_unavailable;
  }
  // A failure status is the owner thread's own account of what ended the call, passed on as it
  // is: the worker client answers cancelled itself when it saw the stop asked for, while a worker
  // that died, misbehaved or went silent has set the closed flag with its shutdown and must not
  // be reported as cancelled. Only a result that arrives after a stop is discarded.
  if (closed->load() && !std::holds_alternative<ClientStatus>(*answer)) {
    co_return ClientStatus::cancelled;
  }
  guard.disarm();
  co_return std::move(*answer);
}

kit::Task<common::Expected<std::vector<PoseFramePacket>, ClientStatus>> worker_call_roundtrip(
    AsyncWorkerSession& session, ContextHandle context) {
  // Built before the co_await: GCC 12 destroys an aggregate temporary that is an argument of an
  // awaited call twice.
  WorkerCall end_stream = call::EndStreamAndCollect{std::move(context)};
  kit::Task<WorkerReply> pending = await_worker_reply(session, std::move(end_stream));
  WorkerReply reply = co_await std::move(pending);
  co_return reply_as<std::vector<PoseFramePacket>>(std::move(reply));
}

kit::Task<ClientStatus> close_worker_session(AsyncWorkerSession& session) {
  if (session.closed) {
    session.closed->store(true);
  }
  if (session.exit_receiver) {
    const auto exit_status = co_await session.exit_receiver->receive();
    session.final_status = exit_status ? *exit_status : ClientStatus::cleanup_incomplete;
    session.exit_receiver.reset();
  }
  if (session.owner_thread) {
    kit::Executor ex = co_await kit::asio::this_coro::executor;
    kit::BlockingPool& pool = kit::asio::use_service<kit::BlockingPool>(
        kit::asio::query(ex, kit::asio::execution::context));
    auto joined = kit::make_oneshot<bool>();
    JoinOwnerThread job{std::move(session.owner_thread), std::move(joined.first)};
    session.owner_thread.reset();
    // A refused job is dropped at once, which answers the join as failed.
    pool.post(std::move(job));
    session.join_task = std::move(joined.second);
  }
  if (session.join_task) {
    const auto joined = co_await session.join_task->receive();
    if (!joined || !*joined) {
      session.final_status = ClientStatus::cleanup_incomplete;
    }
    session.join_task.reset();
  }
  co_return session.final_status.value_or(ClientStatus::cleanup_incomplete);
}

}  // namespace client::animation
