// Named operating-system threads.
#include "common/named_thread.h"

#include <pthread.h>

#include <array>
#include <utility>

namespace common {

namespace {
// Linux thread names hold 16 bytes including the terminating NUL.
constexpr std::size_t kMaxOsNameBytes = 15;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kMaxOsNameBytes) {
    return std::string(name);
  }
  std::size_t cut = kMaxOsNameBytes;
  // Step back over UTF-8 continuation bytes so that a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  std::string os_name = os_thread_name(name);
  // The result is ignored; on failure the thread keeps its previous name.
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  std::array<char, 64> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) {
    return {};
  }
  return std::string(buf.data());
}

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  // The lambda captures its own copy of the name, so the thread never reads name_, which a move
  // may change.
  thread_ = std::thread([n = name_, body = std::move(body)]() {
    set_current_thread_name(n);
    body();
  });
}

// Joins the thread it owns before taking over the other's, since assigning to a joinable
// std::thread terminates the program.
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      thread_.join();
    }
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Joins rather than leaving a joinable thread, so destruction blocks until the body returns unless
// detach was called.
NamedThread::~NamedThread() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void NamedThread::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void NamedThread::detach() {
  if (thread_.joinable()) {
    thread_.detach();
  }
}

}  // namespace common
