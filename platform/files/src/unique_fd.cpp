// Closing of owned file descriptors.
#include "platform/files/unique_fd.h"

#include <unistd.h>

namespace platform::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace platform::files
