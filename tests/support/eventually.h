// Waiting in tests for what happens on another thread or in another process: a hang guard, never
// a timing assertion.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits, at most, for a peer to start, answer or end, or for a condition to hold.
inline constexpr std::chrono::seconds kPatience{20};

// Polls until the condition holds; false when the patience runs out first.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration patience = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
