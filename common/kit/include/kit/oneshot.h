// A one-shot reply: one value from any thread to one waiting task.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "kit/asio.h"
#include "kit/detail/park.h"

namespace kit {

namespace detail {

template <class T>
struct OneShotState : Parkable {
  std::optional<T> value;
  bool sender_open = true;  // no value sent yet and the sender not dropped
  bool receiver_open = true;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

// The sending end: send() once, from any thread (a plain thread included). Dropping it unsent
// tells the receiver that no reply will come.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    drop();
    st_ = std::move(other.st_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Hands value over. False when the receiver is gone (value is dropped) or a value was already
  // sent.
  bool send(T value) {
    if (!st_) {
      return false;
    }
    std::vector<detail::WaiterPtr> waiters;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_open || !st_->sender_open) {
        return false;
      }
      st_->value.emplace(std::move(value));
      st_->sender_open = false;
      waiters = st_->dequeue_all();
    }
    detail::Parkable::wake(waiters);
    st_.reset();
    return true;
  }

  // Whether the receiver is gone, so that a reply would be dropped.
  bool is_closed() const {
    if (!st_) {
      return true;
    }
    std::lock_guard lock(st_->mu);
    return !st_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) {
      return;
    }
    std::vector<detail::WaiterPtr> waiters;
    {
      std::lock_guard lock(st_->mu);
      if (st_->sender_open) {
        st_->sender_open = false;
        waiters = st_->dequeue_all();
      }
    }
    detail::Parkable::wake(waiters);
    st_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

// The receiving end, awaited by one task at a time.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    close();
    st_ = std::move(other.st_);
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // The value, or Closed when the sender went away without sending (or the value was already
  // taken). A value that arrives while this wait is being cancelled stays here for the next
  // receive().
  Task<Expected<T, Closed>> receive() {
    auto st = st_;
    co_await detail::park(
        st, [&st](detail::Waiter&) { return st->value.has_value() || !st->sender_open; });
    co_return take(*st);
  }

  // Whether receive() would complete at once: a value has arrived or none will. Takes nothing.
  bool is_ready() const {
    std::lock_guard lock(st_->mu);
    return st_->value.has_value() || !st_->sender_open;
  }

  // Completes once is_ready() holds; takes nothing, so that a wait examining several sources can
  // leave the value where it is.
  Task<void> ready() {
    auto st = st_;
    co_await detail::park(
        st, [&st](detail::Waiter&) { return st->value.has_value() || !st->sender_open; });
  }

  // The value if it has arrived; Closed if none will; empty while one still may.
  std::optional<Expected<T, Closed>> try_receive() {
    {
      std::lock_guard lock(st_->mu);
      if (!st_->value && st_->sender_open) {
        return std::nullopt;
      }
    }
    return take(*st_);
  }

  // Refuses the reply: a later send() fails and a value already sent is dropped.
  void close() {
    if (!st_) {
      return;
    }
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_open = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  static Expected<T, Closed> take(detail::OneShotState<T>& st) {
    std::lock_guard lock(st.mu);
    if (!st.value) {
      return fail(Closed{});
    }
    T v = std::move(*st.value);
    st.value.reset();
    return v;
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace kit
