// Threads that carry an operating-system name, so that diagnostics and debuggers can tell them apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace common {

// Linux keeps at most 15 bytes of a thread name: longer names keep their start, cut on a
// character boundary so that the name stays valid UTF-8.
std::string os_thread_name(std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// The calling thread's operating-system name.
std::string current_thread_name();

// A joinable thread that names itself before running body. The owner joins it; destroying a
// still-joinable NamedThread joins as well, so no thread outlives its owner unnoticed.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  bool joinable() const { return thread_.joinable(); }
  void join();
  void detach();
  const std::string& name() const { return name_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace common
