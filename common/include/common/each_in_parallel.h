// Independent pieces of CPU-bound work run side by side, such as the digests of several files that
// a start has to check before it can go on: the caller waits for the slowest piece, not the sum.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace common {

// The lanes worth using for CPU-bound work here: the machine's hardware threads, at least 1 and
// at most `cap`.
std::size_t parallel_lanes(std::size_t cap);

// Calls work(i) once for each i in [0, count) on at most `lanes` threads, the caller's among them,
// and returns once every call has returned. The other threads carry `name`; one that cannot be
// started leaves its share to the rest, so the work is done even where no thread can be made.
// `work` must not throw.
void each_in_parallel(const std::string& name, std::size_t count, std::size_t lanes,
                      const std::function<void(std::size_t)>& work);

}  // namespace common
