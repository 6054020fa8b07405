// A cancel signal: a shared flag raised once, with a change counter and waiters.
#pragma once

#include <utility>

#include "kit/asio.h"
#include "kit/watch.h"

namespace kit {

enum class CancelWake {
  raised,  // the signal was raised
  closed,  // every publishing side is gone without raising it
};

class CancelToken;

// A publishing side. Copies are further publishing sides (an operation's table entry and its
// guard, say); when all are gone without raising, the signal counts as closed.
class CancelSource {
 public:
  // Stores true, advances the counter and wakes every waiter. Raising again changes nothing.
  void raise();
  // Stores value, advances the counter and wakes every waiter, whatever was stored before;
  // answers the value stored before.
  bool store(bool value);
  bool is_raised() const;
  // A receiving side, with the current state marked as seen.
  CancelToken token() const;

 private:
  friend std::pair<CancelSource, CancelToken> make_cancel_signal();
  explicit CancelSource(WatchSender<bool> sender) : sender_(std::move(sender)) {}
  WatchSender<bool> sender_;
};

// A receiving side.
class CancelToken {
 public:
  bool is_raised() const;
  // Completes at once if the signal is raised; otherwise when it is raised or closed.
  Task<CancelWake> wait();

 private:
  friend class CancelSource;
  friend std::pair<CancelSource, CancelToken> make_cancel_signal();
  explicit CancelToken(WatchReceiver<bool> receiver) : receiver_(std::move(receiver)) {}
  WatchReceiver<bool> receiver_;
};

std::pair<CancelSource, CancelToken> make_cancel_signal();

}  // namespace kit
