// Parked waits of the kit's primitives.
#include "kit/detail/park.h"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>

namespace kit::detail {

Waiter::Waiter(asio::any_completion_handler<void(boost::system::error_code)> handler,
               asio::any_io_executor work)
    : handler_(std::move(handler)), work_(std::move(work)) {}

void Waiter::complete(boost::system::error_code ec) {
  // Only the posted handler counts as work: a plain thread that wakes a task must not hold the
  // runtime after the post, or the task could finish and the runtime go while this frame still
  // owns a counted executor of it.
  asio::any_io_executor ex = asio::prefer(work_, asio::execution::outstanding_work.untracked);
  // The coroutine clears its cancellation slot (and with it our hook) when it resumes; until
  // then a late cancellation finds the waiter no longer queued and does nothing.
  asio::post(
      ex, [h = std::move(handler_), work = std::move(work_), ec]() mutable { std::move(h)(ec); });
}

void Parkable::enqueue(const WaiterPtr& w) {
  w->queued = true;
  queue_.push_back(w);
}

WaiterPtr Parkable::dequeue_front() {
  if (queue_.empty()) {
    return nullptr;
  }
  WaiterPtr w = std::move(queue_.front());
  queue_.pop_front();
  w->queued = false;
  return w;
}

std::vector<WaiterPtr> Parkable::dequeue_all() {
  std::vector<WaiterPtr> out;
  out.reserve(queue_.size());
  for (WaiterPtr& w : queue_) {
    w->queued = false;
    out.push_back(std::move(w));
  }
  queue_.clear();
  return out;
}

void Parkable::wake(const std::vector<WaiterPtr>& ws) {
  for (const WaiterPtr& w : ws) {
    w->complete({});
  }
}

void Parkable::cancel(const WaiterPtr& w) {
  {
    std::lock_guard lock(mu);
    if (!w->queued) {
      return;  // already woken: the wake wins
    }
    queue_.remove(w);
    w->queued = false;
  }
  w->complete(asio::error::operation_aborted);
}

void CancelHook::operator()(asio::cancellation_type_t) {
  std::shared_ptr<Parkable> state = state_.lock();
  std::shared_ptr<Waiter> waiter = waiter_.lock();
  if (state && waiter) {
    state->cancel(waiter);
  }
}

}  // namespace kit::detail
