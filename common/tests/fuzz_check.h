// What a fuzz target asserts of what it read: a property that does not hold ends the run as a
// crash does, so that the fuzzer keeps the input that broke it.
#pragma once

#include <cstdlib>

inline void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}
