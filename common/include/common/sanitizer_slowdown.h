// How many times slower than a release build the sanitizer builds run, for the deadlines that tell
// a stuck program from a slow one.
#pragma once

namespace common {

// The thread sanitizer's bookkeeping makes freeing large blocks slow: closing a worker context,
// which frees the runtime's copy of the models, takes 1 to 5 s instead of 0.15 s on a busy
// machine, and creating one several times longer too. The address sanitizer slows the worker by
// about half. A deadline scaled by this still ends a program that has stopped answering, without
// taking a sanitizer build's slowness for one. A release build keeps every deadline as written.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 2;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace common
