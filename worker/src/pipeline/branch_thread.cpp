// Starting, naming and joining a branch thread.
#include "pipeline/branch_thread.h"

namespace morvek {

bool BranchThread::start(const char* name, void (*call)(void*), void* body) {
  if (running_) {
    return false;
  }
  name_ = name;
  call_ = call;
  body_ = body;
  running_ = ::pthread_create(&thread_, nullptr, &BranchThread::entry, this) == 0;
  return running_;
}

void BranchThread::join() {
  if (running_) {
    ::pthread_join(thread_, nullptr);
    running_ = false;
  }
}

void* BranchThread::entry(void* self) {
  auto* thread = static_cast<BranchThread*>(self);
  ::pthread_setname_np(::pthread_self(), thread->name_);
  thread->call_(thread->body_);
  return nullptr;
}

}  // namespace morvek
