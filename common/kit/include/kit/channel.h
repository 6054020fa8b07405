// Bounded and unbounded channels between tasks (and into tasks from plain threads).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/asio.h"
#include "kit/semaphore.h"

namespace kit {

enum class TrySendError {
  full,    // no free place (for a bounded channel)
  closed,  // the receiver is gone
};

namespace detail {

// Items travel through an Asio concurrent channel with room for any number of them; the places
// of a bounded channel are counted by a semaphore, which is what lets a sender wait for a place,
// reserve one ahead of sending, or give it back unused. The end of the senders travels as an
// empty item behind the last real one, so the receiver takes everything sent before it learns
// that the channel is closed.
template <class T>
struct ChannelState {
  using Transport =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

  ChannelState(const Executor& ex, std::optional<std::size_t> capacity)
      : transport(ex, std::numeric_limits<std::size_t>::max()) {
    if (capacity) {
      places.emplace(*capacity);
    }
  }

  // Puts item on the transport unless the receiver is gone.
  bool push(std::optional<T> item) {
    {
      std::lock_guard lock(mu);
      if (!receiver_open) {
        return false;
      }
      ++pushing;
    }
    // Outside our lock: handing an item to a waiting receiver may resume it on this thread.
    bool sent = transport.try_send(boost::system::error_code{}, std::move(item));
    {
      std::lock_guard lock(mu);
      --pushing;
    }
    idle.notify_all();
    return sent;
  }

  Transport transport;
  std::optional<Semaphore> places;
  std::mutex mu;
  std::condition_variable idle;
  std::size_t senders = 1;
  std::size_t pushing = 0;
  bool receiver_open = true;
};

}  // namespace detail

template <class T>
class Receiver;

// A place reserved in a bounded channel: sending into it never waits; dropping it unused gives
// the place back.
template <class T>
class SendPermit {
 public:
  SendPermit() = default;
  SendPermit(SendPermit&&) noexcept = default;
  SendPermit& operator=(SendPermit&&) noexcept = default;

  // False when the receiver went away meanwhile (the item is dropped).
  bool send(T value) {
    if (!st_) {
      return false;
    }
    bool sent = st_->push(std::move(value));
    if (sent) {
      place_.forget();  // the receiver gives the place back when it takes the item
    }
    st_.reset();
    return sent;
  }

 private:
  template <class U>
  friend class Sender;
  SendPermit(std::shared_ptr<detail::ChannelState<T>> st, Semaphore::Permit place)
      : st_(std::move(st)), place_(std::move(place)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
  Semaphore::Permit place_;
};

// A sending end; copies are further senders. An item whose send fails is dropped, so that
// whatever it carries (a reply sender, say) tells its own waiter.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : st_(other.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    drop();
    st_ = std::move(other.st_);
    return *this;
  }
  ~Sender() { drop(); }

  // Sends without waiting: full when a bounded channel has no free place, closed when the
  // receiver is gone. Safe from any thread.
  Expected<void, TrySendError> try_send(T value) {
    Semaphore::Permit place;
    if (st_->places) {
      auto p = st_->places->try_acquire();
      if (!p) {
        return fail(p.error() == TryAcquireError::busy ? TrySendError::full : TrySendError::closed);
      }
      place = std::move(*p);
    }
    if (!st_->push(std::move(value))) {
      return fail(TrySendError::closed);
    }
    place.forget();
    return {};
  }

  // Waits (in arrival order) for a free place, then sends. Never waits on an unbounded channel.
  Task<Expected<void, Closed>> send(T value) {
    auto permit = co_await reserve();
    if (!permit || !permit->send(std::move(value))) {
      co_return fail(Closed{});
    }
    co_return Expected<void, Closed>{};
  }

  // Waits for a free place and holds it for a later send that cannot wait.
  Task<Expected<SendPermit<T>, Closed>> reserve() {
    std::shared_ptr<detail::ChannelState<T>> st = st_;
    Semaphore::Permit place;
    if (st->places) {
      auto p = co_await st->places->acquire();
      if (!p) {
        co_return fail(Closed{});
      }
      place = std::move(*p);
    } else if (is_closed()) {
      co_return fail(Closed{});
    }
    co_return SendPermit<T>(std::move(st), std::move(place));
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const Executor&, std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel(const Executor&);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) {
      return;
    }
    bool last;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) {
      st_->push(std::nullopt);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The one receiving end. Destroying it closes the channel: later sends fail, waiting senders
// wake, and the items still queued are dropped.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    st_ = std::move(other.st_);
    ended_ = other.ended_;
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, or Closed once every sender is gone and everything sent has been taken. An
  // item taken by a receive whose task loses a race to an earlier branch is dropped.
  Task<Expected<T, Closed>> receive() {
    if (ended_ || !st_) {
      co_return fail(Closed{});
    }
    std::shared_ptr<detail::ChannelState<T>> st = st_;
    auto [ec, item] =
        co_await st->transport.async_receive(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    if (ec == asio::experimental::error::channel_cancelled ||
        ec == asio::error::operation_aborted) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return accept(ec, std::move(item));
  }

  // The next item if one is waiting; Closed if none will come; empty otherwise.
  std::optional<Expected<T, Closed>> try_receive() {
    if (ended_ || !st_) {
      return Expected<T, Closed>(fail(Closed{}));
    }
    std::optional<Expected<T, Closed>> out;
    st_->transport.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
      out.emplace(accept(ec, std::move(item)));
    });
    return out;
  }

  void close() {
    if (!st_) {
      return;
    }
    {
      std::unique_lock lock(st_->mu);
      st_->receiver_open = false;
      // A sender that got past the check above is inside one non-blocking try_send.
      st_->idle.wait(lock, [&] { return st_->pushing == 0; });
    }
    if (st_->places) {
      st_->places->close();
    }
    while (st_->transport.try_receive([](boost::system::error_code, std::optional<T>) {})) {
    }
    st_->transport.close();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const Executor&, std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel(const Executor&);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  Expected<T, Closed> accept(boost::system::error_code ec, std::optional<T> item) {
    if (ec || !item) {
      ended_ = true;
      return fail(Closed{});
    }
    if (st_->places) {
      st_->places->add_permits(1);
    }
    return std::move(*item);
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
  bool ended_ = false;
};

// A channel with `capacity` places (at least 1). `ex` is the runtime's executor; the channel
// must not outlive the runtime.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const Executor& ex, std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(ex, capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel(const Executor& ex) {
  auto st = std::make_shared<detail::ChannelState<T>>(ex, std::nullopt);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kit
