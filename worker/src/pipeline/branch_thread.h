// The named thread one branch of a window runs on, started and joined once per window, and the
// stack it runs on, kept from window to window.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace morvek {

// A thread stack of our own, mapped at the first thread started on it and kept until destroyed.
// The system's thread stacks are handed back to the kernel page by page whenever their thread
// ends, so a thread started for every window would fault its stack in afresh each time and make
// every core drop its cached translations; threads started on a kept stack find it in place.
class BranchStack {
 public:
  BranchStack() = default;
  BranchStack(const BranchStack&) = delete;
  BranchStack& operator=(const BranchStack&) = delete;
  ~BranchStack();

  // Whether `address` lies within the stack's usable part (never before the first thread).
  bool holds(const void* address) const;

 private:
  friend class BranchThread;

  // Maps the stack (the system's default thread stack size, below it one page that faults on
  // access) unless that is done; false when the system refuses the mapping.
  bool map();

  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::size_t guard_size_ = 0;
};

// A joinable thread that names itself and runs a body owned by the starting thread on a stack
// owned by the caller. Unlike a general-purpose thread it allocates nothing to start: the body is
// referred to, never copied, so it must outlive the thread, as must the stack; join (called at the
// latest by the destructor) guarantees both, and a stack serves one thread at a time.
class BranchThread {
 public:
  BranchThread() = default;
  BranchThread(const BranchThread&) = delete;
  BranchThread& operator=(const BranchThread&) = delete;
  ~BranchThread() { join(); }

  // Starts a thread named `name` (at most 15 bytes, kept as given) running body() on `stack`.
  // False when the system refuses the stack or the thread; nothing runs then. At most one thread
  // per object at a time.
  template <class Body>
  bool start(const char* name, BranchStack& stack, Body& body) {
    return start(name, stack, &call<Body>, &body);
  }

  // Waits for the thread, if one runs.
  void join();

 private:
  template <class Body>
  static void call(void* body) {
    (*static_cast<Body*>(body))();
  }

  bool start(const char* name, BranchStack& stack, void (*call)(void*), void* body);
  static void* entry(void* self);

  pthread_t thread_{};
  bool running_ = false;
  const char* name_ = nullptr;
  void (*call_)(void*) = nullptr;
  void* body_ = nullptr;
};

}  // namespace morvek
