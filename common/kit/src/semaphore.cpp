// First-in first-out permits.
#include "kit/semaphore.h"

namespace kit {

namespace detail {

// Hands up to n permits directly to the oldest queued waiters, recording each woken waiter's tag
// in `granted` so its acquire can tell a grant from a close; only what is left after the queue
// empties goes to the free count. Waking happens after the lock is dropped.
void SemaphoreState::release(std::size_t n) {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu);
    while (n > 0 && has_waiters()) {
      WaiterPtr w = dequeue_front();
      granted.insert(w->tag);
      woken.push_back(std::move(w));
      --n;
    }
    permits += n;
  }
  wake(woken);
}

}  // namespace detail

// Gives back one permit at most once: resetting st_ makes a second call, or a call on a moved-from
// permit, do nothing.
void Semaphore::Permit::release() {
  if (st_) {
    st_->release(1);
    st_.reset();
  }
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>()) {
  st_->permits = permits;
}

Task<Expected<Semaphore::Permit, Closed>> Semaphore::acquire() {
  // Only the local copy of the state is used after suspending.
  std::shared_ptr<detail::SemaphoreState> st = st_;
  bool at_once = false;
  std::uint64_t ticket = 0;
  co_await detail::park(st, [&](detail::Waiter& w) {
    if (st->closed) {
      return true;
    }
    // A free permit is taken at once only when nobody is queued, so a newcomer never overtakes a
    // waiter and grants stay first-in first-out.
    if (!st->has_waiters() && st->permits > 0) {
      --st->permits;
      at_once = true;
      return true;
    }
    // Tickets start at 1, so a ticket of 0 below means this caller never queued, as when the
    // semaphore was already closed.
    ticket = ++st->next_ticket;
    w.tag = ticket;
    return false;
  });
  if (at_once) {
    co_return Permit(st);
  }
  {
    std::lock_guard lock(st->mu);
    // Only a waiter woken by release has its ticket in `granted`; one woken by close finds none
    // and gets Closed.
    if (ticket != 0 && st->granted.erase(ticket) == 1) {
      co_return Permit(st);
    }
  }
  co_return fail(Closed{});
}

Expected<Semaphore::Permit, TryAcquireError> Semaphore::try_acquire() {
  std::lock_guard lock(st_->mu);
  if (st_->closed) {
    return fail(TryAcquireError::closed);
  }
  // Refuses while anyone is queued even if permits are free, keeping the queue's order.
  if (st_->has_waiters() || st_->permits == 0) {
    return fail(TryAcquireError::busy);
  }
  --st_->permits;
  return Permit(st_);
}

void Semaphore::add_permits(std::size_t n) {
  st_->release(n);
}

// Every queued waiter is woken without a grant, so each of their acquires fails with Closed; later
// acquires fail at once, and try_acquire reports closed even if permits remain.
void Semaphore::close() {
  std::vector<detail::WaiterPtr> woken;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    woken = st_->dequeue_all();
  }
  detail::Parkable::wake(woken);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(st_->mu);
  return st_->permits;
}

Task<Gate::Lease> Gate::enter() {
  // A gate is never closed, so the acquisition always ends with a permit (or a cancellation).
  auto permit = co_await sem_.acquire();
  co_return std::move(*permit);
}

std::optional<Gate::Lease> Gate::try_enter() {
  // Both busy and closed become nullopt here.
  auto permit = sem_.try_acquire();
  if (!permit) {
    return std::nullopt;
  }
  return std::move(*permit);
}

}  // namespace kit
