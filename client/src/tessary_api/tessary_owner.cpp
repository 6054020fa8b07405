// The owner request queue, the liveness checks and the owner thread's start and shutdown.
#include "tessary_api/tessary_owner.h"

#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/uuid.h"
#include "kit/blocking_pool.h"
#include "tessary_api/tessary_codes.h"

namespace client::tessary {

namespace {

void revoke(TessaryLink& link) {
  link.revoked.store(true);
  link.link_id.store(0);
}

// Steps shared by the status read and the owner check, past their own first steps: an ended
// owner revokes the link; a link whose sign-in ended is dropped (the snapshot's answer itself does
// not matter here); then the status lock is taken, waiting, and `use` sees the status.
template <class Use>
auto with_status(TessaryOwnerHandle& handle, Use use)
    -> common::Expected<std::invoke_result_t<Use&, const TessaryUsbStatus&>> {
  if (tessary_owner_gone(handle)) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  (void)tessary_link_snapshot(*handle.link);
  auto status = handle.status->lock();
  if (status.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  return use(std::as_const(*status));
}

}  // namespace

std::optional<std::string_view> tessary_selection_id(const TessaryOwnerRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string_view> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TessaryScanRequest> ||
                      std::is_same_v<R, TessaryPairingRequest>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<R, TessaryConnectRequest>) {
          return r.candidate_id;
        } else {
          return r.connection_id;
        }
      },
      request);
}

void tessary_owner_answer(TessaryOwnerMessage& message, TessaryOwnerReply reply) {
  // The slot has room for this one answer whether or not anybody still waits for it; a command
  // that gave up has closed its end, and the answer is dropped.
  (void)message.reply.try_send(std::move(reply));
  message.reply.close();
}

TessaryOwnerHandle::~TessaryOwnerHandle() {
  if (stop_requested) {
    stop_requested->store(true);
  }
  // The thread, if still held, is joined as its member goes; the loop leaves within its stop
  // latency.
}

std::shared_ptr<TessaryOwnerHandle> start_tessary_owner(TessaryOwnerLoop loop, std::size_t capacity,
                                                        common::MonotonicClock& clock) {
  auto [sender, receiver] = common::make_blocking_channel<TessaryOwnerMessage>(capacity);
  auto handle = std::make_shared<TessaryOwnerHandle>();
  handle->requests = std::move(sender);
  handle->status = std::make_shared<TessaryStatusLock>();
  handle->local_port = std::make_shared<TessaryLocalPortLock>();
  handle->link = std::make_shared<TessaryLink>(clock);
  handle->stop_requested = std::make_shared<std::atomic<bool>>(false);
  handle->owner_ended = std::make_shared<std::atomic<bool>>(false);

  // The owner's side holds the shared parts, never the handle itself: the handle joins the
  // thread when it goes, which the thread must not be the one to do.
  auto side = std::make_shared<TessaryOwnerSide>(
      TessaryOwnerSide{std::move(receiver), handle->status, handle->local_port, handle->link,
                       handle->stop_requested});
  common::NamedThread thread(std::string(kTessaryOwnerThreadName),
                             [side, loop = std::move(loop), ended = handle->owner_ended] {
                               try {
                                 loop(*side);
                               } catch (...) {
                                 // An owner that fails ends like one that returns; the process goes
                                 // on.
                               }
                               // Later sends fail at once; the messages still queued go, and with
                               // them their reply slots, which their waiters see closed.
                               side->requests.close();
                               ended->store(true);
                             });
  *handle->owner_thread.lock() = std::move(thread);
  return handle;
}

TessaryOwnerReply tessary_owner_request(TessaryOwnerHandle& handle, TessaryOwnerRequest request) {
  if (handle.stop_requested->load()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  const std::optional<std::string_view> selection = tessary_selection_id(request);
  if (selection && !common::is_canonical_uuid_form(*selection)) {
    return common::fail(kTessaryInvalidSelection);
  }
  auto [reply, answer] = common::make_blocking_channel<TessaryOwnerReply>(1);
  std::optional<std::string> disconnecting;
  if (const auto* disconnect = std::get_if<TessaryDisconnectRequest>(&request)) {
    disconnecting = disconnect->connection_id;
  }
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const auto now = std::chrono::steady_clock::now();
  TessaryOwnerMessage message{std::move(reply), std::move(request), now,
                              now + kTessaryOwnerReplyWait, abandoned};
  if (auto sent = handle.requests.try_send(std::move(message)); !sent) {
    return common::fail(sent.error() == common::SendError::full ? kTessaryOwnerBusy
                                                                : kTessaryOwnerUnavailable);
  }
  if (disconnecting) {
    tessary_link_invalidate(*handle.link, *disconnecting);
  }
  auto answered = answer.recv_for(kTessaryOwnerReplyWait);
  if (!answered) {
    abandoned->store(true);
    return common::fail(kTessaryOwnerTimeout);
  }
  return std::move(*answered);
}

kit::Task<TessaryOwnerReply> run_tessary_blocking(std::shared_ptr<TessaryOwnerHandle> handle,
                                                  TessaryOwnerRequest request) {
  auto job = [handle = std::move(handle), request = std::move(request)]() mutable {
    return tessary_owner_request(*handle, std::move(request));
  };
  // Named before the await: the job's owning captures must not share a full-expression with it.
  auto waiting = kit::run_blocking(std::move(job));
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    co_return common::fail(kTessaryOwnerUnavailable);
  }
  co_return std::move(*outcome);
}

bool tessary_owner_gone(TessaryOwnerHandle& handle) {
  if (!handle.owner_ended->load() || handle.stop_requested->load()) {
    return false;
  }
  revoke(*handle.link);
  return true;
}

common::Expected<TessaryUsbStatus> tessary_owner_status(TessaryOwnerHandle& handle) {
  return with_status(handle, [](const TessaryUsbStatus& status) { return status; });
}

common::Expected<TessaryLinkSnapshot> tessary_owner_check(TessaryOwnerHandle& handle) {
  if (handle.stop_requested->load()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  // Only that the status can be read counts; nothing of it is kept.
  if (auto readable = with_status(handle, [](const TessaryUsbStatus&) { return true; });
      !readable) {
    return common::fail(readable.error());
  }
  return tessary_link_snapshot(*handle.link);
}

common::Expected<TessaryPairingLinkSnapshot> tessary_pairing_owner_check(
    TessaryOwnerHandle& handle) {
  if (auto live = tessary_owner_check(handle); !live) {
    return common::fail(live.error());
  }
  return tessary_pairing_link_check(*handle.link);
}

void tessary_owner_shutdown(TessaryOwnerHandle& handle) {
  handle.stop_requested->store(true);
  revoke(*handle.link);
  std::optional<common::NamedThread> thread;
  {
    auto held = handle.owner_thread.lock();
    if (!held.poisoned()) {
      thread = std::exchange(*held, std::nullopt);
    }
  }
  // The owner leaves its loop within its stop latency; nothing wakes it sooner.
  if (thread && thread->joinable()) {
    thread->join();
  }
}

}  // namespace client::tessary
