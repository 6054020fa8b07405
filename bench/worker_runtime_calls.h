// What a benchmark learns of the worker through the runtime's API table, which the worker is given
// as a copy whose entries wrap the real ones:
// - the heap allocations made while the worker handles a stream, the worker's own told apart from
//   the runtime's: an allocation is the worker's when it is made on the thread that feeds the
//   stream or on one of the worker's branch threads ("morvek-face", "morvek-body"), outside a
//   wrapped call; one made inside a wrapped call or on any other thread (the runtime's own) is
//   the runtime's;
// - the time the worker's model runs take on each window's critical path: its runs on the feeding
//   thread plus, for the two branches that run side by side, the longer of their runs.
//
// Include in exactly one translation unit: it replaces the global operator new and delete.
#pragma once

#include <onnxruntime_c_api.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace worker_runtime_calls {

struct Counts {
  std::uint64_t own = 0;
  std::uint64_t runtime = 0;
};

namespace detail {

inline long this_thread_id() {
  thread_local const long id = syscall(SYS_gettid);
  return id;
}

// The thread that feeds the stream to the worker; set by begin_stream.
inline std::atomic<long> stream_thread{0};

enum class Role { kStream, kFace, kBody, kOther };

// Threads are told apart by the names the worker gives its branch threads before they run.
inline Role this_role() {
  if (this_thread_id() == stream_thread.load(std::memory_order_relaxed)) {
    return Role::kStream;
  }
  thread_local const Role named = [] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::strcmp(name, "morvek-face") == 0   ? Role::kFace
           : std::strcmp(name, "morvek-body") == 0 ? Role::kBody
                                                   : Role::kOther;
  }();
  return named;
}

inline std::atomic<bool> counting{false};
inline std::atomic<std::uint64_t> own{0};
inline std::atomic<std::uint64_t> runtime{0};
inline thread_local int runtime_depth = 0;

inline void note_allocation() {
  if (!counting.load(std::memory_order_acquire)) {
    return;
  }
  if (runtime_depth == 0 && this_role() != Role::kOther) {
    own.fetch_add(1, std::memory_order_relaxed);
  } else {
    runtime.fetch_add(1, std::memory_order_relaxed);
  }
}

inline void* allocate(std::size_t size) {
  note_allocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

inline void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note_allocation();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a)) {
    return p;
  }
  throw std::bad_alloc();
}

// Marks the calling thread as inside the runtime for the wrapped call.
struct RuntimeCall {
  RuntimeCall() { ++runtime_depth; }
  ~RuntimeCall() { --runtime_depth; }
  RuntimeCall(const RuntimeCall&) = delete;
  RuntimeCall& operator=(const RuntimeCall&) = delete;
};

// Model-run time of the current stream, in nanoseconds. The feeding thread folds the two
// branches' times of a window into its total at its next run and at the end of the stream: the
// branch threads of a window have been joined by then.
using RunClock = std::chrono::steady_clock;
inline std::uint64_t critical_ns = 0;
inline std::atomic<std::uint64_t> face_ns{0};
inline std::atomic<std::uint64_t> body_ns{0};

inline void fold_branches() {
  critical_ns += std::max(face_ns.exchange(0), body_ns.exchange(0));
}

// Times one model run by the thread that made it.
class TimedRun {
 public:
  TimedRun() {
    if (role_ == Role::kStream) {
      fold_branches();
    }
    start_ = RunClock::now();
  }
  ~TimedRun() {
    const auto spent = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(RunClock::now() - start_).count());
    switch (role_) {
      case Role::kStream:
        critical_ns += spent;
        break;
      case Role::kFace:
        face_ns += spent;
        break;
      case Role::kBody:
        body_ns += spent;
        break;
      case Role::kOther:
        break;
    }
  }
  TimedRun(const TimedRun&) = delete;
  TimedRun& operator=(const TimedRun&) = delete;

 private:
  const Role role_ = this_role();
  RunClock::time_point start_;
};

template <auto Member>
inline constexpr bool kTimed = false;
template <>
inline constexpr bool kTimed<&OrtApi::Run> = true;

// Times the call when it is a model run; otherwise does nothing.
template <bool Timed>
struct MaybeTimed {};
template <>
struct MaybeTimed<true> : TimedRun {};

template <auto Member, class F>
struct Wrapper;

template <auto Member, class R, class... A>
struct Wrapper<Member, R (*)(A...) noexcept> {
  static inline R (*real)(A...) noexcept = nullptr;
  static R call(A... args) noexcept {
    RuntimeCall mark;
    [[maybe_unused]] MaybeTimed<kTimed<Member>> timed;
    return real(args...);
  }
};

template <auto Member, class R, class... A>
struct Wrapper<Member, R (*)(A...)> {
  static inline R (*real)(A...) = nullptr;
  static R call(A... args) {
    RuntimeCall mark;
    [[maybe_unused]] MaybeTimed<kTimed<Member>> timed;
    return real(args...);
  }
};

// The table's entries carry a must-use-result attribute that a template argument cannot keep.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <auto Member>
void wrap(OrtApi& api) {
  using F = std::remove_reference_t<decltype(api.*Member)>;
  Wrapper<Member, F>::real = api.*Member;
  api.*Member = &Wrapper<Member, F>::call;
}
#pragma GCC diagnostic pop

}  // namespace detail

// A copy of the runtime's table whose entries the worker calls while running a window mark their
// calls as the runtime's, and time its model runs. Entries left out count against the worker,
// never for it.
inline const OrtApi* counted_api(const OrtApi& real) {
  static OrtApi table = [&] {
    OrtApi api = real;
    using detail::wrap;
    wrap<&OrtApi::CreateCpuMemoryInfo>(api);
    wrap<&OrtApi::CreateTensorWithDataAsOrtValue>(api);
    wrap<&OrtApi::Run>(api);
    wrap<&OrtApi::GetTensorTypeAndShape>(api);
    wrap<&OrtApi::GetTypeInfo>(api);
    wrap<&OrtApi::GetTensorElementType>(api);
    wrap<&OrtApi::GetDimensionsCount>(api);
    wrap<&OrtApi::GetDimensions>(api);
    wrap<&OrtApi::GetTensorShapeElementCount>(api);
    wrap<&OrtApi::GetTensorMutableData>(api);
    wrap<&OrtApi::GetErrorCode>(api);
    wrap<&OrtApi::GetErrorMessage>(api);
    wrap<&OrtApi::ReleaseStatus>(api);
    wrap<&OrtApi::ReleaseValue>(api);
    wrap<&OrtApi::ReleaseMemoryInfo>(api);
    wrap<&OrtApi::ReleaseTensorTypeAndShapeInfo>(api);
    wrap<&OrtApi::ReleaseTypeInfo>(api);
    return api;
  }();
  return &table;
}

// Starts a stream that the calling thread feeds to the worker: its model runs are timed from here,
// and its allocations counted between resume and pause.
inline void begin_stream() {
  detail::stream_thread = detail::this_thread_id();
  detail::critical_ns = 0;
  detail::face_ns = 0;
  detail::body_ns = 0;
}

// The stream's model-run time on the windows' critical path, in milliseconds.
inline double end_stream() {
  detail::fold_branches();
  return static_cast<double>(detail::critical_ns) / 1e6;
}

// Zeroes the allocation counts.
inline void reset_counts() {
  detail::own = 0;
  detail::runtime = 0;
}

inline void resume() {
  detail::counting.store(true, std::memory_order_release);
}

inline void pause() {
  detail::counting.store(false, std::memory_order_release);
}

inline Counts counts() {
  return {detail::own.load(), detail::runtime.load()};
}

}  // namespace worker_runtime_calls

void* operator new(std::size_t size) {
  return worker_runtime_calls::detail::allocate(size);
}
void* operator new[](std::size_t size) {
  return worker_runtime_calls::detail::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return worker_runtime_calls::detail::allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return worker_runtime_calls::detail::allocate_aligned(size, align);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return worker_runtime_calls::detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return worker_runtime_calls::detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
