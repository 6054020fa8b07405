// A watch value: one value with a version counter, whose every change wakes all its receivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "kit/asio.h"
#include "kit/detail/park.h"

namespace kit {

namespace detail {
template <class T>
struct WatchState : Parkable {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
};
}  // namespace detail

template <class T>
class WatchReceiver;

// A publishing side. Copies are further publishing sides; when the last one is gone the watch
// counts as closed and every receiver wakes.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : st_(other.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    drop();
    st_ = std::move(other.st_);
    return *this;
  }
  ~WatchSender() { drop(); }

  // Stores value, advances the version and wakes every receiver.
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the watch's lock, then advances the version and wakes every
  // receiver.
  template <class F>
  void modify(F&& f) {
    std::vector<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(st_->mu);
      f(st_->value);
      ++st_->version;
      woken = st_->dequeue_all();
    }
    detail::Parkable::wake(woken);
  }

  // Like modify, but f answers whether it changed the value; only then does the version advance
  // and the receivers wake.
  template <class F>
  bool modify_if(F&& f) {
    std::vector<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(st_->mu);
      if (!f(st_->value)) {
        return false;
      }
      ++st_->version;
      woken = st_->dequeue_all();
    }
    detail::Parkable::wake(woken);
    return true;
  }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(st_->mu);
    return st_->version;
  }

  // A receiver with the current version marked as seen.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) {
      return;
    }
    std::vector<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) {
        woken = st_->dequeue_all();
      }
    }
    detail::Parkable::wake(woken);
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiver remembers the last version it has seen. Copies remember the same version.
template <class T>
class WatchReceiver {
 public:
  // The current value; the seen version stays as it was.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // The current value, marking its version as seen.
  T borrow_and_mark_seen() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  // Whether the value changed since the version last seen.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  // Whether every publishing side is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0;
  }

  // Completes when the version differs from the one last seen (and marks the new one seen), or
  // with Closed when every publishing side is gone with no unseen change left.
  Task<Expected<void, Closed>> changed() {
    std::shared_ptr<detail::WatchState<T>> st = st_;
    const std::uint64_t last = seen_;
    co_await detail::park(st,
                          [&](detail::Waiter&) { return st->version != last || st->senders == 0; });
    std::lock_guard lock(st->mu);
    if (st->version != last) {
      seen_ = st->version;
      co_return Expected<void, Closed>{};
    }
    co_return fail(Closed{});
  }

  // A new receiver with the current version marked as seen: changes made before it do not count.
  WatchReceiver subscribe() const {
    std::lock_guard lock(st_->mu);
    return WatchReceiver(st_, st_->version);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  return WatchReceiver<T>(st_, st_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace kit
