// First-in first-out permits: a counting semaphore, and the waiting one-permit gate built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "kit/asio.h"
#include "kit/detail/park.h"

namespace kit {

namespace detail {

struct SemaphoreState : Parkable {
  std::size_t permits = 0;
  bool closed = false;
  std::uint64_t next_ticket = 0;
  std::unordered_set<std::uint64_t> granted;  // tickets of woken waiters that own a permit

  // Returns n permits: the queued waiters get them first, in arrival order.
  void release(std::size_t n);
};

}  // namespace detail

enum class TryAcquireError {
  busy,    // no permit free (or others are already waiting for one)
  closed,  // the semaphore was closed
};

// Permits are handed out in the order in which they were asked for: a release goes to the
// longest waiter, and try_acquire never jumps the queue.
class Semaphore {
 public:
  // One permit, returned when it is destroyed (or released) unless forgotten.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      st_ = std::move(other.st_);
      return *this;
    }
    ~Permit() { release(); }

    bool held() const { return st_ != nullptr; }
    void release();
    // Gives the permit up without returning it (its owner hands it back by other means).
    void forget() { st_.reset(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::SemaphoreState> st_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit in arrival order; Closed once the semaphore is closed.
  Task<Expected<Permit, Closed>> acquire();

  // A permit if one is free and nobody waits ahead; never waits.
  Expected<Permit, TryAcquireError> try_acquire();

  void add_permits(std::size_t n);

  // Fails every waiting and later acquisition with Closed. Permits already out stay valid.
  void close();

  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

// A one-permit lock for tasks that may wait their turn (in arrival order).
class Gate {
 public:
  using Lease = Semaphore::Permit;

  Gate() : sem_(1) {}

  Task<Lease> enter();
  // The lease if the gate is free and nobody waits; never waits.
  std::optional<Lease> try_enter();

 private:
  Semaphore sem_;
};

}  // namespace kit
