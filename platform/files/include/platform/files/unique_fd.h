// An owned file descriptor that is closed exactly once, when its owner lets go of it.
#pragma once

namespace platform::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release();
  // Closes the held descriptor, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace platform::files
