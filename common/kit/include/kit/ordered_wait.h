// A wait on several sources examined in a fixed order, and the child tasks it can wait for.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/asio.h"
#include "kit/cancel_signal.h"
#include "kit/notifier.h"
#include "kit/oneshot.h"
#include "kit/time.h"
#include "kit/watch.h"

namespace kit {

// A source of wait_in_order. ready() examines it and wake() waits until ready() may have turned
// true; neither takes anything from it (no value received, no change marked seen), so a source
// that loses keeps what it holds. Sources are small views: the things they look at must outlive
// the wait.
template <class S>
concept OrderedSource = requires(S& s) {
  { s.ready() } -> std::convertible_to<bool>;
  { s.wake() } -> std::same_as<Task<void>>;
};

// Waits until one of the sources is ready and answers the index of the first ready one in the
// order given. Every wake-up (any source stirring) wakes this one waiter, which then examines the
// sources in their order: when several became ready before it woke, the earlier one wins. The
// caller takes what the winner holds; the losers are left untouched.
//
// Unlike Asio's awaitable operators or kit::race over consuming waits, no source is ever taken
// by a losing branch, and nothing waits for a slow loser: a child task that loses is dropped by
// its owner (ChildTask::drop) and unwinds on its own.
template <OrderedSource... S>
Task<std::size_t> wait_in_order(S... sources);

// A cancel signal: ready once raised. A signal closed without being raised never is.
class RaisedSource {
 public:
  explicit RaisedSource(CancelToken& token) : token_(&token) {}
  bool ready() const { return token_->is_raised(); }
  Task<void> wake();

 private:
  CancelToken* token_;
};
inline RaisedSource raised(CancelToken& token) {
  return RaisedSource(token);
}

// A watch: ready once its value changed since the receiver last marked a version seen, or once
// every publishing side is gone. The receiver's seen version is left for the caller to mark.
template <class T>
class ChangedSource {
 public:
  explicit ChangedSource(WatchReceiver<T>& receiver) : receiver_(&receiver) {}
  bool ready() const { return receiver_->has_changed() || receiver_->is_closed(); }
  Task<void> wake() {
    // A copy remembers the same version and marks its own.
    WatchReceiver<T> copy = *receiver_;
    co_await copy.changed();
  }

 private:
  WatchReceiver<T>* receiver_;
};
template <class T>
ChangedSource<T> changed(WatchReceiver<T>& receiver) {
  return ChangedSource<T>(receiver);
}

// A deadline of the steady clock: ready once it has passed.
// Something a notifier announces (an item on a channel, an event of the socket), as a source of
// an ordered wait. Armed before every look, so that what arrives between the look and the wait
// still wakes it; the look takes nothing, the winner takes afterwards.
template <class Look>
class AnnouncedSource {
 public:
  AnnouncedSource(const Notifier& notifier, Look look)
      : notifier_(&notifier), look_(std::move(look)) {}
  bool ready() {
    armed_.emplace(notifier_->arm());
    return look_();
  }
  kit::Task<void> wake() { return armed_->wait(); }

 private:
  const Notifier* notifier_;
  Look look_;
  std::optional<Notifier::Armed> armed_;
};

class DeadlineSource {
 public:
  explicit DeadlineSource(SteadyClock::time_point deadline) : deadline_(deadline) {}
  bool ready() const { return SteadyClock::now() >= deadline_; }
  Task<void> wake() { return sleep_until(deadline_); }

 private:
  SteadyClock::time_point deadline_;
};
inline DeadlineSource reached(SteadyClock::time_point deadline) {
  return DeadlineSource(deadline);
}

namespace detail {

// A strand of its own beside the parent's, on the same threads.
inline Executor child_strand(const Executor& parent) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (const IoStrand* strand = parent.target<IoStrand>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(parent);
}

// The child's strand and cancellation slot. The signal lives here, not in the handle, because
// the running child refers to it until it ends; `finished` is touched only on the strand.
struct ChildControl {
  explicit ChildControl(Executor s) : strand(std::move(s)) {}
  Executor strand;
  asio::cancellation_signal signal;
  bool finished = false;
};

}  // namespace detail

template <class T>
class ChildTask;

// Starts the task on a strand of its own beside the parent's executor. Its result comes back
// through a one-shot; a failure (an exception, its own cancellation included) comes back as
// TaskError::failed, never lost.
template <class T>
ChildTask<T> spawn_child(const Executor& parent, Task<T> task);

// The handle of a child task. Dropping it (or drop()) emits cancellation on the child's slot, so
// the wait it is in ends at once and its sockets close; the child owns everything it touches,
// so its owner may go on (and answer) before it has unwound.
template <class T>
class ChildTask {
 public:
  using Result = Expected<T, TaskError>;

  ChildTask(ChildTask&&) noexcept = default;
  ChildTask& operator=(ChildTask&&) = delete;
  ChildTask(const ChildTask&) = delete;
  ~ChildTask() { drop(); }

  // Whether the child has ended (or will never run); takes nothing.
  bool finished() const { return !control_ || result_.is_ready(); }
  // Completes once finished() holds; takes nothing.
  Task<void> wake() { return result_.ready(); }  // only before drop()
  // The child's result once it has finished: its value, TaskError::failed when it threw,
  // TaskError::unavailable when the runtime dropped it unrun (or it was taken already).
  Result take() {
    if (!control_) {
      return fail(TaskError::unavailable);
    }
    std::optional<Expected<Result, Closed>> got = result_.try_receive();
    if (!got || !*got) {
      return fail(TaskError::unavailable);
    }
    return std::move(**got);
  }

  // Cancels a child still running, and refuses its result. Idempotent.
  void drop() {
    if (!control_) {
      return;
    }
    result_.close();
    const Executor strand = control_->strand;
    asio::post(strand, [control = std::move(control_)] {
      if (!control->finished) {
        control->signal.emit(asio::cancellation_type::terminal);
      }
    });
  }

 private:
  friend ChildTask spawn_child<T>(const Executor&, Task<T>);
  ChildTask(std::shared_ptr<detail::ChildControl> control, OneShotReceiver<Result> result)
      : control_(std::move(control)), result_(std::move(result)) {}

  std::shared_ptr<detail::ChildControl> control_;
  OneShotReceiver<Result> result_;
};

// A notifier armed before the caller looked at what it announces, as a source: ready once it has
// fired since arm(). Unlike AnnouncedSource it never re-arms, so it keeps the caller's one
// registration.
class NotifiedSource {
 public:
  explicit NotifiedSource(Notifier::Armed& armed) : armed_(&armed) {}
  bool ready() const { return armed_->notified(); }
  Task<void> wake() { return armed_->wait(); }

 private:
  Notifier::Armed* armed_;
};
inline NotifiedSource notified(Notifier::Armed& armed) {
  return NotifiedSource(armed);
}

// A one-shot reply as a source: ready once its value has come or none will. The value stays in
// the receiver for the winner to take.
template <class T>
class AnsweredSource {
 public:
  explicit AnsweredSource(OneShotReceiver<T>& receiver) : receiver_(&receiver) {}
  bool ready() const { return receiver_->is_ready(); }
  Task<void> wake() { return receiver_->ready(); }

 private:
  OneShotReceiver<T>* receiver_;
};
template <class T>
AnsweredSource<T> answered(OneShotReceiver<T>& receiver) {
  return AnsweredSource<T>(receiver);
}

// A child task as a source: ready once it has finished.
template <class T>
class FinishedSource {
 public:
  explicit FinishedSource(ChildTask<T>& child) : child_(&child) {}
  bool ready() const { return child_->finished(); }
  Task<void> wake() { return child_->wake(); }

 private:
  ChildTask<T>* child_;
};
template <class T>
FinishedSource<T> finished(ChildTask<T>& child) {
  return FinishedSource<T>(child);
}

// ---- implementation ----

inline Task<void> RaisedSource::wake() {
  const CancelWake woke = co_await token_->wait();
  if (woke == CancelWake::closed) {
    // Never raised now: this source sleeps until the wait ends.
    Notifier never;
    co_await never.notified();
  }
}

namespace detail {

template <class S>
Task<void> wake_any(S& source) {
  co_await source.wake();
}

// Every wake is a look that takes nothing, so the race may end them all at the first stir.
template <class S1, class S2, class... S>
Task<void> wake_any(S1& first, S2& second, S&... rest) {
  auto woken = race(first.wake(), second.wake(), rest.wake()...);
  co_await std::move(woken);
}

}  // namespace detail

template <OrderedSource... S>
Task<std::size_t> wait_in_order(S... sources) {
  static_assert(sizeof...(S) >= 1, "a wait needs a source");
  for (;;) {
    std::size_t index = 0;
    // Stops at the first ready source; index counts the ones before it.
    if (((sources.ready() || (++index, false)) || ...)) {
      co_return index;
    }
    Task<void> woken = detail::wake_any(sources...);
    co_await std::move(woken);
  }
}

template <class T>
ChildTask<T> spawn_child(const Executor& parent, Task<T> task) {
  using Result = Expected<T, TaskError>;
  auto control = std::make_shared<detail::ChildControl>(detail::child_strand(parent));
  auto [sender, receiver] = make_oneshot<Result>();
  auto done = [control, sender = std::move(sender)](std::exception_ptr failure,
                                                    auto&&... value) mutable {
    control->finished = true;
    if (failure) {
      sender.send(Result(fail(TaskError::failed)));
    } else if constexpr (std::is_void_v<T>) {
      sender.send(Result());
    } else {
      sender.send(Result(std::move(value)...));
    }
  };
  Executor strand = control->strand;
  auto slot = control->signal.slot();
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, std::move(done)));
  return ChildTask<T>(std::move(control), std::move(receiver));
}

}  // namespace kit
