// A notifier: one notification wakes every task that registered before it.
#pragma once

#include <cstdint>
#include <memory>

#include "kit/asio.h"
#include "kit/detail/park.h"

namespace kit {

namespace detail {
struct NotifierState : Parkable {
  std::uint64_t generation = 0;  // advanced by every notification
};
}  // namespace detail

// Waiters register before they look at the state they wait for, so a notification that comes
// between their look and their wait is not missed:
//
//   auto armed = session.changed.arm();
//   if (something_queued()) ...;
//   co_await armed.wait();
//
// A notification with nobody registered is not stored.
class Notifier {
 public:
  // A registration: its wait completes once a notification has happened after arm().
  class Armed {
   public:
    Task<void> wait();
    // Whether a notification has happened since arm().
    bool notified() const;

   private:
    friend class Notifier;
    Armed(std::shared_ptr<detail::NotifierState> st, std::uint64_t generation)
        : st_(std::move(st)), generation_(generation) {}
    std::shared_ptr<detail::NotifierState> st_;
    std::uint64_t generation_;
  };

  Notifier();

  Armed arm() const;
  // arm() and wait() in one, for waiters with nothing to look at first.
  Task<void> notified() const;
  // Wakes every waiter registered so far.
  void notify_waiters();

 private:
  std::shared_ptr<detail::NotifierState> st_;
};

}  // namespace kit
