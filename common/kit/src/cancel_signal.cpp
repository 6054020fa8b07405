// Cancel signals over a watched flag.
#include "kit/cancel_signal.h"

namespace kit {

void CancelSource::raise() {
  sender_.modify_if([](bool& raised) { return !std::exchange(raised, true); });
}

bool CancelSource::store(bool value) {
  bool previous = false;
  sender_.modify([&](bool& stored) { previous = std::exchange(stored, value); });
  return previous;
}

bool CancelSource::is_raised() const {
  return sender_.borrow();
}

CancelToken CancelSource::token() const {
  return CancelToken(sender_.subscribe());
}

bool CancelToken::is_raised() const {
  return receiver_.borrow();
}

Task<CancelWake> CancelToken::wait() {
  for (;;) {
    if (receiver_.borrow()) {
      co_return CancelWake::raised;
    }
    auto changed = co_await receiver_.changed();
    if (!changed) {
      // Closed with no unseen change: look once more in case the last raise came just before.
      co_return receiver_.borrow() ? CancelWake::raised : CancelWake::closed;
    }
  }
}

std::pair<CancelSource, CancelToken> make_cancel_signal() {
  auto [sender, receiver] = make_watch<bool>(false);
  return {CancelSource(std::move(sender)), CancelToken(std::move(receiver))};
}

}  // namespace kit
