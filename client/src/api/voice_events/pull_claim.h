// PullClaim: one pull of a realtime session at a time, claimed without waiting.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace client::realtime {

// Holds a session's pull flag from a successful claim until it is destroyed, on every way out of
// the pull (an abandoned or unwinding one included). A refused claim leaves the flag alone: it
// belongs to the pull that holds it.
class PullClaim {
 public:
  // The claim when the flag went from false to true here; empty when another pull holds it.
  static std::optional<PullClaim> take(std::atomic<bool>& flag) {
    bool idle = false;
    if (!flag.compare_exchange_strong(idle, true)) {
      return std::nullopt;
    }
    return PullClaim(flag);
  }

  PullClaim(PullClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  PullClaim& operator=(PullClaim&&) = delete;
  PullClaim(const PullClaim&) = delete;
  PullClaim& operator=(const PullClaim&) = delete;
  ~PullClaim() {
    if (flag_ != nullptr) {
      flag_->store(false);
    }
  }

 private:
  explicit PullClaim(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

}  // namespace client::realtime
