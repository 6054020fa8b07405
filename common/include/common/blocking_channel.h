// A bounded channel between plain operating-system threads, with deadlines on its waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/error.h"

namespace common {

enum class RecvError {
  empty,      // try_recv: nothing waiting
  timed_out,  // the deadline passed with nothing to take
  closed,     // every sender is gone and everything sent has been taken
};

enum class SendError {
  full,       // try_send: no room
  timed_out,  // the deadline passed without room
  closed,     // the receiver is gone
};

inline constexpr std::size_t kUnboundedCapacity = std::numeric_limits<std::size_t>::max();

namespace detail {

template <class T>
struct BlockingChannelState {
  explicit BlockingChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
};

}  // namespace detail

template <class T>
class BlockingReceiver;

// A sending end. Copies are further senders; the channel counts as closed for the receiver once
// every sender is gone and the items already sent have been taken. An item whose send fails is
// dropped, so that whatever it carries (a reply sender, say) tells its own waiter.
template <class T>
class BlockingSender {
 public:
  BlockingSender() = default;
  BlockingSender(const BlockingSender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  BlockingSender(BlockingSender&& other) noexcept = default;
  BlockingSender& operator=(BlockingSender other) noexcept {
    close();
    st_ = std::move(other.st_);
    return *this;
  }
  ~BlockingSender() { close(); }

  // Queues value if there is room, without waiting.
  Expected<void, SendError> try_send(T value) {
    std::unique_lock lock(st_->mu);
    if (!st_->receiver_open) {
      return fail(SendError::closed);
    }
    if (st_->items.size() >= st_->capacity) {
      return fail(SendError::full);
    }
    return push(lock, std::move(value));
  }

  // Waits for room until the deadline; the receiver's going away ends the wait at once.
  Expected<void, SendError> send_until(T value, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(st_->mu);
    bool room = st_->writable.wait_until(
        lock, deadline, [&] { return !st_->receiver_open || st_->items.size() < st_->capacity; });
    if (!st_->receiver_open) {
      return fail(SendError::closed);
    }
    if (!room) {
      return fail(SendError::timed_out);
    }
    return push(lock, std::move(value));
  }

  Expected<void, SendError> send_for(T value, std::chrono::steady_clock::duration timeout) {
    return send_until(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Waits for room for as long as the receiver lives: its going away is this wait's way out.
  Expected<void, SendError> send(T value) {
    std::unique_lock lock(st_->mu);
    st_->writable.wait(lock,
                       [&] { return !st_->receiver_open || st_->items.size() < st_->capacity; });
    if (!st_->receiver_open) {
      return fail(SendError::closed);
    }
    return push(lock, std::move(value));
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_open;
  }

  // Lets go of this sending end before it is destroyed.
  void close() {
    if (!st_) {
      return;
    }
    bool last;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) {
      st_->readable.notify_all();
    }
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> make_blocking_channel(std::size_t);

  explicit BlockingSender(std::shared_ptr<detail::BlockingChannelState<T>> st)
      : st_(std::move(st)) {}

  Expected<void, SendError> push(std::unique_lock<std::mutex>& lock, T&& value) {
    st_->items.push_back(std::move(value));
    lock.unlock();
    st_->readable.notify_one();
    return {};
  }

  std::shared_ptr<detail::BlockingChannelState<T>> st_;
};

// The one receiving end. Destroying it (or close()) wakes every waiting sender, makes later
// sends fail and drops the items still queued.
template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver() = default;
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& other) noexcept {
    close();
    st_ = std::move(other.st_);
    return *this;
  }
  ~BlockingReceiver() { close(); }

  Expected<T, RecvError> try_recv() {
    std::unique_lock lock(st_->mu);
    if (!st_->items.empty()) {
      return pop(lock);
    }
    return fail(st_->senders == 0 ? RecvError::closed : RecvError::empty);
  }

  // Waits until an item arrives, every sender is gone, or the deadline passes.
  Expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(st_->mu);
    st_->readable.wait_until(lock, deadline,
                             [&] { return !st_->items.empty() || st_->senders == 0; });
    if (!st_->items.empty()) {
      return pop(lock);
    }
    return fail(st_->senders == 0 ? RecvError::closed : RecvError::timed_out);
  }

  Expected<T, RecvError> recv_for(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Waits for as long as a sender lives: the last sender's going away is this wait's way out.
  Expected<T, RecvError> recv() {
    std::unique_lock lock(st_->mu);
    st_->readable.wait(lock, [&] { return !st_->items.empty() || st_->senders == 0; });
    if (!st_->items.empty()) {
      return pop(lock);
    }
    return fail(RecvError::closed);
  }

  void close() {
    if (!st_) {
      return;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_open = false;
      dropped.swap(st_->items);
    }
    st_->writable.notify_all();
    st_.reset();
    // `dropped` goes out of scope here, outside the lock: an item's destructor may wake others.
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> make_blocking_channel(std::size_t);

  explicit BlockingReceiver(std::shared_ptr<detail::BlockingChannelState<T>> st)
      : st_(std::move(st)) {}

  Expected<T, RecvError> pop(std::unique_lock<std::mutex>& lock) {
    T value = std::move(st_->items.front());
    st_->items.pop_front();
    lock.unlock();
    st_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::BlockingChannelState<T>> st_;
};

// A channel holding at most `capacity` items (at least 1; kUnboundedCapacity for no limit).
template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::BlockingChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BlockingSender<T>(st), BlockingReceiver<T>(st)};
}

}  // namespace common
