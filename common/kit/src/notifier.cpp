// Notifiers.
#include "kit/notifier.h"

namespace kit {

// Wakes every task waiting on it by advancing a shared generation counter. arm records the current
// generation and Armed::wait parks until it differs, so a notification made between arm and wait
// still counts; notified arms and waits at once.
Notifier::Notifier() : st_(std::make_shared<detail::NotifierState>()) {}

Notifier::Armed Notifier::arm() const {
  std::lock_guard lock(st_->mu);
  return Armed(st_, st_->generation);
}

Task<void> Notifier::notified() const {
  Armed armed = arm();
  co_await armed.wait();
}

void Notifier::notify_waiters() {
  std::vector<detail::WaiterPtr> woken;
  {
    std::lock_guard lock(st_->mu);
    ++st_->generation;
    woken = st_->dequeue_all();
  }
  detail::Parkable::wake(woken);
}

Task<void> Notifier::Armed::wait() {
  std::shared_ptr<detail::NotifierState> st = st_;
  const std::uint64_t generation = generation_;
  co_await detail::park(st, [&](detail::Waiter&) { return st->generation != generation; });
}

bool Notifier::Armed::notified() const {
  std::lock_guard lock(st_->mu);
  return st_->generation != generation_;
}

}  // namespace kit
