// Starting, naming and joining a branch thread on a kept stack.
#include "pipeline/branch_thread.h"

#include <sys/mman.h>
#include <unistd.h>

namespace morvek {
namespace {

// The stack size a thread gets when nothing is asked for, as the system sets it at start.
std::size_t default_stack_size() {
  // This is 8 MiB. It is used when the attribute object can't be created, or when its reported
  // size is below the system minimum.
  constexpr std::size_t kFallback = std::size_t{8} << 20;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    return kFallback;
  }
  std::size_t size = 0;
  // A freshly initialised attribute object reports the size that a thread started without settings
  // would get.
  if (::pthread_attr_getstacksize(&attr, &size) != 0 ||
      size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
    size = kFallback;
  }
  ::pthread_attr_destroy(&attr);
  return size;
}

}  // namespace

BranchStack::~BranchStack() {
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mapping_size_);
  }
}

bool BranchStack::holds(const void* address) const {
  const auto* at = static_cast<const char*>(address);
  const auto* usable = static_cast<const char*>(mapping_) + guard_size_;
  return mapping_ != nullptr && at >= usable &&
         at < static_cast<const char*>(mapping_) + mapping_size_;
}

bool BranchStack::map() {
  // Repeated calls return the existing mapping, so every thread started on this stack reuses the
  // same pages.
  if (mapping_ != nullptr) {
    return true;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The default size is rounded up to whole pages. For example, 8388608 bytes with 4096-byte pages
  // stays 8388608, and one more page is mapped below it as the guard. MAP_NORESERVE lets the pages
  // be faulted in only when they are first touched.
  const std::size_t usable = (default_stack_size() + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    return false;
  }
  // Stacks grow down: an overflow runs into the lowest page and faults there.
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, usable + page);
    return false;
  }
  // The members are set only after both calls succeed, so a failed attempt leaves the stack
  // unmapped and a later start can try again.
  mapping_ = mapping;
  mapping_size_ = usable + page;
  guard_size_ = page;
  return true;
}

bool BranchThread::start(const char* name, BranchStack& stack, void (*call)(void*), void* body) {
  // A second start while a thread runs is refused, because the stored body and stack would be
  // overwritten.
  if (running_ || !stack.map()) {
    return false;
  }
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    return false;
  }
  name_ = name;
  call_ = call;
  body_ = body;
  // Only the part above the guard page is given as the stack. Thanks to the && chain, running_ is
  // true only when the stack was accepted and the thread was created.
  running_ = ::pthread_attr_setstack(&attr, static_cast<char*>(stack.mapping_) + stack.guard_size_,
                                     stack.mapping_size_ - stack.guard_size_) == 0 &&
             ::pthread_create(&thread_, &attr, &BranchThread::entry, this) == 0;
  ::pthread_attr_destroy(&attr);
  return running_;
}

void BranchThread::join() {
  if (running_) {
    ::pthread_join(thread_, nullptr);
    // Clearing the flag makes a later start possible and makes the destructor's join do nothing.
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
