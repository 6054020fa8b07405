// AsyncWorkerSession: the bridge between asynchronous command bodies and one blocking worker
// client running on its own "animation-owner" thread.
//
// A command body opens a session (the owner thread starts the worker and answers the ready
// handshake), makes one call at a time on it and awaits the call's one-shot answer without
// blocking a runtime thread, and closes it (awaiting the owner thread's final status and joining
// the thread on the blocking pool). Whatever goes wrong on the way sets the session's closed
// flag, which the owner thread watches in 5 ms slices and answers by shutting its worker down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "animation_worker/morvek_client.h"
#include "animation_worker/worker_client_loop.h"
#include "common/blocking_channel.h"
#include "common/error.h"
#include "common/named_thread.h"
#include "kit/asio.h"
#include "kit/oneshot.h"
#include "morvek/animation_pack.h"
#include "morvek/client_status.h"
#include "platform/process/child_process.h"

namespace client::animation {

// Everything an owner thread is started with.
struct OwnerThreadArgs {
  common::BlockingReceiver<WorkerCallMessage> calls;
  VerifiedAnimationPack pack;
  SharedFlag closed;
  SharedFlag busy;
  kit::OneShotSender<ClientStatus> ready;
  kit::OneShotSender<ClientStatus> exit;
  std::uint32_t epoch = 0;
};

// The body of an owner thread. In the product it is the worker client loop; tests wrap it to
// watch or misreport what the thread does.
using OwnerLoop = std::function<void(OwnerThreadArgs)>;

// The worker client loop, starting its worker through `ops`.
OwnerLoop worker_owner_loop(
    std::shared_ptr<platform::process::ProcessOps> ops = platform::process::system_process_ops());

// The join handle of an owner thread. Dropping it without join() lets the thread run on by
// itself: the thread shuts its worker down on its own once the closed flag is set.
class OwnerThreadHandle {
 public:
  OwnerThreadHandle(common::NamedThread thread, std::shared_ptr<const std::atomic<bool>> abnormal)
      : thread_(std::move(thread)), abnormal_(std::move(abnormal)) {}
  OwnerThreadHandle(OwnerThreadHandle&&) noexcept = default;
  OwnerThreadHandle& operator=(OwnerThreadHandle&& other) noexcept;
  ~OwnerThreadHandle() { thread_.detach(); }

  // Waits for the thread (blocking: only ever on the blocking pool). True when its body returned
  // normally and the join itself succeeded.
  bool join();

 private:
  common::NamedThread thread_;
  std::shared_ptr<const std::atomic<bool>> abnormal_;  // the body ended by an exception
};

// The handle a command body holds for one owner thread, and so for one worker process. One
// holder at a time; at most one call in flight (the busy flag). Dropping it without a close sets
// the closed flag, lets go of the call channel and the exit answer, and releases the owner thread
// and any join already started without waiting for them.
struct AsyncWorkerSession {
  // An empty handle (what Asio needs to hand a result over): calls on it answer closed and a
  // close answers cleanup_incomplete.
  AsyncWorkerSession() = default;
  AsyncWorkerSession(std::optional<kit::OneShotReceiver<ClientStatus>> exit_receiver,
                     common::BlockingSender<WorkerCallMessage> call_sender, SharedFlag closed,
                     SharedFlag busy, std::optional<OwnerThreadHandle> owner_thread)
      : exit_receiver(std::move(exit_receiver)),
        call_sender(std::move(call_sender)),
        closed(std::move(closed)),
        busy(std::move(busy)),
        owner_thread(std::move(owner_thread)) {}
  AsyncWorkerSession(AsyncWorkerSession&&) noexcept = default;
  AsyncWorkerSession& operator=(AsyncWorkerSession&& other) noexcept;
  ~AsyncWorkerSession() { release(); }

  // The owner thread's final status; present until a close has awaited it.
  std::optional<kit::OneShotReceiver<ClientStatus>> exit_receiver;
  // Capacity 1; the busy flag keeps it to at most one message.
  common::BlockingSender<WorkerCallMessage> call_sender;
  // The caller's flag: setting it cancels the session. The bridge never clears it.
  SharedFlag closed;
  // True while a call is in flight; taken only by compare-and-exchange from false.
  SharedFlag busy;
  // Taken by the close, which joins the thread on the blocking pool.
  std::optional<OwnerThreadHandle> owner_thread;
  // The join started by a close: true when the thread ended normally. Kept here so that a close
  // that is itself dropped while joining can be completed by a later one.
  std::optional<kit::OneShotReceiver<bool>> join_task;
  std::optional<ClientStatus> final_status;

 private:
  void release() noexcept;
};

// Starts an owner thread for the pack (moved in) and awaits its ready answer. Fails with cancelled
// when `closed` is already set (no thread is started) or is set while the worker starts,
// worker_unavailable when the thread cannot be started or goes away without an answer, or the
// status the worker's start failed with. Any failure, and dropping the open before it finishes,
// sets `closed`. `closed` must not be null.
kit::Task<common::Expected<AsyncWorkerSession, ClientStatus>> open_worker_session(
    VerifiedAnimationPack pack, SharedFlag closed, std::uint32_t epoch,
    OwnerLoop loop = worker_owner_loop());

// Sends one call to the owner thread and awaits its answer: the reply as the owner thread sent it
// (which may itself be a status), or a status of the bridge: closed when the session was closed
// before the call, busy when another call is in flight (both leave the session as it was),
// worker_unavailable when the owner thread has gone, cancelled when the session was closed while
// the call was in flight and the owner thread answered a result or nothing (a result is
// discarded). A failure status the owner thread answers is passed on even when the closed flag
// is set by then: the worker client's shutdown after the worker's own failure sets it too, and
// the worker client answers cancelled itself for a stop that was asked for. Any failure after the
// busy check, and dropping the call before it finishes (a cancelled wait, or the runtime
// destroying the task), sets the closed flag. The session must outlive the call's first step only: later steps hold
// their own references.
// Build the call in a variable before awaiting: GCC 12 destroys an aggregate temporary (a
// `call::PushPcm{...}`, say) that is an argument of an awaited call twice.
kit::Task<WorkerReply> await_worker_reply(AsyncWorkerSession& session, WorkerCall call);

// The success value of type T from a reply; its status when it is one; invalid_reply when the
// reply is of another kind.
template <class T>
common::Expected<T, ClientStatus> reply_as(WorkerReply reply) {
  static_assert(!std::is_same_v<T, ClientStatus>);
  if (const ClientStatus* status = std::get_if<ClientStatus>(&reply)) {
    // An ok status is no answer the owner thread gives: it is of no kind a call expects.
    return common::fail(*status == ClientStatus::ok ? ClientStatus::invalid_reply : *status);
  }
  if (T* value = std::get_if<T>(&reply)) {
    return std::move(*value);
  }
  return common::fail(ClientStatus::invalid_reply);
}

// Ends the stream of the context and collects the pose-frame packets that have arrived.
kit::Task<common::Expected<std::vector<PoseFramePacket>, ClientStatus>> worker_call_roundtrip(
    AsyncWorkerSession& session, ContextHandle context);

// Sets the closed flag, awaits the owner thread's final status and joins the thread on the
// blocking pool. The final status (ok when the worker was shut down cleanly), or
// cleanup_incomplete when the thread ended without one, ended by an exception, or could not be
// joined. A second close returns the same status again.
kit::Task<ClientStatus> close_worker_session(AsyncWorkerSession& session);

}  // namespace client::animation
