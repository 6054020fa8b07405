// The try-only one-permit gate: entering never waits, contention answers busy at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace kit {

// For state that a command may use only while nobody else does, from the UI thread or a task
// alike: a second caller is told "busy" instead of being queued.
class TryGate {
 public:
  // Holds the gate until destroyed or released.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : flag_(std::move(other.flag_)) {}
    Lease& operator=(Lease&& other) noexcept {
      release();
      flag_ = std::move(other.flag_);
      return *this;
    }
    ~Lease() { release(); }
    void release() {
      if (flag_) {
        flag_->store(false, std::memory_order_release);
        flag_.reset();
      }
    }

   private:
    friend class TryGate;
    explicit Lease(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  TryGate() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // The lease, or empty when someone holds the gate.
  std::optional<Lease> try_enter() {
    bool expected = false;
    if (!flag_->compare_exchange_strong(expected, true, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return std::nullopt;
    }
    return Lease(flag_);
  }

  bool is_held() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kit
