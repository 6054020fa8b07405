// The named thread one branch of a window runs on, started and joined once per window.
#pragma once

#include <pthread.h>

namespace morvek {

// A joinable thread that names itself and runs a body owned by the starting thread. Unlike a
// general-purpose thread it allocates nothing to start: the body is referred to, never copied, so
// it must outlive the thread, which join (called at the latest by the destructor) guarantees.
class BranchThread {
 public:
  BranchThread() = default;
  BranchThread(const BranchThread&) = delete;
  BranchThread& operator=(const BranchThread&) = delete;
  ~BranchThread() { join(); }

  // Starts a thread named `name` (at most 15 bytes, kept as given) running body(). False when the
  // system refuses a thread; nothing runs then. At most one thread per object at a time.
  template <class Body>
  bool start(const char* name, Body& body) {
    return start(name, &call<Body>, &body);
  }

  // Waits for the thread, if one runs.
  void join();

 private:
  template <class Body>
  static void call(void* body) {
    (*static_cast<Body*>(body))();
  }

  bool start(const char* name, void (*call)(void*), void* body);
  static void* entry(void* self);

  pthread_t thread_{};
  bool running_ = false;
  const char* name_ = nullptr;
  void (*call_)(void*) = nullptr;
  void* body_ = nullptr;
};

}  // namespace morvek
