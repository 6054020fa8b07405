// A reader-writer lock that stays poisoned once a writer failed while holding it.
#pragma once

#include <atomic>
#include <cassert>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace common {

// Guards a T for many readers or one writer. A writer that leaves its critical section by an
// exception poisons the lock for the rest of the run, as PoisonMutex does: the data may be
// half-changed. A reader cannot change the data, so a reader that fails leaves the lock healthy.
// Every later locker still gets the lock and learns whether it is poisoned; nothing clears it.
template <class T>
class PoisonRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }

    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }

    const T& operator*() const {
      assert(!poisoned());
      return owner_->value_;
    }
    const T* operator->() const {
      assert(!poisoned());
      return &owner_->value_;
    }

    void unlock() {
      if (owner_ == nullptr) {
        return;
      }
      lock_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonRwLock;
    ReadGuard(const PoisonRwLock* owner, std::shared_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)) {}

    const PoisonRwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }

    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }

    T& operator*() {
      assert(!poisoned());
      return owner_->value_;
    }
    T* operator->() {
      assert(!poisoned());
      return &owner_->value_;
    }

    void unlock() {
      if (owner_ == nullptr) {
        return;
      }
      // An exception that started inside the critical section is unwinding through us: the
      // writer failed.
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      lock_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonRwLock;
    WriteGuard(PoisonRwLock* owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    PoisonRwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_at_entry_;
  };

  PoisonRwLock() = default;
  explicit PoisonRwLock(T value) : value_(std::move(value)) {}
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  // Waits while a writer holds the lock; shares it with other readers.
  ReadGuard read() const { return ReadGuard(this, std::shared_lock<std::shared_mutex>(mu_)); }

  // Waits until nobody holds the lock.
  WriteGuard write() { return WriteGuard(this, std::unique_lock<std::shared_mutex>(mu_)); }

  // Takes the lock for writing only if nobody holds it (no reader, no writer); never waits.
  std::optional<WriteGuard> try_write() {
    std::unique_lock<std::shared_mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      return std::nullopt;
    }
    return WriteGuard(this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace common
