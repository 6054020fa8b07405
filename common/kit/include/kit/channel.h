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
#include "kit/notifier.h"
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
//
// The transport lives only as long as the receiver: senders may outlive the runtime whose
// executor the transport was made on (a session record kept past shutdown, say), and they touch
// the transport only while the receiver is open.
template <class T>
struct ChannelState {
  using Transport =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

  ChannelState(const Executor& ex, std::optional<std::size_t> capacity,
               std::optional<Notifier> wake_up)
      : transport(std::in_place, ex, std::numeric_limits<std::size_t>::max()),
        wake(std::move(wake_up)) {
    if (capacity) {
      places.emplace(*capacity);
    }
  }

  void notify() {
    if (wake) {
      wake->notify_waiters();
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
    bool sent = transport->try_send(boost::system::error_code{}, std::move(item));
    {
      std::lock_guard lock(mu);
      --pushing;
    }
    idle.notify_all();
    if (sent) {
      notify();
    }
    return sent;
  }

  std::optional<Transport> transport;
  std::optional<Semaphore> places;
  // Fired after every item put in (the end of the senders included), every item taken and the
  // receiver's close, so that a task can poll several channels in its own order: it arms the
  // notifier, tries each channel, and waits on the armed notifier when none had anything.
  std::optional<Notifier> wake;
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
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const Executor&, std::size_t,
                                                        std::optional<Notifier>);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel(const Executor&,
                                                                  std::optional<Notifier>);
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
        co_await st->transport->async_receive(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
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
    st_->transport->try_receive([&](boost::system::error_code ec, std::optional<T> item) {
      out.emplace(accept(ec, std::move(item)));
    });
    return out;
  }

  // Whether try_receive would answer at once: an item waits, or none will come. Takes nothing.
  bool ready() const { return ended_ || !st_ || st_->transport->ready(); }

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
    // What is still queued is dropped here (a closed Asio channel would keep it), and with it
    // whatever an item carries, such as a reply sender whose waiter then learns of the close.
    while (st_->transport->try_receive([](boost::system::error_code, std::optional<T>) {})) {
    }
    st_->transport->close();
    st_->transport.reset();
    st_->notify();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const Executor&, std::size_t,
                                                        std::optional<Notifier>);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel(const Executor&,
                                                                  std::optional<Notifier>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  Expected<T, Closed> accept(boost::system::error_code ec, std::optional<T> item) {
    if (ec || !item) {
      ended_ = true;
      return fail(Closed{});
    }
    if (st_->places) {
      st_->places->add_permits(1);
    }
    st_->notify();
    return std::move(*item);
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
  bool ended_ = false;
};

// A channel with `capacity` places (at least 1). `ex` is the runtime's executor; the receiver
// must not outlive the runtime (senders may). `wake` is notified after every item put in or taken
// and when the receiver closes; one notifier may serve several channels.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const Executor& ex, std::size_t capacity,
                                               std::optional<Notifier> wake) {
  auto st =
      std::make_shared<detail::ChannelState<T>>(ex, capacity == 0 ? 1 : capacity, std::move(wake));
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const Executor& ex, std::size_t capacity) {
  return make_channel<T>(ex, capacity, std::nullopt);
}

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel(const Executor& ex,
                                                         std::optional<Notifier> wake) {
  auto st = std::make_shared<detail::ChannelState<T>>(ex, std::nullopt, std::move(wake));
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel(const Executor& ex) {
  return make_unbounded_channel<T>(ex, std::nullopt);
}

}  // namespace kit
