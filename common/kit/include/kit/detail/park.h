// The one waiting mechanism under the kit's primitives: a coroutine parks on a primitive's queue
// until a waker or a cancellation completes it, exactly once.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/asio.h"

namespace kit::detail {

// One parked wait. Its handler runs once, always through a post to the waiter's own executor,
// so a waker never runs another task's code inline and the handler never runs under a lock.
class Waiter {
 public:
  Waiter(asio::any_completion_handler<void(boost::system::error_code)> handler,
         asio::any_io_executor work);
  // Queues the handler with ec on the waiter's executor. Call once.
  void complete(boost::system::error_code ec);

  bool queued = false;    // on a primitive's queue; guarded by that primitive's mutex
  std::uint64_t tag = 0;  // the primitive's own mark (a ticket, say); guarded likewise

 private:
  asio::any_completion_handler<void(boost::system::error_code)> handler_;
  asio::any_io_executor work_;  // tracks outstanding work until the handler has run
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The shared state of a primitive that coroutines wait on. Derived states add their data, all of
// it guarded by `mu`.
class Parkable {
 public:
  virtual ~Parkable() = default;

  std::mutex mu;

  // Queue operations; mu must be held.
  void enqueue(const WaiterPtr& w);
  WaiterPtr dequeue_front();
  std::vector<WaiterPtr> dequeue_all();
  bool has_waiters() const { return !queue_.empty(); }

  // Completes every waiter in `ws` with success; call without holding mu.
  static void wake(const std::vector<WaiterPtr>& ws);

  // Cancellation: removes w if it is still queued and completes it as aborted.
  void cancel(const WaiterPtr& w);

 private:
  std::list<WaiterPtr> queue_;
};

// Installed in the waiting coroutine's cancellation slot.
class CancelHook {
 public:
  CancelHook(std::weak_ptr<Parkable> state, std::weak_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}
  void operator()(asio::cancellation_type_t);

 private:
  std::weak_ptr<Parkable> state_;
  std::weak_ptr<Waiter> waiter_;
};

// Parks the calling coroutine on `state` unless ready(waiter) (called with state->mu held)
// answers true; ready may set waiter.tag before the waiter is queued. Resumes when a waker
// completes the waiter; throws operation_aborted when cancelled first. Callers re-check their state
// after resuming: waking only says "look again" (or, for primitives that hand something over under
// the lock, that it was handed over).
template <class Ready>
Task<void> park(std::shared_ptr<Parkable> state, Ready ready) {
  auto initiate = [state, ready](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                            asio::execution::outstanding_work.tracked);
    auto w = std::make_shared<Waiter>(std::move(handler), std::move(ex));
    {
      std::unique_lock lock(state->mu);
      if (ready(*w)) {
        lock.unlock();
        w->complete({});
        return;
      }
      state->enqueue(w);
    }
    // A waker may already have completed w on another thread; its handler is posted to our own
    // executor, so it runs only after this initiation has returned.
    if (slot.is_connected()) {
      slot.template emplace<CancelHook>(state, w);
    }
  };
  asio::use_awaitable_t<Executor> token;
  return asio::async_initiate<asio::use_awaitable_t<Executor>, void(boost::system::error_code)>(
      std::move(initiate), token);
}

}  // namespace kit::detail
