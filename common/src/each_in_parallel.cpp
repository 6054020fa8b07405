// Work shared out by one counter: each lane takes the next index until none is left.
#include "common/each_in_parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/named_thread.h"

namespace common {

std::size_t parallel_lanes(std::size_t cap) {
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 1, std::max<std::size_t>(cap, 1));
}

void each_in_parallel(const std::string& name, std::size_t count, std::size_t lanes,
                      const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto lane = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      work(i);
    }
  };
  const std::size_t helpers = std::min(lanes, count) > 1 ? std::min(lanes, count) - 1 : 0;
  std::vector<NamedThread> threads;
  try {
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      threads.emplace_back(name, lane);
    }
  } catch (...) {
    // Fewer lanes: the ones running, and this one, take what the missing ones would have.
  }
  lane();
  for (NamedThread& thread : threads) {
    thread.join();
  }
}

}  // namespace common
